/*
 * Implements a tree command. parse_args reads a depth and one path, listing walks the directory
 * depth-first in name order and renders indented lines with line counts, and run prints the
 * result, or an error with exit status 2. Walk skips dot entries, links, special files and
 * anything the ignore matcher excludes. It counts the lines of regular files and gives each folder
 * the sum of everything below it. Output is bounded by an entry limit during the walk and by a
 * byte limit while rendering, and hitting either limit adds a [truncated] line.
 */
#include "tessary_pruv_dev_mcp/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "ignore.hpp"
#include "platform/fd_io.hpp"
#include "platform/utf8.hpp"

namespace tessary_pruv_dev_mcp::tree {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Lines of a regular file: its line feeds, plus one for a last line without
// one. Files over the limit, and files that cannot be read, count 0.
std::uint64_t count_lines(const std::string& path, std::vector<char>& buf) {
  // stat rejects non-regular files and files over kMaxCountedFile before anything is opened, so
  // large files are never read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxCountedFile) {
    return 0;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  std::uint64_t lines = 0;
  std::size_t total = 0;
  // Starting at '\n' makes an empty file count 0. "a\nb" counts 1 line feed plus 1 for the
  // unterminated last line, giving 2.
  char last = '\n';
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // Interrupted reads are retried; any other read error makes the file count 0.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + len, '\n'));
    last = buf[len - 1];
    total += len;
    if (total > kMaxCountedFile) {  // grew while we read it
      ::close(fd);
      return 0;
    }
  }
  ::close(fd);
  if (total > 0 && last != '\n') ++lines;
  return lines;
}

class Walk {
 public:
  // One read buffer of kReadBlock bytes is reused for every file counted.
  Walk(const Args& args, ignore::Matcher& matcher) : args_(args), matcher_(matcher), buf_(kReadBlock) {}

  // Lists `dir` (at `depth`), returning the lines below it.
  std::uint64_t folder(const std::filesystem::path& abs, const std::string& shown, std::size_t depth) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    // abs is passed to the ignore matcher, while shown, the path as the user gave it, is used for
    // the system calls. A folder that cannot be opened lists as empty.
    if (DIR* d = ::opendir(shown.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Skipping names that start with '.' drops hidden entries along with "." and "..".
        if (name.empty() || name.front() == '.') continue;
        entries.emplace_back(std::string(name), e->d_type);
      }
      ::closedir(d);
    }
    // Sorting by name in byte order makes the output independent of readdir order.
    std::sort(entries.begin(), entries.end());
    std::uint64_t total = 0;
    for (auto& [name, type] : entries) {
      // Once the entry limit is hit, every enclosing level stops as well.
      if (truncated_) break;
      const std::string path = shown + (shown.ends_with('/') ? "" : "/") + name;
      // Some file systems report no type, and lstat supplies it without following links. Anything
      // that is neither a file nor a folder is treated as a link and skipped.
      if (type == DT_UNKNOWN) {
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) != 0) continue;
        type = S_ISREG(lst.st_mode) ? DT_REG : S_ISDIR(lst.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type != DT_REG && type != DT_DIR) continue;  // links and special files add nothing
      const auto entry_abs = abs / name;
      if (matcher_.ignored(entry_abs, type == DT_DIR)) continue;
      // The limit counts listed lines and is checked after the ignore test, so ignored entries do
      // not use it up.
      if (lines_.size() >= kMaxEntries) {
        truncated_ = true;
        break;
      }
      const std::string indent(2 * depth, ' ');
      if (type == DT_DIR) {
        // The folder's line is pushed before recursing so that it comes before its children, and
        // its index lets the count be appended afterwards.
        const std::size_t line = lines_.size();
        lines_.push_back(indent + platform::lossy_utf8(name) + "/");
        // depth is 0 at the top, so an args.depth of 1 lists only the top level and shows its
        // folders without counts.
        if (depth + 1 < args_.depth) {
          const auto sub = folder(entry_abs, path, depth + 1);
          total = saturating_add(total, sub);
          lines_[line] += fmt::format("  [{}]", sub);
        }
        // A directory at the depth limit is listed without a count.
      } else {
        const auto n = count_lines(path, buf_);
        total = saturating_add(total, n);
        lines_.push_back(fmt::format("{}{}  [{}]", indent, platform::lossy_utf8(name), n));
      }
    }
    return total;
  }

  std::vector<std::string>& lines() { return lines_; }
  bool truncated() const { return truncated_; }

 private:
  const Args& args_;
  ignore::Matcher& matcher_;
  std::vector<char> buf_;
  std::vector<std::string> lines_;
  bool truncated_ = false;
};

// The header's name: the last component, or the whole path when it has none
// ("." or "..").
std::string header_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Strips trailing "/." pieces and slashes, so "src/./" becomes "src".
  while (p.size() > 2 && p.ends_with("/.")) {
    p.resize(p.size() - 2);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
  }
  const auto slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  // When no real name is left, as for ".", ".." or "/", the path is shown as given.
  if (last.empty() || last == "." || last == "..") return platform::lossy_utf8(path);
  return platform::lossy_utf8(last);
}


}  // namespace

std::expected<Args, std::string> parse_args(const std::vector<std::string>& argv) {
  Args args;
  bool have_path = false;
  auto take_path = [&](const std::string& p) -> bool {
    if (have_path) return false;
    args.path = p;
    have_path = true;
    return true;
  };
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // The value may start with one '+' and must then be digits only, so "-1" and "3x" fail.
    // from_chars rejects values too large for 64 bits, and depths above kMaxDepth are clamped.
    if (a == "-d" || a == "--depth") {
      if (++i >= argv.size()) return std::unexpected(std::string("missing value for --depth"));
      std::string_view v = argv[i];
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      std::uint64_t depth = 0;
      const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      auto r = std::from_chars(v.data(), v.data() + v.size(), depth);
      if (!digits || r.ec != std::errc() || r.ptr != v.data() + v.size()) {
        return std::unexpected(fmt::format("bad depth: {}", argv[i]));
      }
      args.depth = static_cast<std::size_t>(std::min<std::uint64_t>(depth, kMaxDepth));
    } else if (a == "--") {
      if (i + 1 < argv.size() && !take_path(argv[i + 1])) {
        return std::unexpected(std::string("multiple paths not supported"));
      }
      break;
    } else if (!a.empty() && a.front() == '-') {
      return std::unexpected(fmt::format("unknown flag: {}", a));
    } else if (!take_path(a)) {
      return std::unexpected(std::string("multiple paths not supported"));
    }
  }
  return args;
}

std::expected<std::string, std::string> listing(const Args& args, const platform::Environment& env) {
  struct stat st {};
  // stat follows links, so a link to a folder is accepted as the root.
  if (::stat(args.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("not a directory: {}", args.path));
  }
  std::error_code ec;
  const auto abs = std::filesystem::absolute(args.path, ec).lexically_normal();
  ignore::Matcher matcher(abs, env);
  Walk walk(args, matcher);
  // Depth 0 lists nothing and reports 0 lines.
  const std::uint64_t total = args.depth == 0 ? 0 : walk.folder(abs, args.path, 0);

  std::string out = fmt::format("{}/  [{}]\n", header_name(args.path), total);
  std::size_t written = 0;
  for (const auto& line : walk.lines()) {
    // The byte limit counts only entry lines, not the header, and output stops at the first line
    // that would not fit.
    if (written + line.size() + 1 > kMaxOutputBytes) {
      out += "[truncated]\n";
      return out;
    }
    out += line;
    out += '\n';
    written += line.size() + 1;
  }
  if (walk.truncated()) out += "[truncated]\n";
  return out;
}

// Exits with 0 on success and 2 for bad arguments, a path that is not a folder, or a failed write.
int run(const std::vector<std::string>& args, const platform::Environment& env) {
  auto parsed = parse_args(args);
  if (!parsed) {
    (void)platform::write_all(STDERR_FILENO, fmt::format("tree: {}\n", parsed.error()));
    return 2;
  }
  auto out = listing(*parsed, env);
  if (!out) {
    (void)platform::write_all(STDERR_FILENO, fmt::format("tree: {}\n", out.error()));
    return 2;
  }
  // A listing that cannot be written must not look like one that was.
  return platform::write_all(STDOUT_FILENO, *out) == 0 ? 0 : 2;
}

}  // namespace tessary_pruv_dev_mcp::tree
