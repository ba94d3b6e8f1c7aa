/*
 * Reads pack files with bounds and without leaving the pack directory. read_text first checks the
 * path with stat: it must be a regular file no larger than the limit. It then opens the file,
 * either directly with kFileFlags or, given a root, by walking down from the root with openat and
 * refusing a symbolic link at every step. It checks the open descriptor again with fstat, reads at
 * most limit + 1 bytes, and requires valid UTF-8. contained canonicalises a path and keeps it only
 * when is_within places it under the root. Fd owns each descriptor so every early return closes
 * it.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "text.hpp"

namespace tessary_pruv_persona::files {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor on scope exit.
class Fd {
 public:
  // -1 means no descriptor; the destructor closes only non-negative ones.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // Swaps instead of closing, so the previous descriptor moves into `other` and closes when it
  // dies. In open_beneath that happens when `next` leaves scope at the end of each loop pass.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

PackError invalid(const fs::path& path, std::string message) {
  return PackError{PackError::Kind::InvalidFile, path.string(), std::move(message)};
}
PackError read_failed(const fs::path& path, int error_number) {
  return PackError{PackError::Kind::ReadFailed, path.string(), system_error(error_number)};
}
PackError too_large(const fs::path& path, std::uintmax_t size, std::uintmax_t limit) {
  return invalid(path, fmt::format("file too large: {} bytes (max {})", size, limit));
}

// O_NOFOLLOW makes open fail on a final symbolic link, O_NONBLOCK stops a FIFO from blocking the
// open, and O_NOCTTY stops a terminal from becoming the controlling one.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens `path` (canonical, within `root`) one component at a time.
std::expected<Fd, int> open_beneath(const fs::path& root, const fs::path& path) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  // For root /p and path /p/a/b.md, this gives "a/b.md", so parts is {"a", "b.md"}. A path equal
  // to the root gives "." and is refused as a directory.
  const fs::path relative = path.lexically_relative(root);
  std::vector<fs::path> parts(relative.begin(), relative.end());
  if (parts.empty() || (parts.size() == 1 && parts[0] == ".")) return std::unexpected(EISDIR);
  // Each component but the last must be a real directory: O_NOFOLLOW plus O_DIRECTORY make a
  // symbolic link there fail.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(errno);
    dir = std::move(next);
  }
  Fd file(::openat(dir.get(), parts.back().c_str(), kFileFlags));
  if (file.get() < 0) return std::unexpected(errno);
  return file;
}

}  // namespace

std::string system_error(int error_number) { return std::strerror(error_number); }

// Compares whole components, not string prefixes: root /p and path /pack differ at "p" against
// "pack" and give false, though the text "/p" is a prefix of "/pack". A path equal to the root
// gives true.
bool is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // For root "/p/", the components are "/", "p" and "", so the empty last one is skipped and
    // "/p/x" still matches.
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::expected<fs::path, PackError> contained(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // canonical resolves every symbolic link and fails on a path that does not exist; both failures
  // are reported as ReadFailed with the error_code text.
  fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return std::unexpected(PackError{PackError::Kind::ReadFailed, path.string(), ec.message()});
  if (!is_within(root, canonical))
    return std::unexpected(PackError{PackError::Kind::PathEscape, canonical.string(), {}});
  return canonical;
}

std::expected<std::string, PackError> read_text(const fs::path& path, std::uintmax_t limit,
                                                const fs::path* root) {
  // Refuse special files and oversized files before opening anything.
  struct stat info {};
  // stat follows links, so this looks at the target; the fstat below checks what was actually
  // opened.
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(
        invalid(path, fmt::format("cannot stat file: {}", system_error(errno))));
  if (!S_ISREG(info.st_mode)) return std::unexpected(invalid(path, "not a regular file"));
  if (static_cast<std::uintmax_t>(info.st_size) > limit)
    return std::unexpected(too_large(path, static_cast<std::uintmax_t>(info.st_size), limit));

  Fd fd;
  // Without a root only a final symbolic link is refused; with one, every component is checked.
  if (root) {
    auto opened = open_beneath(*root, path);
    if (!opened) return std::unexpected(read_failed(path, opened.error()));
    fd = std::move(*opened);
  } else {
    fd = Fd(::open(path.c_str(), kFileFlags));
    if (fd.get() < 0) return std::unexpected(read_failed(path, errno));
  }
  // What was opened may differ from what was examined; check it again.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(read_failed(path, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(invalid(path, "not a regular file"));
  if (static_cast<std::uintmax_t>(info.st_size) > limit)
    return std::unexpected(too_large(path, static_cast<std::uintmax_t>(info.st_size), limit));

  std::string out;
  // One byte more than the stat size. For a 10-byte file, read fills 10 bytes, the next read
  // returns 0, and no resize happens; a file that grew after fstat fills the extra byte and goes
  // through the growth path.
  out.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    // With a full buffer, growth is capped at limit + 1. For limit 100 and an 11-byte buffer, the
    // next size is min(4118, 101) = 101; filling that makes used exceed the limit and fail.
    if (used == out.size()) {
      if (used > limit) return std::unexpected(too_large(path, used, limit));
      out.resize(std::min<std::uintmax_t>(out.size() * 2 + 4096, limit + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(read_failed(path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::unexpected(too_large(path, used, limit));
  out.resize(used);
  // Bad encoding is reported as ReadFailed, not InvalidFile.
  if (!text::is_valid_utf8(out))
    return std::unexpected(PackError{PackError::Kind::ReadFailed, path.string(),
                                     "stream did not contain valid UTF-8"});
  return out;
}

}  // namespace tessary_pruv_persona::files
