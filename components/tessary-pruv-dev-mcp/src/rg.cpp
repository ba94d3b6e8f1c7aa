/*
 * Runs a real rg when one can be found on PATH, and otherwise answers with a built-in search that
 * handles a small set of its flags. The run entry first drops the PATH entries whose rg resolves
 * to this very executable, then spawns the first remaining executable rg with that filtered PATH.
 * If there is none, or it cannot be started, parse_args builds Args and fallback walks each start
 * path in sorted order, either listing files or feeding each file through FileSearch, which finds
 * literal substrings line by line. One CappedSink collects all output and bounds it; once it caps,
 * the file search, the walk and the remaining start paths all stop.
 */
#include "tessary_pruv_dev_mcp/rg.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/run_sync.hpp"
#include "platform/fd_io.hpp"
#include "platform/utf8.hpp"
#include "text.hpp"

namespace tessary_pruv_dev_mcp::rg {
namespace {

// Size of each read; search_file reserves two blocks so a carried-over partial line plus a new
// block usually fit without growing the buffer.
constexpr std::size_t kReadBlock = 64 * 1024;
// Marks diagnostics written by the built-in search, so they can be told apart from a real rg's
// messages.
constexpr std::string_view kPrefix = "rg (fallback): ";

// ---- arguments --------------------------------------------------------------

std::optional<std::uint64_t> parse_decimal(std::string_view v) {
  // One leading '+' is accepted, so "+3" gives 3, while "-3", "", "3x" and "+" are all rejected.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // A value too large for 64 bits makes from_chars report an error, and the result is then nullopt
  // instead of a wrapped number.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// ---- output -----------------------------------------------------------------

class CappedSink {
 public:
  // Keeps references to the caller's strings, so both must outlive the sink; bytes_ and lines_
  // count only what was accepted.
  CappedSink(std::string& out, std::string& err) : out_(out), err_(err) {}
  void writeln(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    if (capped_) return;
    const std::size_t len = a.size() + b.size() + c.size();
    // A line is taken only if the whole of it, newline included, still fits under both limits; the
    // first line that does not fit is dropped entirely, capped_ is set, one notice goes to err,
    // and every later call returns at once.
    if (bytes_ + len + 1 <= kMaxOutputBytes && lines_ < kMaxOutputLines) {
      out_.append(a).append(b).append(c) += '\n';
      bytes_ += len + 1;
      ++lines_;
      return;
    }
    capped_ = true;
    err_ += fmt::format("{}output capped at {} bytes / {} lines\n", kPrefix, kMaxOutputBytes, kMaxOutputLines);
  }
  bool capped() const { return capped_; }
  std::size_t lines() const { return lines_; }

 private:
  std::string& out_;
  std::string& err_;
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
  bool capped_ = false;
};

// ---- case folding -----------------------------------------------------------

locale_t utf8_locale() {
  // Created once on first use and never freed; if the C.UTF-8 locale is unavailable, newlocale
  // yields the null locale and to_lower then leaves non-ASCII characters unchanged.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Encodes one code point as 1 to 4 UTF-8 bytes, e.g. 0xE9 gives 0xC3 (0xC0 | 0xE9>>6) then 0xA9
// (0x80 | 0xE9&0x3F).
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower case by Unicode's simple mappings; `s` is valid UTF-8.
void to_lower(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  // Pure-ASCII input takes a byte loop that lowers only A to Z, skipping decoding and the locale
  // lookup.
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return;
  }
  locale_t loc = utf8_locale();
  for (std::size_t pos = 0; pos < s.size();) {
    std::uint32_t c = text::next_char(s, pos);
    // towlower_l maps one code point to one code point, so multi-character foldings are not
    // applied; the output byte length can still differ from the input.
    if (loc != static_cast<locale_t>(0)) c = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(c), loc));
    append_utf8(out, c);
  }
}

// ---- searching one file -----------------------------------------------------

struct RunState {
  // One per fallback run and shared by every FileSearch; the pattern is lowered once so that, with
  // -i, each line only needs lowering.
  const Args& args;
  CappedSink& sink;
  std::string pattern;  // lower-cased with -i
  // With -l, a file reached through several start paths is still printed only once.
  std::unordered_set<std::string> listed;  // paths written by -l
};

// Holds the line-by-line state of one file, fed by search_file: line numbering, the ring of
// preceding-context lines, the count of following-context lines still owed, and whether the file
// needs no more input.
class FileSearch {
 public:
  // Stores path by reference, so the string must outlive the object, as it does in search_file.
  FileSearch(RunState& run, const std::string& path) : run_(run), path_(path) {}

  // Feeds complete lines (each ending in a line feed, removed here).
  // Returns false once this file needs no more input.
  bool lines(std::string_view block) {
    std::size_t pos = 0;
    while (pos < block.size() && !done_) {
      // In the fast path, memmem jumps to the next occurrence, memrchr backs up to the start of
      // its line, and the lines in between go to skip_lines in one batch. With no hit, hit_at is
      // the block end; because a block always ends in a line feed, line_start is then the block
      // end too, and the loop breaks after skipping everything.
      if (fast_path()) {
        // Skip straight to the next line that holds the pattern.
        const void* hit = memmem(block.data() + pos, block.size() - pos, run_.pattern.data(),
                                 run_.pattern.size());
        const std::size_t hit_at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - block.data())
                                       : block.size();
        std::size_t line_start = pos;
        if (hit_at > pos) {
          const void* nl = memrchr(block.data() + pos, '\n', hit_at - pos);
          line_start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - block.data()) + 1 : pos;
        }
        skip_lines(block.substr(pos, line_start - pos));
        pos = line_start;
        if (pos >= block.size()) break;
      }
      // The block always ends in a line feed, so find never returns npos here; the hit line is
      // still checked by line(), which also applies the length and UTF-8 rules.
      const std::size_t nl = block.find('\n', pos);
      line(block.substr(pos, nl - pos), true);
      pos = nl + 1;
    }
    return !done_;
  }

  // A line too long to keep: it counts, but is neither matched nor shown.
  void skipped_line() {
    ++index_;
  }

  // The last line of a file without a final line feed.
  void last_line(std::string_view l) { line(l, true); }

 private:
  // Only used with no following context pending, because those lines must each be emitted; not
  // with -i, because the raw bytes are not lowered; not for an empty pattern, which every line
  // matches; and not for a pattern with a line feed, which no single line can hold.
  bool fast_path() const {
    return after_ == 0 && !run_.args.ignore_case && !run_.pattern.empty() &&
           run_.pattern.find('\n') == std::string::npos;
  }

  // Lines known not to match, with no following context pending: only the
  // line count and the preceding-context ring need them.
  void skip_lines(std::string_view region) {
    // The region is made of whole lines, each ending in a line feed.
    if (region.empty()) return;
    const auto n = static_cast<std::size_t>(std::count(region.begin(), region.end(), '\n'));
    const std::size_t ctx = run_.args.context;
    if (ctx == 0) {
      index_ += n;
      return;
    }
    // Only the last `ctx` lines can still be shown: find where they start.
    const std::size_t keep = std::min(ctx, n);
    std::size_t start = region.size();
    // E.g. region "a\nb\nc\n" with ctx 2: start goes 6, then 4 (line "c"), then 2 (line "b"), so
    // index_ grows by 1 and "b" and "c" enter the ring through line().
    for (std::size_t kept = 0; kept < keep; ++kept) {
      // `start - 1` is the line feed that ends the line before `start`.
      const void* nl = start >= 2 ? memrchr(region.data(), '\n', start - 1) : nullptr;
      start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - region.data()) + 1 : 0;
    }
    index_ += n - keep;
    while (start < region.size()) {
      const std::size_t nl = region.find('\n', start);
      // Passed with may_match false: these lines are known not to match, but they still pass the
      // length and UTF-8 checks before entering the ring.
      line(region.substr(start, nl - start), false);
      start = nl + 1;
    }
  }

  void line(std::string_view l, bool may_match) {
    // The index is taken before the checks, so skipped lines still advance the line numbers that
    // are shown.
    const std::size_t idx = index_++;
    // A line that is too long or not UTF-8 is skipped; the search of the
    // file goes on.
    if (l.size() > kMaxLineBytes || !platform::is_valid_utf8(l)) return;
    bool matched = false;
    if (may_match) {
      if (run_.args.ignore_case) {
        to_lower(l, lowered_);
        matched = lowered_.find(run_.pattern) != std::string::npos;
      } else {
        matched = l.find(run_.pattern) != std::string_view::npos;
      }
    }
    if (matched) {
      if (run_.args.files_with_matches) {
        if (run_.listed.insert(path_).second) run_.sink.writeln(path_);
        // Stops reading this file after its first match, since -l needs nothing more from it.
        done_ = true;
        return;
      }
      for (auto& [ri, rl] : ring_) {
        // Only lines past the last one written are printed, so no line is printed twice.
        if (ri + 1 > written_) emit(ri, rl);
      }
      ring_.clear();
      emit(idx, l);
      // A match restarts the count, so a match inside following context extends it.
      after_ = run_.args.context;
    } else if (after_ > 0) {
      emit(idx, l);
      --after_;
    } else if (run_.args.context > 0) {
      // The ring holds at most context lines; the oldest is dropped first.
      if (ring_.size() == run_.args.context) ring_.pop_front();
      ring_.emplace_back(idx, std::string(l));
    }
    // Once the sink caps, lines() returns false and search_file stops reading.
    if (run_.sink.capped()) done_ = true;
  }

  void emit(std::size_t idx, std::string_view l) {
    if (run_.args.line_number) {
      // 32 bytes hold any 64-bit decimal; numbers are 1-based, giving "path:N:line" with -n and
      // "path:line" without.
      char num[32];
      auto r = std::to_chars(num, num + sizeof num, idx + 1);
      std::string head = path_;
      head += ':';
      head.append(num, r.ptr);
      head += ':';
      run_.sink.writeln(head, l);
    } else {
      run_.sink.writeln(path_, ":", l);
    }
    written_ = idx + 1;
  }

  RunState& run_;
  const std::string& path_;
  std::size_t index_ = 0;    // 0-based index of the next line
  std::size_t written_ = 0;  // index + 1 of the last line written
  std::size_t after_ = 0;    // following context lines still allowed
  // Copies of preceding-context lines with their indexes; copies are needed because search_file
  // erases the buffer the views point into.
  std::deque<std::pair<std::size_t, std::string>> ring_;
  // Reused buffer for the lowered line under -i.
  std::string lowered_;
  bool done_ = false;
};

void search_file(RunState& run, const std::string& path) {
  // A file that cannot be opened is skipped silently.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  FileSearch search(run, path);
  std::string buf;
  buf.reserve(kReadBlock * 2);
  bool discarding = false;  // inside a line longer than the limit
  for (;;) {
    // New data is appended after any partial line left from the last read.
    const std::size_t old = buf.size();
    buf.resize(old + kReadBlock);
    const ssize_t n = ::read(fd, buf.data() + old, kReadBlock);
    if (n < 0 && errno == EINTR) {
      buf.resize(old);
      continue;
    }
    // A read error ends the file just as end of file does. Leftover text without a final line feed
    // is the last line, unless an over-long line is being dropped, which then only counts.
    if (n <= 0) {
      buf.resize(old);
      if (!discarding && !buf.empty()) search.last_line(buf);
      else if (discarding) search.skipped_line();
      break;
    }
    buf.resize(old + static_cast<std::size_t>(n));
    // While dropping an over-long line, data is thrown away until its line feed, and that line is
    // counted once.
    if (discarding) {
      const auto nl = buf.find('\n');
      if (nl == std::string::npos) {
        buf.clear();
        continue;
      }
      search.skipped_line();
      buf.erase(0, nl + 1);
      discarding = false;
    }
    const auto last_nl = buf.rfind('\n');
    if (last_nl != std::string::npos) {
      // Hands over all complete lines and keeps only the partial tail; a false answer (a -l hit or
      // the cap) ends reading early.
      if (!search.lines(std::string_view(buf).substr(0, last_nl + 1))) break;
      buf.erase(0, last_nl + 1);
    }
    // A partial line already past kMaxLineBytes is dropped, and the rest of it is discarded as it
    // arrives.
    if (buf.size() > kMaxLineBytes) {
      buf.clear();
      discarding = true;
    }
  }
  ::close(fd);
}

// ---- walking ----------------------------------------------------------------

bool accept(std::string_view path, const Args& args) {
  // Without -g every file is accepted; otherwise the glob may match either the base name or the
  // whole path, so "*.cpp" accepts "src/a.cpp" through its name.
  if (!args.glob) return true;
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return simple_glob(*args.glob, name) || simple_glob(*args.glob, path);
}

bool skipped_directory(std::string_view name) {
  // Matched by exact name at any depth.
  return name == "dist" || name == "build" || name == "target" || name == "node_modules";
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // Avoids a doubled slash: "." plus "a" gives "./a", "./" plus "a" also gives "./a", and an empty
  // dir gives "/a".
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Calls `visit` for each accepted regular file; a false answer stops the
// whole walk (every start path).
template <class Visit>
bool walk(const std::string& start, const Args& args, Visit&& visit) {
  struct stat st {};
  // stat follows symlinks, so a start path naming a regular file, or a link to one, is visited
  // directly even if it begins with '.'; the glob still applies.
  if (::stat(start.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return accept(start, args) ? visit(start) : true;
  }
  // An explicit stack of directories with their depths replaces recursion; a start path or
  // directory that cannot be opened is skipped silently.
  std::vector<std::pair<std::string, std::size_t>> stack{{start, 0}};
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    entries.clear();
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // Names beginning with '.', which also covers "." and "..", and names that are not UTF-8 are
      // left out.
      if (name.empty() || name.front() == '.' || !platform::is_valid_utf8(name)) continue;
      entries.emplace_back(std::string(name), e->d_type);
    }
    ::closedir(d);
    // A stable listing order; subdirectories are then entered last-first.
    std::sort(entries.begin(), entries.end());
    for (auto& [name, type] : entries) {
      std::string path = join(dir, name);
      if (type == DT_UNKNOWN) {
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) != 0) continue;
        // lstat does not follow links, so a symlink becomes DT_LNK and, like links reported by
        // readdir, is neither searched nor entered.
        type = S_ISREG(lst.st_mode) ? DT_REG : S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        if (accept(path, args) && !visit(path)) return false;
      } else if (type == DT_DIR) {
        // Start paths are depth 0; a directory is entered only while its parent's depth is below
        // kMaxDepth.
        if (!skipped_directory(name) && depth < kMaxDepth) {
          stack.emplace_back(std::move(path), depth + 1);
        }
      }
    }
  }
  return true;
}

}  // namespace

// Flags may appear anywhere among the positionals until "--", after which every argument is
// positional; a lone "-" is positional too.
std::expected<Args, std::string> parse_args(const std::vector<std::string>& argv) {
  Args args;
  std::vector<std::string> positional;
  bool only_positional = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (only_positional) {
      positional.push_back(a);
    } else if (a == "-n" || a == "--line-number") {
      args.line_number = true;
    } else if (a == "-i" || a == "--ignore-case") {
      args.ignore_case = true;
    } else if (a == "-l" || a == "--files-with-matches") {
      args.files_with_matches = true;
    } else if (a == "--files") {
      args.files = true;
    } else if (a == "-g" || a == "--glob") {
      if (++i >= argv.size()) return std::unexpected(std::string("missing value for -g"));
      // A repeated -g replaces the earlier value.
      args.glob = argv[i];
    } else if (a == "-C" || a == "--context") {
      if (++i >= argv.size()) return std::unexpected(std::string("missing value for -C"));
      const auto v = parse_decimal(argv[i]);
      if (!v) return std::unexpected(fmt::format("bad -C value: {}", argv[i]));
      // Values above kMaxContext are clamped rather than rejected.
      args.context = static_cast<std::size_t>(std::min<std::uint64_t>(*v, kMaxContext));
    } else if (a == "--") {
      only_positional = true;
    } else if (a.size() >= 2 && a.front() == '-') {
      return std::unexpected(fmt::format("unsupported flag (fallback rg): {}", a));
    } else {
      positional.push_back(a);
    }
  }
  std::size_t first_path = 0;
  // With --files there is no pattern, so every positional is a path; otherwise the first
  // positional is the pattern.
  if (!args.files) {
    if (positional.empty()) return std::unexpected(std::string("missing PATTERN"));
    args.pattern = positional.front();
    first_path = 1;
  }
  args.paths.assign(positional.begin() + static_cast<std::ptrdiff_t>(first_path), positional.end());
  if (args.paths.empty()) args.paths.emplace_back(".");
  return args;
}

// Compares the units produced by text::chars: '*' matches any run, including '/', and '?' matches
// any single unit; there are no classes or escapes. On a mismatch the last star absorbs one more
// unit and matching resumes, e.g. "*.cpp" against "a.cpp" fails at 'a', retries from index 1, and
// succeeds.
bool simple_glob(std::string_view pattern, std::string_view subject) {
  const auto p = text::chars(pattern);
  const auto t = text::chars(subject);
  std::size_t pi = 0, ti = 0;
  std::size_t star = SIZE_MAX, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == t[ti]))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != SIZE_MAX) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

int fallback(const Args& args, std::string& out, std::string& err) {
  CappedSink sink(out, err);
  RunState run{args, sink, {}, {}};
  if (args.pattern) {
    if (args.ignore_case) {
      to_lower(*args.pattern, run.pattern);
    } else {
      run.pattern = *args.pattern;
    }
  }
  for (const auto& start : args.paths) {
    const bool go_on = walk(start, args, [&](const std::string& path) {
      // The walk stops before the next file once the cap is reached.
      if (sink.capped()) return false;
      if (args.files) {
        sink.writeln(path);
      } else {
        search_file(run, path);
      }
      return !sink.capped();
    });
    // A stopped walk also skips the remaining start paths.
    if (!go_on) break;
  }
  // The cap notice goes to err, so only written lines count: listed files, listed -l paths or
  // matching and context lines.
  return sink.lines() > 0 ? 0 : 1;
}

namespace {


bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  auto ca = std::filesystem::canonical(a, ec);
  // An unresolvable candidate counts as a different file, so its PATH entry is kept.
  if (ec) return false;
  return ca == b;  // component by component
}

// Runs the real program with the filtered search path; nullopt when it could
// not be started.
std::optional<int> run_real(const std::string& program, const std::vector<std::string>& args,
                            const std::string& search_path, const platform::Environment& env) {
  // The child inherits every variable except PATH, which is replaced by the filtered list.
  std::vector<std::string> envs;
  for (auto& e : env.entries()) {
    if (!e.starts_with("PATH=")) envs.push_back(std::move(e));
  }
  envs.push_back("PATH=" + search_path);
  std::vector<char*> argv{const_cast<char*>("rg")};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // No file actions are given, so the child inherits this process's open descriptors and writes
  // its output directly.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A wait failure other than EINTR, like death by a signal below, is reported as status 2.
    if (errno != EINTR) return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace

int run(const std::vector<std::string>& args, const platform::Environment& env) {
  std::error_code ec;
  // If the executable cannot be resolved, no real rg is tried and the built-in search answers.
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) {
    const std::string path_value = env.get("PATH").value_or("");
    std::vector<std::string> kept;
    std::size_t start = 0;
    // The `<=` lets the text after the last colon be read, e.g. "a::b" yields "a", "" and "b", and
    // the empty entry is dropped.
    while (start <= path_value.size()) {
      auto colon = path_value.find(':', start);
      if (colon == std::string::npos) colon = path_value.size();
      std::string entry = path_value.substr(start, colon - start);
      start = colon + 1;
      if (entry.empty()) continue;
      const std::filesystem::path candidate = std::filesystem::path(entry) / "rg";
      // Entries whose rg is this executable are removed both from the search and from the child's
      // PATH.
      if (std::filesystem::exists(candidate, ec) && same_file(candidate, self)) continue;
      kept.push_back(std::move(entry));
    }
    std::string search_path;
    for (const auto& k : kept) {
      if (!search_path.empty()) search_path += ':';
      search_path += k;
    }
    for (const auto& k : kept) {
      const std::string candidate = (std::filesystem::path(k) / "rg").string();
      struct stat st {};
      // The first entry holding a regular file with any execute bit set is used.
      if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        continue;
      }
      if (auto code = run_real(candidate, args, search_path, env)) return *code;
      break;  // could not start it: the fallback answers
    }
  }

  auto parsed = parse_args(args);
  if (!parsed) {
    (void)platform::write_all(STDERR_FILENO, fmt::format("{}{}\n", kPrefix, parsed.error()));
    // Bad arguments print one prefixed message and exit with 2, without running any search.
    return 2;
  }
  std::string out, err;
  // All output is collected first and written once the search ends; write errors are ignored.
  const int status = fallback(*parsed, out, err);
  (void)platform::write_all(STDOUT_FILENO, out);
  (void)platform::write_all(STDERR_FILENO, err);
  return status;
}

}  // namespace tessary_pruv_dev_mcp::rg
