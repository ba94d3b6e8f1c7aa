#pragma once
// The shell tool: one command through the configured shell, in a process
// group of its own, with a time limit and cancellation, answered with a JSON
// report of the run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/clock.hpp"
#include "tessary_pruv_dev_mcp/params.hpp"
#include "tessary_pruv_dev_mcp/router.hpp"

namespace tessary_pruv_dev_mcp::shell {

inline constexpr std::size_t kMaxCommandBytes = 1'000'000;
inline constexpr std::chrono::milliseconds kDefaultTimeout{120'000};
inline constexpr std::chrono::milliseconds kMaxTimeout{600'000};
inline constexpr std::chrono::milliseconds kKillGrace{200};         // SIGTERM to SIGKILL
inline constexpr std::chrono::milliseconds kReapAfterKill{2'000};   // after a time-out's group kill
inline constexpr std::chrono::milliseconds kPostKillWait{5'000};    // after SIGKILL to the child itself
inline constexpr std::chrono::milliseconds kCancelReap{1'000};
inline constexpr std::chrono::milliseconds kReaderWait{5'000};      // per output reader after the end

// What the checks decide before anything starts.
struct Plan {
  std::filesystem::path workdir;
  std::chrono::milliseconds timeout{};
};
std::expected<Plan, ToolError> plan(const ShellParams& params, const std::filesystem::path& server_workdir);

// 124 for a run that timed out, -1 for a signal or no status, else the code.
struct WaitStatus {
  bool signaled = false;
  int code = 0;
};
int exit_code(const std::optional<WaitStatus>& status, bool timed_out);

struct Report {
  std::int64_t duration_ms = 0;
  int exit_code = 0;
  std::vector<std::string> notes;
  FinalizedStream out;
  FinalizedStream err;
  bool timed_out = false;
};
// Members in ascending name order, two-space indentation.
std::string render_report(const Report& report);

// The tool's body; `clock` serves the time limit and every grace.
platform::async::Task<Answer> run(SharedState& state, ShellParams params, CancelSignal& cancel,
                                  platform::async::TimeSource& clock = platform::async::system_time());

}  // namespace tessary_pruv_dev_mcp::shell
