#pragma once
// The log of the long-running programs: one line per record on the stream the
// program chooses (standard error where standard output carries a protocol),
// "<UTC time> <LEVEL> <target>: <message> name=value...", with line breaks in
// the message and field values escaped so a record stays on one line.
//
// A filter decides per target (a "::"-separated module path) which levels
// pass. Filter syntax: comma-separated directives, each "level" (every target)
// or "target=level"; the most specific target prefix wins. Levels: trace,
// debug, info, warn (or warning), error, off; case does not matter.
//
// Lines written straight through spdlog's default logger (libraries that
// have no target of their own) go to the same place under the default target.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { Trace, Debug, Info, Warn, Error };

enum class Stream { Stdout, Stderr };

struct Field {
  std::string_view name;
  std::string value;
};

struct Setup {
  Stream stream = Stream::Stderr;
  // The filter to use, typically read from an environment variable; when
  // absent or unparsable, `fallback_filter` applies.
  std::optional<std::string> filter;
  std::string_view fallback_filter = "info";
  // The target of lines written through spdlog directly.
  std::string_view default_target = "platform";
};

// Installs the output and the filter. Before it, records reach only the extra
// sink, under the filter "info".
void init(const Setup& setup);

// Replaces the filter; false (and no change) when `spec` does not parse.
bool set_filter(std::string_view spec);

bool enabled(Level level, std::string_view target);

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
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

}  // namespace platform::log
