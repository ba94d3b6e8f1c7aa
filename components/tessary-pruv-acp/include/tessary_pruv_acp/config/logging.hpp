#pragma once
// The harness log: the platform log (platform/log.hpp) on standard output,
// one compact line per record with named fields after the message. The filter
// comes from the variable kLogFilterVar, else kDefaultLogFilter.
#include <string_view>

#include "platform/log.hpp"

namespace platform {
class Environment;
}

namespace tessary_pruv_acp::logging {

using platform::log::enabled;
using platform::log::error;
using platform::log::Field;
using platform::log::info;
using platform::log::Level;
using platform::log::log;
using platform::log::Record;
using platform::log::set_extra_sink;
using platform::log::set_filter;
using platform::log::Sink;
using platform::log::warn;

inline constexpr std::string_view kLogFilterVar = "SPDLOG_LEVEL";
inline constexpr std::string_view kDefaultLogFilter = "tessary_pruv_acp=info";

// Targets used by the configuration code.
inline constexpr std::string_view kTargetMain = "tessary_pruv_acp";
inline constexpr std::string_view kTargetConfig = "tessary_pruv_acp::config";

// Installs the standard-output log with the filter read from `env` (an unset
// or unparsable filter falls back to the default).
void init(const platform::Environment& env);

}  // namespace tessary_pruv_acp::logging
