#pragma once
// A small synchronous child-process runner for short helper commands (for
// example `git config --get`): explicit argv, no shell, an explicit
// environment, bounded output and a bounded wait. No Asio, no threads, so a
// short-lived program can use it without start-up cost.
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace platform {

// Looks a program name up in the PATH value given (not the caller's own
// PATH). A name holding a slash is returned unchanged. Nothing when no
// executable regular file is found.
std::optional<std::string> find_in_path(std::string_view program, std::string_view path_value);

struct RunSyncOptions {
  // argv[0] is the program, searched on the PATH of `env` when it holds no slash.
  std::vector<std::string> argv;
  // The child's complete environment, "NAME=value" entries.
  std::vector<std::string> env;

  enum class Input { Inherit, Null };
  enum class ErrorOutput { Null, Inherit, Capture };
  Input stdin_mode = Input::Null;
  ErrorOutput stderr_mode = ErrorOutput::Null;

  // Output beyond this many bytes (standard output and captured standard
  // error counted apart) kills the child; the result says so.
  std::size_t max_output = 64 * 1024;
  // After this long the child is killed; the result says so.
  std::chrono::milliseconds timeout{kDefaultTimeout};

  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
};

struct RunSyncResult {
  std::string out;
  std::string err;           // only with ErrorOutput::Capture
  bool output_exceeded = false;  // killed because of max_output
  bool timed_out = false;        // killed because of the time-out
  bool exited = false;           // normal exit, see exit_code
  int exit_code = -1;
  int signal = 0;                // the terminating signal when !exited

  bool success() const { return exited && exit_code == 0 && !output_exceeded && !timed_out; }
  // "exit code N" or "signal N".
  std::string status_text() const;
};

struct RunSyncError {
  enum class Kind { Spawn, Read, Wait };
  Kind kind;
  std::string message;  // the operating system's text
};

// Starts the child, reads its output to the end (bounded), waits for it.
std::expected<RunSyncResult, RunSyncError> run_sync(const RunSyncOptions& options);

}  // namespace platform
