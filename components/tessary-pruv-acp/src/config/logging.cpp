#include "tessary_pruv_acp/config/logging.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <vector>

#include "platform/run_sync.hpp"

namespace tessary_pruv_acp::logging {

namespace {

struct Directive {
  std::string target;  // empty: every target
  int level;           // index into Level, or kOff
};
constexpr int kOff = 5;

struct State {
  std::mutex mutex;
  std::vector<Directive> directives;
  std::shared_ptr<spdlog::logger> out;
  Sink extra;
};

State& state() {
  static State* s = [] {
    auto* st = new State;
    st->directives = {{"tessary_pruv_acp", static_cast<int>(Level::Info)}};
    return st;
  }();
  return *s;
}

std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (text.size() != kNames[i].size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < text.size(); ++j)
      if (std::tolower(static_cast<unsigned char>(text[j])) != kNames[i][j]) same = false;
    if (same) return i;
  }
  if (text == "warning") return static_cast<int>(Level::Warn);
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::vector<Directive>> parse_filter(std::string_view spec) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= spec.size()) {
    auto comma = spec.find(',', start);
    auto part = trim(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                         : comma - start));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        out.push_back({"", *level});
      } else {
        auto target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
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

int level_for(const std::vector<Directive>& directives, std::string_view target) {
  int best = kOff;
  std::size_t best_len = 0;
  bool found = false;
  for (const auto& d : directives) {
    bool applies = d.target.empty() || target == d.target ||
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

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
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

}  // namespace

void init(const platform::Environment& env) {
  auto& s = state();
  auto spec = env.get(kLogFilterVar);
  std::optional<std::vector<Directive>> directives;
  if (spec) directives = parse_filter(*spec);
  if (!directives) directives = parse_filter(kDefaultLogFilter);
  auto logger = std::make_shared<spdlog::logger>("tessary-acp",
                                                 std::make_shared<spdlog::sinks::stdout_sink_mt>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  std::lock_guard lock(s.mutex);
  s.directives = std::move(*directives);
  s.out = std::move(logger);
}

bool set_filter(std::string_view spec) {
  auto directives = parse_filter(spec);
  if (!directives) return false;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.directives = std::move(*directives);
  return true;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(level) >= level_for(s.directives, target);
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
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
  if (out)
    out->log(to_spdlog(level), "{} {}: {}{}", level_label(level), target, one_line(message),
             rendered_fields);
  if (extra) extra(Record{level, std::string(target), std::string(message), rendered_fields});
}

Sink set_extra_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::swap(s.extra, sink);
  return sink;
}

}  // namespace tessary_pruv_acp::logging
