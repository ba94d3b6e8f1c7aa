/*
 * Builds the prompt's extra-instructions section from project hint files and skill folders. Hint
 * directories run from the repository root (the nearest ancestor holding a .git entry) down to the
 * working directory. The home directory goes first when it is not already in that chain, and each
 * directory's AGENTS.md is joined in that order under a byte cap. Skills come from .agents/skills
 * under the working directory, then under home; each is a subdirectory whose SKILL.md has YAML
 * front matter with a name, and the first skill with a given name wins. The section text and the
 * skill entries, with their supporting files, are returned together so a skill can be loaded
 * later.
 */
#include "tessary_pruv_agent/hints.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/utf8.hpp"
#include "tessary_pruv_agent/types.hpp"
#include "tessary_pruv_persona/yaml.hpp"

namespace tessary_pruv_agent::hints {
namespace {

namespace fs = std::filesystem;
namespace yaml = tessary_pruv_persona::yaml;

// The file's bytes when it reads and is valid UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // in.bad() catches a failure partway through the read; invalid UTF-8 gives the same nullopt as
  // an unreadable file, so callers treat both as absent.
  if (in.bad() || !platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Entries of a directory in path order; unreadable entries are left out.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An error at open or while stepping ends the loop but keeps the entries already collected.
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  // Sorting makes the order of hints and skills independent of the file system's listing order.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The repository root and the directories below it down to `cwd`, or `cwd`
// alone outside any repository.
std::vector<fs::path> hint_dirs(const fs::path& cwd) {
  std::vector<fs::path> chain;
  fs::path start = cwd;
  // "/r/a/" is the directory "/r/a", not a child of it.
  while (start.has_relative_path() && start.filename().empty()) start = start.parent_path();
  // Walks upward, recording each directory; the first one holding a .git entry (file or directory)
  // is the root, and the chain is reversed to run root first. Example: cwd /r/a/b with /r/.git
  // gives [/r, /r/a, /r/a/b].
  for (fs::path dir = start;; dir = dir.parent_path()) {
    chain.push_back(dir);
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) {
      std::reverse(chain.begin(), chain.end());
      return chain;
    }
    // Stops at the file-system root, where parent_path returns itself, or at the top of a relative
    // path, where it becomes empty; then only the start directory is used.
    if (dir == dir.parent_path() || dir.parent_path().empty()) break;
  }
  return {start};
}

std::string join_hints(const std::vector<fs::path>& dirs) {
  std::string text;
  for (const auto& dir : dirs) {
    auto content = read_utf8(dir / "AGENTS.md");
    if (!content) continue;
    const std::string_view sep = text.empty() ? "" : "\n\n";
    // Once the text plus the next separator reaches the cap, no later file is added.
    if (text.size() + sep.size() >= kMaxHintBytes) break;
    // Example: with a cap of 100, 60 bytes held and a two-byte separator, room is 38.
    const std::size_t room = kMaxHintBytes - text.size() - sep.size();
    text += sep;
    if (content->size() <= room) {
      text += *content;
      continue;
    }
    // A file that does not fit is cut with prefix_at_boundary against room, and the join ends, so
    // deeper directories' files are dropped.
    text += types::prefix_at_boundary(*content, room);
    break;
  }
  return text;
}

// A scalar that reads as text: quoted, or plain and none of null, boolean
// or number.
std::optional<std::string> string_value(const yaml::Node& node) {
  if (node.type != yaml::Node::Type::Scalar) return std::nullopt;
  if (node.plain && (yaml::is_null(node) || yaml::as_bool(node) || yaml::is_int(node) || yaml::is_float(node))) {
    return std::nullopt;
  }
  return node.value;
}

const yaml::Node* lookup(const yaml::Node& map, std::string_view key) {
  for (const auto& [k, v] : map.entries) {
    // Only scalar keys can match, and the first matching entry wins.
    if (k && k->type == yaml::Node::Type::Scalar && k->value == key) return v.get();
  }
  return nullptr;
}

std::string trimmed(const yaml::Node* node) {
  if (!node) return {};
  auto s = string_value(*node);
  // A value that is not text, such as plain 12 or true, gives an empty string, which callers treat
  // as missing.
  return s ? std::string(platform::trim_unicode(*s)) : std::string();
}

void collect_supporting_files(const fs::path& dir, std::vector<fs::path>& out, std::set<fs::path>& visited) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  // Canonical paths in visited stop symlink cycles, so a directory reached again through another
  // link is not walked twice.
  if (ec || !visited.insert(real).second) return;
  for (const auto& entry : sorted_entries(dir)) {
    // fs::status follows symlinks, so a link to a file counts as a file.
    const auto st = fs::status(entry, ec);
    if (ec) continue;
    if (fs::is_regular_file(st)) {
      if (entry.filename() != "SKILL.md") out.push_back(entry);
    } else if (fs::is_directory(st)) {
      // A directory with its own SKILL.md is a skill of its own.
      if (!is_file(entry / "SKILL.md")) collect_supporting_files(entry, out, visited);
    }
  }
}

void scan_skill_dir(const fs::path& skills_dir, std::set<std::string>& seen, std::vector<SkillEntry>& skills) {
  for (const auto& dir : sorted_entries(skills_dir)) {
    if (!is_dir(dir)) continue;
    const fs::path file = dir / "SKILL.md";
    auto text = read_utf8(file);
    if (!text) continue;
    auto fm = split_front_matter(*text);
    if (!fm) continue;
    auto doc = yaml::parse(fm->yaml);
    if (!doc || !*doc || (*doc)->type != yaml::Node::Type::Mapping) continue;
    std::string name = trimmed(lookup(**doc, "name"));
    // A skill without a name, or whose name an earlier directory or the working directory's skills
    // already took, is skipped.
    if (name.empty() || !seen.insert(name).second) continue;
    SkillEntry entry{std::move(name), trimmed(lookup(**doc, "description")), file, {}};
    std::set<fs::path> visited;
    collect_supporting_files(dir, entry.supporting_files, visited);
    // The recursion yields per-directory order, so the combined list is sorted once at the end.
    std::sort(entry.supporting_files.begin(), entry.supporting_files.end());
    skills.push_back(std::move(entry));
  }
}

std::vector<std::string_view> components(const fs::path& p) {
  std::vector<std::string_view> out;
  std::string_view s = p.native();
  // An absolute path keeps a leading "/" component so "/a" and "a" differ; empty and "." parts are
  // dropped, so "/r//a/./" equals "/r/a".
  if (s.starts_with('/')) out.emplace_back("/");
  while (!s.empty()) {
    const auto slash = s.find('/');
    auto part = s.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// Purely textual: symlinks and ".." are not resolved and the file system is never touched.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::optional<FrontMatter> split_front_matter(std::string_view text) {
  // Front matter must start at the first byte with "---" and a newline.
  if (!text.starts_with("---\n")) return std::nullopt;
  // Searching from offset 4 skips the opener's own newline. Example: "---\nname: x\n---\nbody"
  // gives close 11, yaml "name: x" and end 15, the newline after the closing dashes.
  const auto close = text.find("\n---", 4);
  if (close == std::string_view::npos) return std::nullopt;
  return FrontMatter{text.substr(4, close - 4), close + 4};
}

HintsSection build_hints_section(const fs::path& cwd, const std::optional<fs::path>& home) {
  auto dirs = hint_dirs(cwd);
  const bool home_listed =
      home && std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return same_path(d, *home); });
  if (home && !home_listed) dirs.insert(dirs.begin(), *home);

  HintsSection out;
  const std::string hints = join_hints(dirs);
  std::set<std::string> seen;
  // Working-directory skills are scanned first, so they win a name clash with home skills.
  scan_skill_dir(cwd / ".agents" / "skills", seen, out.skills);
  if (home) scan_skill_dir(*home / ".agents" / "skills", seen, out.skills);

  // With no hints and no skills the text stays empty, so no section is added.
  if (hints.empty() && out.skills.empty()) return out;
  out.text = "# Additional Instructions\n";
  if (!hints.empty()) out.text += "\n## Project Hints\n" + hints + "\n";
  if (!out.skills.empty()) {
    out.text += "\n## Available Skills\n";
    for (const auto& s : out.skills) out.text += "- " + s.name + ": " + s.description + "\n";
    out.text += "\nUse the `load_skill` tool to read the full content of a skill before using it.\n";
  }
  return out;
}

}  // namespace tessary_pruv_agent::hints
