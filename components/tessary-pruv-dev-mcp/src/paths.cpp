/*
 * Resolves tool paths against a working directory, which is the request's workdir when given and
 * the server's otherwise. read_file::run goes through read_text_file, which resolves with
 * resolve_path (the file must exist), checks type and size, reads the file, then validates UTF-8,
 * and finally numbers the lines. write_file::run checks the content size, then resolves with
 * resolve_output_path, where only the parent must exist. atomic_write then writes a temporary file
 * beside the target and renames it over the target.
 */
#include "tessary_pruv_dev_mcp/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/fd_io.hpp"

namespace tessary_pruv_dev_mcp {
namespace fs = std::filesystem;
namespace {
// Formats the strerror text followed by the numeric errno.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
}  // namespace

namespace paths {
namespace {

fs::path join(const fs::path& base, const std::string& path) {
  fs::path p(path);
  // An absolute path ignores base.
  return p.is_absolute() ? p : base / p;
}

std::expected<fs::path, int> canonical_path(const fs::path& p) {
  // realpath follows symlinks and needs every component to exist. Its malloc'd result is copied,
  // then freed, and errno is passed back on failure.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

std::expected<fs::path, std::string> resolve_path(const fs::path& workdir, const std::string& path) {
  fs::path joined = join(workdir, path);
  auto c = canonical_path(joined);
  if (!c) return std::unexpected(fmt::format("path not accessible: {} ({})", joined.string(), os_error(c.error())));
  return *c;
}

std::expected<fs::path, std::string> resolve_output_path(const fs::path& workdir, const std::string& path) {
  fs::path joined = join(workdir, path);
  struct stat st {};
  // An existing target is canonicalised whole, symlinks included.
  if (::stat(joined.c_str(), &st) == 0) {
    auto c = canonical_path(joined);
    if (!c)
      return std::unexpected(fmt::format("path not accessible: {} ({})", joined.string(), os_error(c.error())));
    return *c;
  }
  std::string text = joined.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  fs::path trimmed(text);
  if (trimmed == trimmed.root_path() || !trimmed.has_relative_path())
    return std::unexpected(fmt::format("path has no parent: {}", joined.string()));
  fs::path name = trimmed.filename();
  if (name.empty() || name == ".." || name == ".")
    return std::unexpected(fmt::format("path has no file name: {}", joined.string()));
  // Only the parent must exist. Example: "out/new.txt" with out present gives
  // realpath(out)/new.txt.
  fs::path parent = trimmed.parent_path();
  auto c = canonical_path(parent);
  if (!c)
    return std::unexpected(
        fmt::format("parent directory not accessible: {} ({})", parent.string(), os_error(c.error())));
  return *c / name;
}

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  auto invalid = [](std::size_t at, int len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
  };
  auto incomplete = [](std::size_t at) { return fmt::format("incomplete utf-8 byte sequence from index {}", at); };
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes: C2–DF start 2 bytes, E0–EF start 3 and F0–F4 start 4. C0, C1 and F5–FF, like
    // stray continuation bytes, are invalid.
    int width = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (width == 0) return invalid(i, 1);
    if (i + 1 >= n) return incomplete(i);
    const unsigned char b1 = p[i + 1];
    // E0, F0, ED and F4 narrow the second byte to reject overlong forms, surrogates and values
    // above U+10FFFF. Example: E0 80 80 fails here and is reported as a 1-byte invalid sequence at
    // the lead's index.
    bool ok1 = width == 2                   ? cont(b1)
               : c == 0xE0                  ? (b1 >= 0xA0 && b1 <= 0xBF)
               : c == 0xED                  ? (b1 >= 0x80 && b1 <= 0x9F)
               : width == 3                 ? cont(b1)
               : c == 0xF0                  ? (b1 >= 0x90 && b1 <= 0xBF)
               : c == 0xF4                  ? (b1 >= 0x80 && b1 <= 0x8F)
                                            : cont(b1);
    if (!ok1) return invalid(i, 1);
    for (int k = 2; k < width; ++k) {
      if (i + static_cast<std::size_t>(k) >= n) return incomplete(i);
      // Reports k bytes, meaning the lead plus the continuation bytes accepted before byte k.
      if (!cont(p[i + static_cast<std::size_t>(k)])) return invalid(i, k);
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

std::expected<TextFile, ToolError> read_text_file(const fs::path& server_workdir, const std::string& path,
                                                  const std::optional<std::string>& workdir) {
  fs::path base = workdir ? fs::path(*workdir) : server_workdir;
  auto resolved = resolve_path(base, path);
  if (!resolved) return std::unexpected(ToolError{kInvalidParams, resolved.error()});
  const std::string shown = resolved->string();
  struct stat st {};
  // stat is used to require a regular file and to check the size limit before opening.
  if (::stat(resolved->c_str(), &st) != 0)
    return std::unexpected(ToolError{kInternalError, fmt::format("cannot stat {}: {}", shown, os_error(errno))});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError{kInvalidParams, fmt::format("not a regular file: {}", shown)});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kFileLimit)
    return std::unexpected(ToolError{
        kInvalidParams, fmt::format("file too large: {} is {} bytes (limit {} bytes)", shown, size, kFileLimit)});
  int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ToolError{kInternalError, fmt::format("cannot open {}: {}", shown, os_error(errno))});
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  std::vector<char> buf(65536);
  int read_errno = 0;
  // Reads at most kFileLimit + 1 bytes, so a file that grew after stat is caught without reading
  // all of it.
  while (data.size() <= kFileLimit) {
    std::size_t want = std::min(buf.size(), kFileLimit + 1 - data.size());
    ssize_t got = ::read(fd, buf.data(), want);
    if (got < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      read_errno = errno;
      break;
    }
    if (got == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (read_errno != 0)
    return std::unexpected(ToolError{kInternalError, fmt::format("cannot read {}: {}", shown, os_error(read_errno))});
  if (data.size() > kFileLimit)
    return std::unexpected(ToolError{kInvalidParams, fmt::format("file grew past {} bytes during read", kFileLimit)});
  if (auto bad = utf8_error(data))
    return std::unexpected(ToolError{kInternalError, fmt::format("not valid UTF-8: {}: {}", shown, *bad)});
  return TextFile{std::move(*resolved), std::move(data)};
}

}  // namespace paths

namespace write_file {

std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view bytes) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  std::optional<mode_t> mode;
  // Remembers the permission bits, including setuid, setgid and sticky, of an existing target to
  // restore after the rename.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // mkstemp: exclusive creation, six random letters and digits, mode 0600.
  std::string tmp = (dir / ".tmpXXXXXX").string();
  // The temporary file sits in the target's directory, so the rename stays on one filesystem and
  // replaces the target in one step.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(os_error(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (int e = platform::write_all(fd, bytes)) {
    std::string error = fmt::format("{} at path \"{}\"", os_error(e), tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  // Errors deferred by the filesystem can surface at close, so it is checked before renaming.
  if (::close(fd) != 0) {
    std::string error = fmt::format("{} at path \"{}\"", os_error(errno), tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string error = os_error(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  // A new file keeps mkstemp's 0600, and a failed chmod is ignored.
  if (mode) (void)::chmod(target.c_str(), *mode);
  return {};
}

std::expected<std::string, ToolError> run(const fs::path& server_workdir, const WriteFileParams& params) {
  // The size is checked before any path is resolved or written.
  if (params.content.size() > kFileLimit)
    return std::unexpected(ToolError{kInvalidParams, fmt::format("content exceeds {} byte limit", kFileLimit)});
  fs::path base = params.workdir ? fs::path(*params.workdir) : server_workdir;
  auto target = paths::resolve_output_path(base, params.path);
  if (!target) return std::unexpected(ToolError{kInvalidParams, target.error()});
  if (auto written = atomic_write(*target, params.content); !written)
    return std::unexpected(
        ToolError{kInternalError, fmt::format("failed to write {}: {}", target->string(), written.error())});
  return fmt::format("Wrote {} ({} bytes).", target->string(), params.content.size());
}

}  // namespace write_file

namespace read_file {

std::expected<std::string, ToolError> run(const fs::path& server_workdir, const ReadFileParams& params) {
  auto file = paths::read_text_file(server_workdir, params.path, params.workdir);
  if (!file) return std::unexpected(file.error());
  std::string_view text = file->text;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a carriage return directly before '\n' is stripped. A final line with no newline keeps
    // any '\r'.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Stopping when the text runs out means a trailing newline adds no empty line: "a\r\nb\n"
    // gives ["a", "b"].
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  const std::uint64_t total = lines.size();
  if (total == 0) return fmt::format("{} is empty (0 lines)", params.path);
  const std::uint64_t start = std::min<std::uint64_t>(params.offset.value_or(0), total);
  const std::uint64_t count = std::min<std::uint64_t>(params.limit.value_or(kDefaultLineLimit), total - start);
  if (count == 0) return fmt::format("{} (no lines in range, file has {} lines)", params.path, total);
  std::string out = fmt::format("{} (lines {}-{} of {})\n", params.path, start + 1, start + count, total);
  for (std::uint64_t k = start; k < start + count; ++k) {
    out += std::to_string(k + 1);
    out += ':';
    out += lines[k];
    out += '\n';
  }
  // When lines remain, the hint gives the offset that continues from the next line.
  if (start + count < total)
    out += fmt::format("[showing lines {}-{} of {}; use offset={} to continue]\n", start + 1, start + count, total,
                       start + count);
  return out;
}

}  // namespace read_file
}  // namespace tessary_pruv_dev_mcp
