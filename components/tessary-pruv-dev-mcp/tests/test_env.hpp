/*
 * Wraps a sorted variable map, with heterogeneous lookup, into a MapEnvironment for tests.
 */
#pragma once
#include <map>
#include <string>

#include "platform/run_sync.hpp"

namespace tessary_pruv_dev_mcp {
using Vars = std::map<std::string, std::string, std::less<>>;
inline platform::MapEnvironment env_of(Vars vars = {}) { return platform::MapEnvironment(std::move(vars)); }
}  // namespace tessary_pruv_dev_mcp
