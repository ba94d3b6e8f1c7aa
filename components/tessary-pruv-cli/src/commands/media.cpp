/*
 * Downloads a media blob and writes it to standard output or to a file. dispatch reads the whole
 * blob from the client first. It then either writes the blob to io.out, reporting a failed stream
 * with errno when errno is set, or hands it to write_file_replacing. That function writes a
 * private temporary file beside the target and gives it the old file's permission bits, or the
 * mode a new file would get under the current umask. It then syncs and closes the file and renames
 * it over the target, so the target holds either its old content or the whole new blob.
 */
#include "tessary_pruv_cli/commands/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include <fmt/format.h>

namespace tessary_pruv_cli::commands::media {
namespace {

CliError write_error(const std::filesystem::path& shown, int err) {
  return CliError::other(fmt::format("could not write {}: {}", shown.string(), std::strerror(err)));
}

CliResult<void> write_stdout(std::string_view bytes, std::ostream& out) {
  // errno is cleared first so that a nonzero value after a failure belongs to this write; a zero
  // value gets a generic message instead.
  errno = 0;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) {
    int err = errno;
    return fail(CliError::other(
        fmt::format("could not write stdout: {}", err != 0 ? std::strerror(err) : "the stream refused the bytes")));
  }
  return {};
}

}  // namespace

CliResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
  // Through a symbolic link the file it names is replaced, not the link.
  std::filesystem::path target = path;
  struct stat link {};
  // lstat inspects the path itself. Only a symbolic link is resolved, and if resolving it fails,
  // the link path stays the target.
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // An existing directory at the target is refused with EISDIR before any temporary file is made.
  if (exists && S_ISDIR(existing.st_mode)) return fail(write_error(path, EISDIR));

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file is hidden and sits in the target's directory so the final rename stays
  // within one directory; notes.bin becomes .notes.bin.part-XXXXXX, and mkstemp replaces the six
  // X's.
  std::string name = ".";
  name += target.filename().string();
  name += ".part-XXXXXX";
  std::string temp = (dir / name).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(write_error(path, errno));
  // Every failure after mkstemp goes through give_up. It closes the descriptor if still open and
  // unlinks the temporary file, so no partial file is left behind.
  auto give_up = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(write_error(path, err));
  };
  // mkstemp makes the file private; the result gets the mode the file had,
  // or the usual mode of a new file.
  mode_t mode = 0;
  if (exists) {
    // Keeps the permission, setuid, setgid and sticky bits of the file being replaced.
    mode = existing.st_mode & 07777;
  } else {
    // umask can only be read by setting it, so it is set to 0 and restored at once; with umask 022
    // a new file gets 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) return give_up(errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A write interrupted by a signal is retried; a short write advances the view and loops for
    // the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed to disk before the rename, so the new name never points at unwritten
  // content.
  if (::fsync(fd) != 0) return give_up(errno);
  int closing = fd;
  // fd becomes -1 before close so that give_up does not close the descriptor a second time if
  // close fails.
  fd = -1;
  if (::close(closing) != 0) return give_up(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno);
  return {};
}

CliResult<void> dispatch(MediaCmd cmd, const TessaryPruvClient& client, Io io) {
  const auto& get = std::get<MediaCmd::Get>(cmd.cmd);
  // The whole blob is read before anything is written.
  auto bytes = client.download_media(get.input);
  if (!bytes) return fail(bytes.error());
  // A missing output path or "-" sends the blob to stdout.
  if (!get.output || *get.output == "-") return write_stdout(*bytes, io.out);
  return write_file_replacing(*get.output, *bytes);
}

}  // namespace tessary_pruv_cli::commands::media
