/*
 * Implements git-style ignore matching: a memoized wildcard matcher, parsing of ignore files into
 * ordered patterns, and a per-walk Matcher that combines the rules of several sources. The Matcher
 * constructor looks upward from the start folder for the repository root and loads the repository
 * exclude file and the global excludes file once. ignored() then climbs from the path's folder to
 * the filesystem root, loading each folder's .ignore and .gitignore on first use and caching them.
 * The nearest deciding pattern wins, .ignore outranks .gitignore, and the exclude and global files
 * are consulted only after both find nothing.
 */
#include "ignore.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/run_sync.hpp"
#include "platform/utf8.hpp"
#include "text.hpp"

namespace tessary_pruv_dev_mcp::ignore {
namespace {

// Longer patterns are dropped: matching is quadratic in the pattern and path
// lengths, and no real ignore file needs them.
constexpr std::size_t kMaxPattern = 1024;
// Ignore files larger than this are not read.
constexpr std::uintmax_t kMaxIgnoreFile = 1 << 20;

// Tests go through <cctype>, so results follow the current C locale; an unknown class name matches
// nothing.
bool class_name_matches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// memo_ keeps one slot per (pattern position, text position), with -1 meaning not yet computed, so
// each state is evaluated once and many stars cannot make the search exponential.
class Wild {
 public:
  Wild(std::string_view p, std::string_view t)
      : p_(p), t_(t), memo_((p.size() + 1) * (t.size() + 1), -1) {}

  bool match(std::size_t pi, std::size_t ti) {
    auto& slot = memo_[pi * (t_.size() + 1) + ti];
    if (slot < 0) slot = compute(pi, ti) ? 1 : 0;
    return slot == 1;
  }

 private:
  // Consumes literal, '?' and bracket items in a loop and hands off to star() at the first '*';
  // the match succeeds only when pattern and text end together.
  bool compute(std::size_t pi, std::size_t ti) {
    const std::size_t P = p_.size(), T = t_.size();
    while (pi < P) {
      const char c = p_[pi];
      if (c == '*') return star(pi, ti);
      if (ti >= T) return false;
      if (c == '?') {
        // '?' never matches a slash, and next_char steps over a whole UTF-8 character, so a
        // multibyte character counts as one.
        if (t_[ti] == '/') return false;
        std::size_t next = ti;
        text::next_char(t_, next);
        ++pi;
        ti = next;
        continue;
      }
      if (c == '[') {
        std::size_t end = 0, next = ti;
        const auto m = bracket(pi, ti, end, next);
        if (m.has_value()) {
          if (!*m) return false;
          pi = end;
          ti = next;
          continue;
        }
        // No closing bracket: a literal "[".
      }
      char want = c;
      // A backslash makes the next pattern byte literal; a lone trailing backslash is compared as
      // itself.
      if (c == '\\' && pi + 1 < P) want = p_[++pi];
      if (t_[ti] != want) return false;
      ++pi;
      ++ti;
    }
    return ti == T;
  }

  bool star(std::size_t pi, std::size_t ti) {
    const std::size_t P = p_.size(), T = t_.size();
    std::size_t after = pi + 1;
    while (after < P && p_[after] == '*') ++after;
    const bool doubled = after - pi >= 2;
    // "**" spans directories only as a whole component: at the start or after a slash, and at the
    // end or before a slash; "a**b" takes the single-star path.
    if (doubled && (pi == 0 || p_[pi - 1] == '/') && (after == P || p_[after] == '/')) {
      if (after == P) return true;  // a trailing "**" takes everything below
      // "**/": zero or more whole directories.
      if (match(after + 1, ti)) return true;
      for (std::size_t k = ti; k < T; ++k) {
        if (t_[k] == '/' && match(after + 1, k + 1)) return true;
      }
      return false;
    }
    // One star (or stars not between slashes): any run within one component.
    for (std::size_t k = ti;; ++k) {
      if (match(after, k)) return true;
      if (k >= T || t_[k] == '/') return false;
    }
  }

  // A bracket expression at p_[pi] against the character at t_[ti]: nullopt
  // when it is not closed; else whether it matched, with `end` just after it.
  std::optional<bool> bracket(std::size_t pi, std::size_t ti, std::size_t& end, std::size_t& next) {
    const std::size_t P = p_.size();
    std::size_t i = pi + 1;
    bool negate = false;
    if (i < P && (p_[i] == '!' || p_[i] == '^')) {
      negate = true;
      ++i;
    }
    next = ti;
    const std::uint32_t ch = text::next_char(t_, next);
    bool hit = false;
    bool first = true;
    // A ']' directly after '[' or the negation sign is a member, as in "[]a]".
    while (i < P && (first || p_[i] != ']')) {
      first = false;
      if (p_[i] == '[' && i + 1 < P && p_[i + 1] == ':') {
        const auto close = p_.find(":]", i + 2);
        if (close != std::string_view::npos) {
          // Named classes test ASCII characters only; a non-ASCII character never matches one.
          if (ch < 0x80 && class_name_matches(p_.substr(i + 2, close - i - 2), static_cast<unsigned char>(ch))) {
            hit = true;
          }
          i = close + 2;
          continue;
        }
      }
      if (p_[i] == '\\' && i + 1 < P) ++i;
      std::size_t lo_pos = i;
      const std::uint32_t lo = text::next_char(p_, lo_pos);
      std::uint32_t hi = lo;
      i = lo_pos;
      // A '-' followed by ']' is a literal member; ranges compare code points, so "[a-c]" matches
      // 'b' (0x62).
      if (i + 1 < P && p_[i] == '-' && p_[i + 1] != ']') {
        ++i;
        if (p_[i] == '\\' && i + 1 < P) ++i;
        std::size_t hi_pos = i;
        hi = text::next_char(p_, hi_pos);
        i = hi_pos;
      }
      if (ch >= lo && ch <= hi) hit = true;
    }
    if (i >= P) return std::nullopt;
    end = i + 1;
    // A bracket never matches a slash, even when negated.
    if (ch == '/') return false;
    return hit != negate;
  }

  std::string_view p_, t_;
  std::vector<signed char> memo_;
};

// Returns `path` relative to `base`, or "" when it is not strictly inside; the separator check
// keeps "/a/bc" from counting as inside "/a/b". Rules::match treats "" as no match.
std::string relative_to(const std::filesystem::path& base, const std::filesystem::path& path) {
  const std::string b = base.string();
  const std::string p = path.string();
  if (b == "/") return p.substr(1);
  if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/') {
    return p.substr(b.size() + 1);
  }
  return {};
}

// A missing, unreadable or oversized file yields "", which parses to no patterns.
std::string read_small_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxIgnoreFile) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view path) {
  return Wild(pattern, path).match(0, 0);
}

Rules Rules::parse(std::string_view text_in) {
  Rules rules;
  std::size_t start = 0;
  // The `<=` runs one more pass after the last newline, so a final line without a newline is still
  // read.
  while (start <= text_in.size()) {
    auto nl = text_in.find('\n', start);
    if (nl == std::string_view::npos) nl = text_in.size();
    std::string_view line = text_in.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing blanks go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    Pattern pat;
    if (!line.empty() && line.front() == '!') {
      pat.negate = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      pat.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty() || line.size() > kMaxPattern) continue;
    // Checked after the trailing slash is removed and before the leading one, so "foo/" stays
    // unanchored while "/foo" and "a/b" are anchored.
    pat.anchored = line.find('/') != std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    pat.glob = std::string(line);
    rules.patterns_.push_back(std::move(pat));
  }
  return rules;
}

Rules Rules::load(const std::filesystem::path& file) { return parse(read_small_file(file)); }

// Patterns are scanned from last to first, so the last match decides. Unanchored patterns test
// only the final component: "*.o" against "src/x.o" tests "x.o".
Match Rules::match(std::string_view rel, bool is_dir) const {
  if (rel.empty()) return Match::None;
  const auto slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->glob, it->anchored ? rel : base)) return it->negate ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

std::optional<std::filesystem::path> global_excludes_file(const platform::Environment& env) {
  const std::string home = env.get("HOME").value_or("");
  std::string xdg = env.get("XDG_CONFIG_HOME").value_or("");
  if (xdg.empty()) {
    if (home.empty()) return std::nullopt;
    xdg = home + "/.config";
  }
  std::optional<std::string> configured;
  // Reads git config minimally: it tracks whether the current section is [core] and takes
  // excludesfile case-insensitively. A later value overwrites an earlier one, so ~/.gitconfig,
  // scanned second, wins over the XDG file.
  auto scan = [&](const std::filesystem::path& file) {
    std::istringstream in(read_small_file(file));
    bool in_core = false;
    for (std::string line; std::getline(in, line);) {
      auto v = platform::trim_unicode(line);
      if (v.empty() || v.front() == '#' || v.front() == ';') continue;
      if (v.front() == '[') {
        // The section name runs up to the first space, quote or ']', so `[core "x"]` gives "core".
        std::string section(v.substr(1, v.find_first_of(" \"]") - 1));
        for (auto& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        in_core = section == "core";
        continue;
      }
      if (!in_core) continue;
      const auto eq = v.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(platform::trim_unicode(v.substr(0, eq)));
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key != "excludesfile") continue;
      std::string value(platform::trim_unicode(v.substr(eq + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.starts_with("~/") && !home.empty()) value = home + value.substr(1);
      configured = value;
    }
  };
  scan(std::filesystem::path(xdg) / "git" / "config");
  if (!home.empty()) scan(std::filesystem::path(home) / ".gitconfig");
  // An empty configured value falls back to the default location.
  if (configured && !configured->empty()) return std::filesystem::path(*configured);
  return std::filesystem::path(xdg) / "git" / "ignore";
}

Matcher::Matcher(const std::filesystem::path& start, const platform::Environment& env) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(start, ec).lexically_normal();
  // Climbs to the filesystem root, stopping at the first folder with a .git entry, whether file or
  // directory.
  for (auto dir = abs; ; dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / ".git", ec)) {
      repo_root_ = dir;
      break;
    }
    if (dir == dir.parent_path()) break;
  }
  if (repo_root_) repo_exclude_ = Rules::load(*repo_root_ / ".git" / "info" / "exclude");
  if (auto g = global_excludes_file(env)) global_ = Rules::load(*g);
  // Global patterns are matched relative to the repository root, or to the start folder outside a
  // repository.
  global_base_ = repo_root_.value_or(abs);
}

// std::map references stay valid across later insertions, so a returned Folder survives further
// folder() calls.
const Matcher::Folder& Matcher::folder(const std::filesystem::path& dir) {
  auto it = folders_.find(dir);
  if (it != folders_.end()) return it->second;
  Folder f;
  f.ignore_file = Rules::load(dir / ".ignore");
  f.gitignore = Rules::load(dir / ".gitignore");
  std::error_code ec;
  f.is_repo_root = std::filesystem::exists(dir / ".git", ec);
  return folders_.emplace(dir, std::move(f)).first->second;
}

// Each source keeps the first decision nearest the path. A repository root's own .gitignore still
// applies, but those above it are skipped; .ignore files apply at every level. A Whitelist from a
// nearer or higher-priority source stops the later sources from being consulted.
bool Matcher::ignored(const std::filesystem::path& path, bool is_dir) {
  Match from_ignore = Match::None, from_gitignore = Match::None;
  bool past_repo = false;
  for (auto dir = path.parent_path();; dir = dir.parent_path()) {
    const Folder& f = folder(dir);
    const std::string rel = relative_to(dir, path);
    if (from_ignore == Match::None) from_ignore = f.ignore_file.match(rel, is_dir);
    if (!past_repo && from_gitignore == Match::None) from_gitignore = f.gitignore.match(rel, is_dir);
    // Ignore files above a repository's top do not apply inside it.
    past_repo = past_repo || f.is_repo_root;
    if (dir == dir.parent_path()) break;
  }
  Match m = from_ignore;
  if (m == Match::None) m = from_gitignore;
  if (m == Match::None && repo_root_) m = repo_exclude_.match(relative_to(*repo_root_, path), is_dir);
  if (m == Match::None) m = global_.match(relative_to(global_base_, path), is_dir);
  return m == Match::Ignore;
}

}  // namespace tessary_pruv_dev_mcp::ignore
