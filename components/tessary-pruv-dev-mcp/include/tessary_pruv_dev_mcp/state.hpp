#pragma once
// The tool server's per-process state, shared by every tool call: working
// directory, shim, chosen shell, instructions, the session directory that
// holds the shell tool's artifact files, and the run counter. Also the
// pieces that turn a command's output into text for a model.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tessary_pruv_dev_mcp/shim.hpp"
#include "tessary_pruv_dev_mcp/temp_dir.hpp"

namespace platform {
class Environment;
}

namespace tessary_pruv_dev_mcp {

inline constexpr std::string_view kSessionPrefix = "tessary-dev-mcp-session-";
inline constexpr std::size_t kCaptureCap = 10 * 1024 * 1024;  // bytes kept per stream
inline constexpr std::size_t kTailBytes = 8192;                // bytes a truncated report shows
inline constexpr std::size_t kInlineMaxBytes = 51200;
inline constexpr std::size_t kInlineMaxLines = 2000;
inline constexpr std::size_t kArtifactRing = 8;

struct ShellChoice {
  std::string path;  // a program path, or "bash" looked up when run
  std::string name;  // lower-case name shown in the instructions
};

// TESSARY_SHELL (set, even empty), else TESSARY_PRUV_SHELL; a bare name is
// looked up on PATH, a path must name a regular file; otherwise bash.
ShellChoice choose_shell(const platform::Environment& env);
// "-Command" for pwsh/powershell, "/C" for cmd, else "-c".
std::string shell_flag(std::string_view shell_path);
// The lower-cased file stem, or "bash" when there is none.
std::string shell_name_from_path(std::string_view shell_path);
// The sorted labels of the project markers present in `dir`, or "unknown".
std::string detect_stack(const std::filesystem::path& dir);
std::string compose_instructions(const std::filesystem::path& workdir, std::string_view stack,
                                 std::string_view shell_name, bool relay_configured);

class SharedState {
 public:
  // Creates the session directory (0700) and composes the instructions.
  static std::expected<std::shared_ptr<SharedState>, std::error_code> create(
      std::filesystem::path workdir, Shim shim, const platform::Environment& env);

  const std::filesystem::path& workdir() const { return workdir_; }
  const Shim& shim() const { return shim_; }
  const std::string& instructions() const { return instructions_; }
  const ShellChoice& shell() const { return shell_; }
  const std::filesystem::path& session_dir() const { return session_.path(); }

  // The next run number: 1 for the first run.
  std::uint64_t next_run();
  // Records an artifact file and deletes the oldest beyond the ring's size.
  void push_artifact(std::filesystem::path path);
  std::vector<std::filesystem::path> artifacts() const;

  // Removes the session and shim directories now (also done on release).
  void remove_directories();

 private:
  SharedState() = default;
  std::filesystem::path workdir_;
  Shim shim_;
  std::string instructions_;
  ShellChoice shell_;
  TempDir session_;
  mutable std::mutex mutex_;
  std::uint64_t runs_ = 0;
  std::deque<std::filesystem::path> artifacts_;
};

// What the capture of one output stream keeps: the first kCaptureCap bytes,
// the count of every byte and the true last kTailBytes of the stream.
class Capture {
 public:
  void feed(std::string_view chunk);

  const std::string& bytes() const { return kept_; }
  std::uint64_t total() const { return total_; }
  bool capped() const { return capped_; }
  // The last kTailBytes bytes of everything fed (or fewer).
  std::string_view tail() const;

 private:
  std::string kept_;
  std::string tail_;
  std::uint64_t total_ = 0;
  bool capped_ = false;
};

struct FinalizedStream {
  std::string text;
  bool truncated = false;
  std::optional<std::string> artifact;
};

// Inline text for a small capture; otherwise writes the artifact file
// "{run:06}.{stream}.txt" (0600) and answers a header and the tail. A failed
// write adds a note.
FinalizedStream finalize_stream(SharedState& state, std::uint64_t run, std::string_view stream,
                                const Capture& capture, std::vector<std::string>& notes);

}  // namespace tessary_pruv_dev_mcp
