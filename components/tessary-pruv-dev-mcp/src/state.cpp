/*
 * Holds the tool server's per-session state and the helpers that set it up. It chooses the shell
 * from the environment, detects the project's build stack from marker files and composes the
 * instruction text shown to clients. SharedState::create builds all of this once, around a session
 * temp directory; afterwards one mutex guards the run counter and the artifact ring. Capture
 * collects a stream's output as it arrives, keeping a capped prefix and a rolling tail.
 * finalize_stream turns a finished Capture into inline text, or into a truncated summary whose
 * full capture goes to a numbered artifact file that push_artifact then tracks.
 */
#include "tessary_pruv_dev_mcp/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/fd_io.hpp"
#include "platform/run_sync.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_dev_mcp {
namespace fs = std::filesystem;
namespace {

// Errors such as a missing file or no permission read as false rather than throwing, so an
// unusable candidate is just skipped.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Only ASCII letters change; every other byte, including those of UTF-8 sequences, passes through,
// so valid UTF-8 stays valid.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The file stem of the last component, or nothing.
std::optional<std::string> file_stem(std::string_view path) {
  fs::path p(path);
  if (!p.has_filename()) return std::nullopt;
  auto stem = p.stem().string();
  // A stem that is not valid UTF-8 counts as no stem, so callers fall back to their defaults ("-c"
  // or "bash").
  if (stem.empty() || !platform::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::string lossy(std::string_view bytes) { return tessary_pruv_cli::validate::lossy_utf8(bytes); }

}  // namespace

// TESSARY_SHELL wins over TESSARY_PRUV_SHELL. A bare name such as "zsh" is looked up in each PATH
// directory in order, and the first regular file found is used. A value with a directory part must
// itself name a regular file. Anything not found falls back to bash.
ShellChoice choose_shell(const platform::Environment& env) {
  auto value = env.get("TESSARY_SHELL");
  if (!value) value = env.get("TESSARY_PRUV_SHELL");
  std::optional<std::string> found;
  if (value) {
    fs::path v(*value);
    // Bare means no root and at most one component: "zsh" is bare, while "bin/zsh" and "/bin/zsh"
    // are not.
    bool bare = !v.has_root_path() && std::distance(v.begin(), v.end()) <= 1;
    if (bare) {
      std::string_view dirs = "";
      auto path_var = env.get("PATH");
      if (path_var) dirs = *path_var;
      while (!value->empty()) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        fs::path candidate = fs::path(dir) / *value;
        if (regular_file(candidate)) {
          found = candidate.string();
          break;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
      }
    } else if (regular_file(v)) {
      found = *value;
    }
  }
  if (!found) return {"bash", "bash"};
  // The name comes from the found path's lowercased stem, e.g. "/usr/local/bin/Fish" gives "fish".
  return {*found, shell_name_from_path(*found)};
}

// Picks the flag from the lowercased stem: "/opt/PowerShell/pwsh" gives "-Command" and "cmd.exe"
// gives "/C". Anything else, including a path with no usable stem, gives "-c".
std::string shell_flag(std::string_view shell_path) {
  auto stem = file_stem(shell_path);
  std::string s = stem ? ascii_lower(*stem) : std::string();
  if (s == "powershell" || s == "pwsh") return "-Command";
  if (s == "cmd") return "/C";
  return "-c";
}

std::string shell_name_from_path(std::string_view shell_path) {
  auto stem = file_stem(shell_path);
  return stem ? ascii_lower(*stem) : "bash";
}

// Only the directory itself is checked, not its subfolders, and an error from exists counts as
// absent. Labels are sorted, so a folder holding Cargo.toml and package.json yields "node, rust
// (cargo)" whatever the table order.
std::string detect_stack(const fs::path& dir) {
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"Cargo.toml", "rust (cargo)"},
      {"package.json", "node"},
      {"go.mod", "go"},
      {"pyproject.toml", "python (pyproject)"},
      {"requirements.txt", "python"},
      {"Gemfile", "ruby"},
      {"pom.xml", "java (maven)"},
      {"build.gradle", "java (gradle)"},
      {"build.gradle.kts", "kotlin (gradle)"},
  };
  std::vector<std::string_view> labels;
  for (auto [marker, label] : kMarkers) {
    std::error_code ec;
    if (fs::exists(dir / marker, ec)) labels.push_back(label);
  }
  if (labels.empty()) return "unknown";
  std::sort(labels.begin(), labels.end());
  std::string out;
  for (auto l : labels) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

// The relay paragraph is added only when relay_configured is true; otherwise the last placeholder
// is filled with an empty string.
std::string compose_instructions(const fs::path& workdir, std::string_view stack, std::string_view shell_name,
                                 bool relay_configured) {
  return fmt::format(
      "Working directory: {}\nDetected stack: {}\nShell: {} (set TESSARY_PRUV_SHELL to override) \u2014 write "
      "command strings in that shell's syntax.\nPass `workdir` per call rather than `cd`.\n{}",
      workdir.string(), stack, shell_name,
      relay_configured ? "\nTessary relay configured. Run `tessary --help` to see available commands.\n" : "");
}

std::expected<std::shared_ptr<SharedState>, std::error_code> SharedState::create(fs::path workdir, Shim shim,
                                                                                  const platform::Environment& env) {
  std::shared_ptr<SharedState> state(new SharedState());
  // Command output can hold secrets: the folder is the owner's alone.
  auto session = TempDir::create(kSessionPrefix);
  // If the temp directory cannot be made, creation stops with its error code; nothing else has
  // been set up at that point.
  if (!session) return std::unexpected(session.error());
  state->session_ = std::move(*session);
  state->shim_ = std::move(shim);
  state->shell_ = choose_shell(env);
  auto relay = env.get("TESSARY_PRUV_RELAY_URL");
  auto key = env.get("TESSARY_PRUV_PRIVATE_KEY");
  // Both variables must be present and valid UTF-8 for the relay hint to appear.
  bool relay_configured = relay && key && platform::is_valid_utf8(*relay) && platform::is_valid_utf8(*key);
  // workdir is read here before it is moved into workdir_ below; swapping the two steps would
  // detect the stack in a moved-from path.
  state->instructions_ =
      compose_instructions(workdir, detect_stack(workdir), state->shell_.name, relay_configured);
  state->workdir_ = std::move(workdir);
  return state;
}

// Incrementing under the lock gives each caller a distinct, increasing run number, even across
// threads.
std::uint64_t SharedState::next_run() {
  std::lock_guard lock(mutex_);
  return ++runs_;
}

// Keeps at most kArtifactRing paths. Each overflow deletes the oldest file from disk, ignoring
// removal errors, and then drops it from the ring.
void SharedState::push_artifact(fs::path path) {
  std::lock_guard lock(mutex_);
  artifacts_.push_back(std::move(path));
  while (artifacts_.size() > kArtifactRing) {
    std::error_code ec;
    fs::remove(artifacts_.front(), ec);
    artifacts_.pop_front();
  }
}

// Returns a copy taken under the lock, so callers can iterate over it while other threads push.
std::vector<fs::path> SharedState::artifacts() const {
  std::lock_guard lock(mutex_);
  return {artifacts_.begin(), artifacts_.end()};
}

// For the session directory a repeat call does nothing, because TempDir::remove clears its path.
void SharedState::remove_directories() {
  session_.remove();
  shim_.remove();
}

void Capture::feed(std::string_view chunk) {
  const auto n = static_cast<std::uint64_t>(chunk.size());
  // The running total saturates at UINT64_MAX instead of wrapping.
  total_ = total_ > UINT64_MAX - n ? UINT64_MAX : total_ + n;
  if (!capped_) {
    // At most kCaptureCap bytes ever reach kept_. Once it is full, capped_ stays set and later
    // chunks only update the total and the tail.
    std::size_t room = kCaptureCap - kept_.size();
    kept_.append(chunk.substr(0, std::min(room, chunk.size())));
    if (kept_.size() >= kCaptureCap) capped_ = true;
  }
  // Only the last kTailBytes of a chunk can matter to the tail. The buffer may grow to twice
  // kTailBytes before it is cut back, which avoids an erase on every small chunk. With kTailBytes
  // of 4, "abcdefgh" plus "ij" makes 10 bytes, more than 8, so "ghij" is kept.
  tail_.append(chunk.size() > kTailBytes ? chunk.substr(chunk.size() - kTailBytes) : chunk);
  if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

std::string_view Capture::tail() const {
  std::string_view t = tail_;
  return t.size() > kTailBytes ? t.substr(t.size() - kTailBytes) : t;
}

// A capture that is not capped and stays within kInlineMaxBytes and kInlineMaxLines is returned
// inline as lossy UTF-8. Any other capture has all its kept bytes written to an artifact file, and
// a note is added to notes if the write fails. Its text is a bracketed summary line followed by
// the tail.
FinalizedStream finalize_stream(SharedState& state, std::uint64_t run, std::string_view stream,
                                const Capture& capture, std::vector<std::string>& notes) {
  const std::string& kept = capture.bytes();
  const auto lines = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
  if (!capture.capped() && kept.size() <= kInlineMaxBytes && lines <= kInlineMaxLines)
    return {lossy(kept), false, std::nullopt};

  FinalizedStream out;
  out.truncated = true;
  fs::path dir = state.session_dir() / "artifacts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Run 42 on stream "stdout" gives "000042.stdout.txt"; the zero padding makes the names sort by
  // run.
  fs::path file = dir / fmt::format("{:06}.{}.txt", run, stream);
  std::string error;
  // Mode 0600 leaves the artifact readable by its owner only. O_TRUNC replaces any earlier file
  // with the same name.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
  } else {
    if (int e = platform::write_all(fd, kept)) error = std::strerror(e);
    // A close failure is recorded only when the write succeeded, so the first error is the one
    // reported.
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  }
  if (error.empty()) {
    out.artifact = lossy(file.string());
    // Only a fully written file enters the ring.
    state.push_artifact(file);
  } else {
    notes.push_back(fmt::format("{}: artifact write failed ({}): {}", stream, file.string(), error));
  }

  std::string_view tail = capture.tail();
  // The tail can begin in the middle of a character. Skipping its leading continuation bytes
  // (10xxxxxx) keeps the lossy conversion from turning them into replacement characters.
  std::size_t skip = 0;
  while (skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  std::string tail_text = lossy(tail.substr(skip));
  std::string cap_note =
      capture.capped() ? fmt::format(" (capture capped at {} bytes; further output discarded)", kCaptureCap) : "";
  std::string artifact_note =
      out.artifact ? fmt::format("; captured output (first 10MB) at {}", *out.artifact) : "; artifact unavailable";
  // The byte count shown is that of the converted tail, which can differ from the raw tail once
  // invalid bytes have been replaced.
  out.text = fmt::format("[truncated: showing last {} bytes; {} bytes captured / {} lines / {} bytes total{}{}]\n",
                         tail_text.size(), kept.size(), lines, capture.total(), cap_note, artifact_note);
  out.text += tail_text;
  return out;
}

}  // namespace tessary_pruv_dev_mcp
