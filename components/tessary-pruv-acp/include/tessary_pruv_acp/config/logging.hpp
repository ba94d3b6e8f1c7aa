#pragma once
// The harness log: one compact line per record on standard output, with named
// fields after the message. A filter decides per target (a "::"-separated
// module path) which levels pass; it comes from the variable kLogFilterVar,
// else kDefaultLogFilter.
//
// Filter syntax: comma-separated directives, each "level" (every target) or
// "target=level"; the most specific target prefix wins. Levels: trace, debug,
// info, warn, error, off.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Environment;
}

namespace tessary_pruv_acp::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kLogFilterVar = "SPDLOG_LEVEL";
inline constexpr std::string_view kDefaultLogFilter = "tessary_pruv_acp=info";

// Targets used by the configuration code.
inline constexpr std::string_view kTargetMain = "tessary_pruv_acp";
inline constexpr std::string_view kTargetConfig = "tessary_pruv_acp::config";

struct Field {
  std::string_view name;
  std::string value;
};

// Installs the standard-output sink and the filter read from `env` (an unset
// or unparsable filter falls back to the default).
void init(const platform::Environment& env);

// Replaces the filter; false (and no change) when `spec` does not parse.
bool set_filter(std::string_view spec);

bool enabled(Level level, std::string_view target);

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  log(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  log(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  log(Level::Error, target, message, fields);
}

// A record as delivered to an extra sink: the level, the target, the message
// and the fields rendered as " name=value" pairs.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::string fields;
};
using Sink = std::function<void(const Record&)>;

// An extra sink that sees every record the filter admits (tests use it to
// capture warnings). Returns the previous one.
Sink set_extra_sink(Sink sink);

}  // namespace tessary_pruv_acp::logging
