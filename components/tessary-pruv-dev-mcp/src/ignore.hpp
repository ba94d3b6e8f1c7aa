#pragma once
// Ignore files in git's format (.gitignore, .ignore, .git/info/exclude and
// the global excludes file) and the decision for one path, as a source-tree
// walk needs it.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Environment;
}

namespace tessary_pruv_dev_mcp::ignore {

enum class Match { None, Ignore, Whitelist };

// Git's wildcard match with path rules: "*" and "?" stop at "/", "**" between
// slashes spans directories, "[...]" classes, backslash escapes.
bool wildmatch(std::string_view pattern, std::string_view path);

// The patterns of one ignore file; paths are relative to the file's folder.
class Rules {
 public:
  static Rules parse(std::string_view text);
  static Rules load(const std::filesystem::path& file);  // empty when unreadable

  // The last pattern that matches decides.
  Match match(std::string_view relative_path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // held a slash: matched against the whole path
  };
  std::vector<Pattern> patterns_;
};

// The ignore decisions of one walk: the rules of every folder on the way
// down (loaded once per folder), of the start folder's parents, of the
// repository's exclude file and of the global excludes file.
class Matcher {
 public:
  Matcher(const std::filesystem::path& start, const platform::Environment& env);

  // True when `path` (absolute, inside the walk) is ignored.
  bool ignored(const std::filesystem::path& path, bool is_dir);

 private:
  struct Folder {
    Rules ignore_file;
    Rules gitignore;
    bool is_repo_root = false;
  };
  const Folder& folder(const std::filesystem::path& dir);

  std::map<std::filesystem::path, Folder> folders_;
  std::optional<std::filesystem::path> repo_root_;
  Rules repo_exclude_;
  Rules global_;
  std::filesystem::path global_base_;
};

// The global excludes file: core.excludesFile from the user's git
// configuration, else $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
std::optional<std::filesystem::path> global_excludes_file(const platform::Environment& env);

}  // namespace tessary_pruv_dev_mcp::ignore
