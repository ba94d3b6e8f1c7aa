/*
 * Four level functions pass a target and message to the platform log through one helper, which on
 * its first call, once per process even across threads, sets the platform log to standard error
 * with a default target.
 */
#include "log.hpp"

#include <mutex>

#include "platform/log.hpp"

namespace tessary_pruv_agent::log {
namespace {

namespace plog = platform::log;

// Information level and up on standard error; the agent reads no filter
// variable.
void write(plog::Level level, std::string_view target, std::string_view message) {
  static std::once_flag once;
  std::call_once(once, [] { plog::init({.stream = plog::Stream::Stderr, .default_target = "tessary_pruv_agent"}); });
  plog::log(level, target, message);
}

}  // namespace

void error(std::string_view target, std::string_view message) { write(plog::Level::Error, target, message); }
void warn(std::string_view target, std::string_view message) { write(plog::Level::Warn, target, message); }
void info(std::string_view target, std::string_view message) { write(plog::Level::Info, target, message); }
void debug(std::string_view target, std::string_view message) { write(plog::Level::Debug, target, message); }

}  // namespace tessary_pruv_agent::log
