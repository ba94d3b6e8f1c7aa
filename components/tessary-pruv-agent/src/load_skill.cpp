// load_skill: a skill's SKILL.md without its front matter, or one of its
// supporting files, refused when its resolved location leaves the skill's
// directory.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/async/offload.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_agent/builtin.hpp"

namespace tessary_pruv_agent::builtin {
namespace {

namespace fs = std::filesystem;
namespace async = platform::async;

// Renders a string as a JSON string literal, so names appear quoted and escaped in messages.
std::string quote(std::string_view s) { return platform::dump(json(std::string(s))); }

// Example: {"a", "b"} gives ["a", "b"] with each item JSON-quoted.
std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += std::string(i ? ", " : "") + quote(items[i]);
  return out + "]";
}

// Errors are plain text: the C library's message for errno when opening fails, or a fixed message
// for a read or UTF-8 failure.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read error"));
  if (!platform::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Reads on the blocking pool; a failure of the pool itself is an error too.
async::Task<std::expected<std::string, std::string>> read_text_offloaded(fs::path path) {
  auto work = [path = std::move(path)] { return read_text(path); };
  // An exception from the offload, or from the work it runs, becomes an error string.
  try {
    co_return co_await async::offload(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// Canonicalizing requires the path to exist and resolves symlinks, which is what the containment
// check relies on.
async::Task<std::expected<fs::path, std::string>> canonical_offloaded(fs::path path) {
  auto work = [path = std::move(path)]() -> std::expected<fs::path, std::string> {
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
    return real;
  };
  try {
    co_return co_await async::offload(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// Compares whole components from the start, so /a/bc is not inside /a/b, and a path counts as
// inside itself; both paths must be in the same form, canonical for the security check.
bool inside(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

// Falls back to the file itself when it has no parent directory.
fs::path skill_base(const hints::SkillEntry& skill) {
  auto dir = skill.skill_file.parent_path();
  return dir.empty() ? skill.skill_file : dir;
}

async::Task<types::ToolResult> load_supporting_file(const hints::SkillEntry& skill, std::string rel) {
  // Backslashes become slashes so requests match the relative paths, which use "/".
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const fs::path dir = skill.skill_file.parent_path();
  if (dir.empty()) {
    co_return error_result(fmt::format("load_skill: could not determine skill directory for {}", quote(skill.name)));
  }
  const fs::path* found = nullptr;
  std::vector<std::string> available;
  // The request must equal the relative path of a collected supporting file; the first match wins,
  // and every relative path is gathered for the not-found message.
  for (const auto& file : skill.supporting_files) {
    auto r = relative_path(skill, file);
    if (!r) continue;
    if (!found && *r == rel) found = &file;
    available.push_back(std::move(*r));
  }
  if (!found) {
    if (skill.supporting_files.empty()) {
      co_return error_result(fmt::format("load_skill: skill {} has no supporting files.", quote(skill.name)));
    }
    co_return error_result(fmt::format("load_skill: file {} not found in skill {}. Available: {}", quote(rel),
                                       quote(skill.name), bracketed(available)));
  }
  std::error_code ec;
  // Both ends are canonicalized, so a symlink in the skill pointing elsewhere is resolved before
  // the containment check and then refused.
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) {
    co_return error_result(fmt::format("load_skill: could not canonicalize skill directory for {}: {}",
                                       quote(skill.name), ec.message()));
  }
  auto real_file = co_await canonical_offloaded(*found);
  if (!real_file) {
    co_return error_result(
        fmt::format("load_skill: could not resolve {}/{}: {}", quote(skill.name), rel, real_file.error()));
  }
  if (!inside(*real_file, real_dir)) {
    co_return error_result(fmt::format("load_skill: refusing to load {}/{}: resolves outside the skill directory",
                                       quote(skill.name), rel));
  }
  auto text = co_await read_text_offloaded(*real_file);
  if (!text) {
    co_return error_result(fmt::format("load_skill: could not read {}/{}: {}", quote(skill.name), rel, text.error()));
  }
  // Adds a header and footer, then cuts the whole result to kMaxResultTextBytes.
  co_return text_result(types::prefix_at_boundary(
      fmt::format("# Loaded: {}/{}\n\n{}\n\n---\nFile loaded into context.", skill.name, rel, *text),
      kMaxResultTextBytes));
}

}  // namespace

// Skips as many of the file's components as the base has non-empty ones, then joins the rest with
// "/". Example: base /s/x and file /s/x/docs/a.md give "docs/a.md"; a file outside the base gives
// nullopt.
std::optional<std::string> relative_path(const hints::SkillEntry& skill, const fs::path& file) {
  const fs::path base = skill_base(skill);
  if (!inside(file, base)) return std::nullopt;
  std::string out;
  auto f = file.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (!b->empty()) ++f;
  }
  for (; f != file.end(); ++f) {
    if (f->empty()) continue;
    if (!out.empty()) out += '/';
    out += f->native();
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

async::Task<types::ToolResult> call_load_skill(json arguments, std::vector<hints::SkillEntry> skills) {
  const json* name = arguments.is_object() && arguments.contains("name") ? &arguments["name"] : nullptr;
  if (!name || !name->is_string()) co_return error_result("load_skill: missing required argument \"name\"");
  const std::string& full = name->get_ref<const std::string&>();
  // Only the first slash splits: "x/docs/a.md" means skill x and file "docs/a.md"; without a slash
  // the whole string is the skill name.
  const auto slash = full.find('/');
  const std::string skill_name = full.substr(0, slash);

  const hints::SkillEntry* skill = nullptr;
  for (const auto& s : skills) {
    // The first skill with a matching name is used.
    if (s.name == skill_name) {
      skill = &s;
      break;
    }
  }
  if (!skill) {
    std::vector<std::string> names;
    for (const auto& s : skills) names.push_back(s.name);
    co_return error_result(
        fmt::format("load_skill: skill {} not found. Available: {}", quote(skill_name), bracketed(names)));
  }
  if (slash != std::string::npos) co_return co_await load_supporting_file(*skill, full.substr(slash + 1));

  auto text = co_await read_text_offloaded(skill->skill_file);
  if (!text) {
    co_return error_result(
        fmt::format("load_skill: could not read {}: {}", quote(skill->skill_file.native()), text.error()));
  }
  std::string body = *text;
  // A file without front matter is returned whole.
  if (auto fm = hints::split_front_matter(body)) {
    std::size_t start = fm->end;
    // fm->end points just after the closing dashes; one newline there is dropped too, so
    // "---\nname: x\n---\nbody" leaves "body".
    if (start < body.size() && body[start] == '\n') ++start;
    body.erase(0, start);
  }
  // Lists each supporting file with the exact call that loads it.
  if (!skill->supporting_files.empty()) {
    body += "\n\n## Supporting Files\n\n";
    for (const auto& file : skill->supporting_files) {
      if (auto rel = relative_path(*skill, file)) {
        body += fmt::format("- {} (load_skill(name: \"{}/{}\"))\n", *rel, skill->name, *rel);
      }
    }
  }
  // The body, with its file list, is cut to kMaxResultTextBytes.
  co_return text_result(types::prefix_at_boundary(body, kMaxResultTextBytes));
}

}  // namespace tessary_pruv_agent::builtin
