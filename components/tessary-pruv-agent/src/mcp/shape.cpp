// A tools/call result's content as the model will read it: consecutive
// text-like items become one text, images stand alone, and everything fits
// the byte budgets (an over-long text keeps its head and tail around a line
// saying how much was left out).
#include <fmt/format.h>

#include "mcp/registry.hpp"

namespace tessary_pruv_agent::mcp {
namespace {

// True only for a UTF-8 continuation byte (10xxxxxx). An index at or past the end gives false, so
// a forward scan stops at s.size().
bool is_continuation(std::string_view s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}
// The longest prefix of at most `n` bytes ending on a character boundary.
std::string_view head(std::string_view s, std::size_t n) {
  // If the cut falls inside a multi-byte character, it steps back to that character's first byte.
  // For example, "aé" is 61 C3 A9; with n=2, byte 2 (A9) is a continuation, so n becomes 1 and the
  // result is "a".
  if (n >= s.size()) return s;
  while (n > 0 && is_continuation(s, n)) --n;
  return s.substr(0, n);
}
std::string cut256(std::string_view s) { return std::string(head(s, 256)); }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return types::saturating_add(a, b); }
// Clamps at zero, so a counter already past its budget leaves no room instead of wrapping to a
// huge value.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::string string_member(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text waits in pending_ and is charged against the budgets only in flush, which image and finish
// trigger. used_ counts every byte emitted; text_used_ counts text only.
class Shaper {
 public:
  Shaper(std::uint64_t total, std::uint64_t text_limit) : total_(total), text_limit_(text_limit) {}

  void text(std::string_view t) {
    if (!pending_.empty()) pending_ += '\n';
    pending_ += t;
  }
  void image(std::string data, std::string mime) {
    flush();
    // An image is charged data plus mime bytes against the total budget only, never against
    // text_limit.
    const auto need = sat_add(sat_add(used_, data.size()), mime.size());
    if (need <= total_) {
      used_ = need;
      out_.emplace_back(types::ImagePart{std::move(data), std::move(mime)});
    } else {
      // flush has just emptied pending_, so the notice starts a new pending text. Any following
      // text items join it, and it is charged at the next flush.
      pending_ = fmt::format("[image elided: {}, {} base64 bytes exceeds remaining tool-result budget]", cut256(mime),
                             data.size());
    }
  }
  std::vector<types::ToolResultContent> finish() {
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (pending_.empty()) return;
    const std::string_view s = pending_;
    // The room is the smaller of what is left in the total and text budgets.
    const std::uint64_t budget = std::min(sat_sub(total_, used_), sat_sub(text_limit_, text_used_));
    std::string output;
    if (s.size() <= budget) {
      output = pending_;
    } else if (budget > 128) {
      const std::uint64_t t = (budget - 128) / 2;
      const std::uint64_t h = budget - 128 - t;
      const auto kept_head = head(s, h);
      std::size_t tail_start = s.size() - t;
      while (is_continuation(s, tail_start)) ++tail_start;
      const auto tail = s.substr(tail_start);
      output = fmt::format("{}\n[... {} of {} bytes elided from tool result ...]\n{}", kept_head,
                           tail_start - kept_head.size(), s.size(), tail);
    } else {
      // With 128 bytes or fewer there is no room for the marker, so only a plain head is kept. A
      // budget of 0 gives an empty output, and no part is added.
      output = std::string(head(s, budget));
    }
    used_ = sat_add(used_, output.size());
    text_used_ = sat_add(text_used_, output.size());
    pending_.clear();
    if (!output.empty()) out_.emplace_back(types::TextPart{std::move(output)});
  }

  std::uint64_t total_;
  std::uint64_t text_limit_;
  std::uint64_t used_ = 0;
  std::uint64_t text_used_ = 0;
  std::string pending_;
  std::vector<types::ToolResultContent> out_;
};

}  // namespace

std::vector<types::ToolResultContent> tool_result_content(const json& items, std::uint64_t total_budget,
                                                          std::uint64_t text_limit) {
  Shaper shaper(total_budget, text_limit);
  // A non-array content yields an empty result.
  if (!items.is_array()) return shaper.finish();
  for (const auto& item : items) {
    // Non-object items and unrecognised types are dropped without any note.
    if (!item.is_object()) continue;
    const auto type = string_member(item, "type");
    if (type == "text") {
      shaper.text(string_member(item, "text"));
    } else if (type == "image") {
      shaper.image(string_member(item, "data"), string_member(item, "mimeType"));
    } else if (type == "audio") {
      // Audio is never embedded; only its mime type and data length are reported.
      shaper.text(fmt::format("[audio elided: {}, {} bytes]", cut256(string_member(item, "mimeType")),
                              string_member(item, "data").size()));
    } else if (type == "resource") {
      shaper.text("[resource elided]");
    } else if (type == "resource_link") {
      shaper.text(fmt::format("[resource: {}]", cut256(string_member(item, "uri"))));
    }
  }
  return shaper.finish();
}

}  // namespace tessary_pruv_agent::mcp
