#include "log.hpp"

#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tessary_pruv_agent::log {
namespace {

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    auto l = std::make_shared<spdlog::logger>("agent", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *instance;
}

void write(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  auto& l = logger();
  if (!l.should_log(level)) return;
  l.log(level, "{}: {}", target, message);
}

}  // namespace

void error(std::string_view target, std::string_view message) {
  write(spdlog::level::err, target, message);
}
void warn(std::string_view target, std::string_view message) {
  write(spdlog::level::warn, target, message);
}
void info(std::string_view target, std::string_view message) {
  write(spdlog::level::info, target, message);
}
void debug(std::string_view target, std::string_view message) {
  write(spdlog::level::debug, target, message);
}

}  // namespace tessary_pruv_agent::log
