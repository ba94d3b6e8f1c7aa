#pragma once
// The agent's log lines on standard error: time, level, target, message.
// Standard output carries ACP messages only, so nothing here may touch it.
#include <string_view>

namespace tessary_pruv_agent::log {

void error(std::string_view target, std::string_view message);
void warn(std::string_view target, std::string_view message);
void info(std::string_view target, std::string_view message);
void debug(std::string_view target, std::string_view message);

}  // namespace tessary_pruv_agent::log
