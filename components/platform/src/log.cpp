/*
 * Filters log records by target against a directive list such as "info,net=debug", writes the ones
 * that pass as single UTC-timestamped lines to stdout or stderr through spdlog, and can also hand
 * each one to an extra callback. One process-wide State behind a single mutex holds the
 * directives, the output logger, the extra sink and the default target. init fills that State,
 * set_filter swaps the directives, and log and enabled read them. init also replaces spdlog's
 * default logger with one whose sink calls log under the default target, so direct spdlog calls
 * pass the same filter. Before init, records are still filtered but only the extra sink receives
 * them.
 */
#include "platform/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/utf8.hpp"

namespace platform::log {

namespace {

struct Directive {
  std::string target;  // empty: every target
  int level;           // index into Level, or kOff
};
// Sits after the five named levels in parse_level's table, so no record's level reaches it;
// level_for also returns it when no directive applies, which drops the record.
constexpr int kOff = 5;

struct State {
  std::mutex mutex;
  std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
  std::shared_ptr<spdlog::logger> out;
  Sink extra;
  std::string default_target = "platform";
};

State& state() {
  static State* s = new State;  // outlives every static that may still log
  return *s;
}

// Only a is lowercased, so b must already be lowercase, as the name table and "warning" are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The index in kNames is the level number, so "off" yields 5, the same as kOff, and "WARN" yields
// 3; "warning" is a second spelling of warn.
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i)
    if (equals_ignoring_ascii_case(text, kNames[i])) return i;
  if (equals_ignoring_ascii_case(text, "warning")) return static_cast<int>(Level::Warn);
  return std::nullopt;
}

// Splits on commas and trims each part; a bare level is a catch-all directive and "target=level" a
// targeted one, so "info, net = debug" gives {"", 2} and {"net", 1}. Empty parts are skipped, but
// one malformed part rejects the whole spec, as does a spec with no directive at all.
std::optional<std::vector<Directive>> parse_filter(std::string_view spec) {
  std::vector<Directive> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = spec.find(',', start);
    const auto part = trim_unicode(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                       : comma - start));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        out.push_back({"", *level});
      } else {
        auto target = trim_unicode(part.substr(0, eq));
        auto level = parse_level(trim_unicode(part.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A directive applies when it is catch-all, names the target exactly, or names an ancestor
// followed by "::"; the longest applicable target wins, and among equal lengths the later one,
// because of >=. With {"", 2} and {"net", 1}, "net::tcp" gets 1 and "network" gets 2.
int level_for(const std::vector<Directive>& directives, std::string_view target) {
  int best = kOff;
  std::size_t best_len = 0;
  bool found = false;
  for (const auto& d : directives) {
    const bool applies = d.target.empty() || target == d.target ||
                         (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    if (!applies) continue;
    if (!found || d.target.size() >= best_len) {
      best = d.level;
      best_len = d.target.size();
      found = true;
    }
  }
  return best;
}

spdlog::level::level_enum to_spdlog(int level) {
  switch (level) {
    case 0: return spdlog::level::trace;
    case 1: return spdlog::level::debug;
    case 2: return spdlog::level::info;
    case 3: return spdlog::level::warn;
    case 4: return spdlog::level::err;
    default: return spdlog::level::off;
  }
}

// spdlog's critical, and any level not listed, becomes Error.
Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

std::string_view level_label(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

// Keeps each record on one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

// spdlog's default logger feeds our records, so a library's direct spdlog
// lines are filtered, formatted and placed like ours.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // The target is copied under the lock and the lock released before calling log, which takes the
  // same non-recursive mutex; payload is the message text without spdlog's pattern applied.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string target;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      target = s.default_target;
    }
    platform::log::log(from_spdlog(msg.level), target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Lets spdlog drop what our filter would drop before formatting it.
void sync_default_level(State& s) {
  // Caller holds s.mutex; only reached once init has made the forwarding logger spdlog's default.
  spdlog::default_logger_raw()->set_level(to_spdlog(level_for(s.directives, s.default_target)));
}

}  // namespace

void init(const Setup& setup) {
  std::optional<std::vector<Directive>> directives;
  // Falls back from the caller's filter to the fallback filter and then to "info", so an
  // unparsable filter never leaves the directives empty.
  if (setup.filter) directives = parse_filter(*setup.filter);
  if (!directives) directives = parse_filter(setup.fallback_filter);
  if (!directives) directives = parse_filter("info");
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (setup.stream == Stream::Stdout) sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  else sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto out = std::make_shared<spdlog::logger>("log", std::move(sink));
  out->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  // Filtering happens in log before a record reaches this logger, so it accepts every level and
  // flushes after each record.
  out->set_level(spdlog::level::trace);
  out->flush_on(spdlog::level::trace);
  auto forward = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  forward->flush_on(spdlog::level::off);
  spdlog::set_default_logger(std::move(forward));
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.directives = std::move(*directives);
  s.out = std::move(out);
  s.default_target = std::string(setup.default_target);
  sync_default_level(s);
}

bool set_filter(std::string_view spec) {
  auto directives = parse_filter(spec);
  if (!directives) return false;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.directives = std::move(*directives);
  // Before init, spdlog's default logger is not the forwarding one, so its level is left alone.
  if (s.out) sync_default_level(s);
  return true;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(level) >= level_for(s.directives, target);
}

// Copies the output logger and extra sink under the lock, then formats and writes outside it, so a
// slow write does not hold the mutex and an extra sink that itself logs does not deadlock.
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> out;
  Sink extra;
  {
    std::lock_guard lock(s.mutex);
    if (static_cast<int>(level) < level_for(s.directives, target)) return;
    out = s.out;
    extra = s.extra;
  }
  std::string rendered_fields;
  for (const auto& f : fields) rendered_fields += fmt::format(" {}={}", f.name, one_line(f.value));
  if (out) {
    out->log(to_spdlog(static_cast<int>(level)), "{} {}: {}{}", level_label(level), target, one_line(message),
             rendered_fields);
  }
  // The extra sink gets the message unescaped, while the fields are already rendered and escaped.
  if (extra) extra(Record{level, std::string(target), std::string(message), rendered_fields});
}

// Returns the sink it replaced, so a caller can put the old one back.
Sink set_extra_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::swap(s.extra, sink);
  return sink;
}

}  // namespace platform::log
