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

namespace platform {

// The environment a program reads and hands to its children. The process
// environment is one implementation; tests and in-process callers can pass
// their own.
class Environment {
 public:
  virtual ~Environment() = default;
  // The raw value (any bytes), or nothing when the variable is unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Overwrites the stored value with zeros, then removes the variable.
  virtual void wipe_and_remove(std::string_view name) = 0;
  // Every variable as "NAME=value".
  virtual std::vector<std::string> entries() const = 0;
};

// The process environment (getenv/unsetenv on environ).
Environment& process_environment();

// An environment held in a map; for tests and embedded callers.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override;
  void wipe_and_remove(std::string_view name) override;
  std::vector<std::string> entries() const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The entries of `env` whose name is one of `names` or begins with one of
// `prefixes`, in the order `env` lists them.
std::vector<std::string> filter_environment(const Environment& env,
                                            const std::vector<std::string_view>& names,
                                            const std::vector<std::string_view>& prefixes);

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
