#include "tessary_pruv_dev_mcp/todo.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace tessary_pruv_dev_mcp {
namespace {

// Decodes one code point of valid UTF-8 (the JSON reader guarantees it).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone. Continuation bytes past the end of s are not read,
  // but i still advances by the full length.
  int len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_unicode_space(char32_t c) {
  // The code points this code counts as white space, including ASCII tab through carriage return.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_invalid_char(char32_t c) {
  // Rejects C0 and C1 controls (tab and newline included), DEL, white space outside ASCII, the
  // zero-width, direction and other format ranges listed, and the byte order mark.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c > 0x7F && is_unicode_space(c)) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF;
}

// Leading and trailing Unicode white space removed.
std::string trim(std::string_view s) {
  // begin marks the start of the first non-space code point and end the end of the last one. Text
  // that is all spaces leaves begin >= end and gives an empty string.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_unicode_space(next_code_point(s, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin >= end ? std::string() : std::string(s.substr(begin, end - begin));
}

// Counts code points, not bytes.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

bool has_invalid_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (is_invalid_char(next_code_point(s, i))) return true;
  return false;
}

std::optional<std::string> check(const std::vector<TodoItem>& items) {
  if (items.size() > kTodoMaxItems) return fmt::format("too many items (max {})", kTodoMaxItems);
  std::vector<std::string> trimmed;
  for (std::size_t n = 0; n < items.size(); ++n) {
    auto t = trim(items[n].text);
    if (t.empty()) return fmt::format("item {}: text is empty", n + 1);
    // Length is measured on the trimmed text but invalid characters on the original, so a trailing
    // newline is refused even though trimming would remove it.
    if (char_count(t) > kTodoMaxChars) return fmt::format("item {}: text exceeds {} characters", n + 1, kTodoMaxChars);
    if (has_invalid_char(items[n].text)) return fmt::format("item {}: text contains invalid characters", n + 1);
    trimmed.push_back(std::move(t));
  }
  // Duplicates are compared after trimming, so " a" and "a" clash. Items are numbered from 1, and
  // the later item is named first.
  for (std::size_t i = 0; i < trimmed.size(); ++i)
    for (std::size_t j = i + 1; j < trimmed.size(); ++j)
      if (trimmed[i] == trimmed[j]) return fmt::format("item {}: duplicate text (matches item {})", j + 1, i + 1);
  return std::nullopt;
}

}  // namespace

// Only the first item not yet done gets the next marker: in [x], [ ], [ ] it is item 2.
std::string render_items(const std::vector<TodoItem>& items) {
  if (items.empty()) return "(todo list is empty)";
  std::string out;
  bool marked_next = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += fmt::format("{} {}. {}", items[i].done ? "[x]" : "[ ]", i + 1, items[i].text);
    if (!items[i].done && !marked_next) {
      out += "  \u2190 next";
      marked_next = true;
    }
    out += '\n';
  }
  return out;
}

std::expected<std::string, std::string> TodoState::handle_todo(const TodoParams& params) {
  if (!params.todos) {
    std::lock_guard lock(mutex_);
    return render_items(items_);
  }
  if (auto refusal = check(*params.todos)) return std::unexpected(*refusal);
  std::vector<TodoItem> next = *params.todos;
  for (auto& item : next) item.text = trim(item.text);

  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    // An open old item whose exact text is missing from the new list is reported as dropped; done
    // items can disappear without a warning.
    for (const auto& old : items_) {
      bool kept = std::any_of(next.begin(), next.end(), [&](const TodoItem& n) { return n.text == old.text; });
      if (!old.done && !kept) dropped.push_back(old.text);
    }
    items_ = next;
  }
  // Rendered from the local copy, after the lock has been released.
  std::string out = render_items(next);
  if (!dropped.empty()) {
    const bool one = dropped.size() == 1;
    out += fmt::format("\n\u26a0\ufe0f {} open item{} {} removed from the list:\n", dropped.size(), one ? "" : "s",
                       one ? "was" : "were");
    for (const auto& text : dropped) out += fmt::format("  - \"{}\"\n", text);
    out += "If accidental, re-add them. If they are complete, prefer marking items done before removing.";
  }
  return out;
}

// Returns empty when the list is empty or every item is done, which means no objection.
std::string TodoState::stop_objection() const {
  std::lock_guard lock(mutex_);
  bool open = std::any_of(items_.begin(), items_.end(), [](const TodoItem& i) { return !i.done; });
  if (!open) return {};
  return "You have open todo items. Keep working.\n\n" + render_items(items_);
}

// An empty list gives empty text, so nothing is added after compaction.
std::string TodoState::post_compact() const {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return {};
  return "# Todo List\n" + render_items(items_);
}

}  // namespace tessary_pruv_dev_mcp
