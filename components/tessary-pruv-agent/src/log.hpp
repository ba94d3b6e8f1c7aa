#pragma once
// The agent logs through the platform's log (standard error only: standard
// output carries ACP messages).
#include "platform/log.hpp"

namespace tessary_pruv_agent {
namespace log = platform::log;
}  // namespace tessary_pruv_agent
