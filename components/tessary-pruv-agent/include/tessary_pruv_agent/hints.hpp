#pragma once
// Project hints and skills: the AGENTS.md notes from the working directory
// up to its repository root (and the home directory), and the skills under
// `.agents/skills`, laid out as one section of the session's system prompt.
// Everything unreadable is skipped; nothing here fails a session.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary_pruv_agent::hints {

// The whole hint text, separators included.
inline constexpr std::size_t kMaxHintBytes = 131072;

struct SkillEntry {
  std::string name;         // trimmed, never empty, unique in the session
  std::string description;  // trimmed; empty when absent or not a string
  std::filesystem::path skill_file;                     // DIR/SKILL.md as scanned
  std::vector<std::filesystem::path> supporting_files;  // as listed, sorted
};

struct HintsSection {
  std::string text;  // empty when there are neither hints nor skills
  std::vector<SkillEntry> skills;
};

// `cwd` is absolute; `home` is the home directory when there is one.
HintsSection build_hints_section(const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& home);

// The front matter of a text that opens with "---\n" and holds a closing
// "\n---" after that line: the text between the two, and the offset just
// past the closing mark. Nothing when either mark is missing.
struct FrontMatter {
  std::string_view yaml;
  std::size_t end = 0;
};
std::optional<FrontMatter> split_front_matter(std::string_view text);

// Equality of two paths by their components (a trailing separator or a "."
// component does not count).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tessary_pruv_agent::hints
