/*
 * Finds who a piece of text mentions: nostr:npub1 URIs are decoded to 32-byte keys in hex, and
 * @names are matched against a list of known names or read as a run of name characters.
 * strip_code_regions is a separate pass that blanks out fenced blocks and inline code spans. Text
 * is only free of code when it goes through that pass before extraction. Each extractor returns
 * results in first-seen order, with duplicates dropped through a std::set. merge_mentions appends
 * one list onto another up to a cap, skipping entries already present.
 */
#include "tessary_pruv_sdk/mentions.hpp"

#include <algorithm>
#include <set>

#include "nostr/hex.hpp"
#include "nostr/nip19.hpp"

namespace tessary_pruv_sdk::mentions {

namespace {

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// UTF-8 continuation bytes have top bits 10, e.g. 0xA9 & 0xC0 == 0x80.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// True at the start, at or past the end, or at a byte that does not continue a multibyte sequence,
// so a fixed-length slice never splits a code point.
bool is_boundary(std::string_view text, std::size_t pos) {
  return pos == 0 || pos >= text.size() || !is_continuation(text[pos]);
}

// Lowers ASCII letters only; bytes of 0x80 and above pass through unchanged, so UTF-8 text stays
// intact.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// True when only ASCII white space lies between the start of pos's line and pos.
bool only_ws_before_on_line(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  // Walks backward from pos; reaching the start of the text counts as reaching a line start.
  while (i > 0) {
    char c = text[i - 1];
    if (c == '\n') return true;
    if (!is_ascii_ws(c)) return false;
    --i;
  }
  return true;
}

}  // namespace

// Replaces each fenced block and each single-line inline span with one space, so words on either
// side stay apart; e.g. "a `x` b" becomes "a   b". A backtick with no partner on the same line is
// kept.
std::string strip_code_regions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '`') {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // A fence opens only when ``` is the first non-whitespace on its line; a mid-line ``` is read
    // as an inline span instead.
    if (text.substr(i).starts_with("```") && only_ws_before_on_line(text, i)) {
      // Fenced block: the opening line, then up to the line of a closing fence.
      std::size_t end = text.size();
      // With no newline after the opening fence, or no closing fence later, end stays at
      // text.size() and the rest of the text is dropped.
      std::size_t nl = text.find('\n', i + 3);
      if (nl != std::string_view::npos) {
        std::size_t search = nl + 1;
        for (;;) {
          std::size_t fence = text.find("```", search);
          if (fence == std::string_view::npos) break;
          // A closing fence must also start its line; a ``` inside a line is skipped by moving the
          // search 3 bytes past it.
          if (only_ws_before_on_line(text, fence)) {
            std::size_t close_nl = text.find('\n', fence + 3);
            // The whole closing line, including its newline, is dropped along with the block.
            end = close_nl == std::string_view::npos ? text.size() : close_nl + 1;
            break;
          }
          search = fence + 3;
        }
      }
      out.push_back(' ');
      i = end;
      continue;
    }
    // An inline span runs to the next backtick, so a doubled `` becomes one space. If the span
    // would cross a newline, the opening backtick is kept and scanning resumes at the next byte.
    std::size_t close = text.find('`', i + 1);
    if (close != std::string_view::npos && text.substr(i + 1, close - i - 1).find('\n') == std::string_view::npos) {
      out.push_back(' ');
      i = close + 1;
      continue;
    }
    out.push_back('`');
    ++i;
  }
  return out;
}

std::vector<std::string> extract_nostr_uris(std::string_view text) {
  static constexpr std::string_view kPrefix = "nostr:npub1";
  // 63 bytes is "npub" plus "1" plus 52 data characters (32 bytes is 256 bits, rounded up to 52
  // five-bit groups) plus a 6-character checksum.
  static constexpr std::size_t kBech32Len = 63;
  std::vector<std::string> result;
  std::set<std::string, std::less<>> seen;
  std::size_t pos = 0;
  while ((pos = text.find(kPrefix, pos)) != std::string_view::npos) {
    // start points at "npub1", so the 63-byte body includes the human-readable part the decoder
    // checks.
    std::size_t start = pos + 6;  // after "nostr:"
    // Advance past the prefix before any continue, so a rejected match cannot loop forever.
    pos += kPrefix.size();
    if (start + kBech32Len > text.size()) continue;
    if (!is_boundary(text, start) || !is_boundary(text, start + kBech32Len)) continue;
    std::string_view body = text.substr(start, kBech32Len);
    // The '1' separator is a digit, so a well-formed body passes this filter.
    bool alnum = std::all_of(body.begin(), body.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!alnum) continue;
    // Lowered so that upper-case and lower-case forms decode to the same key.
    auto decoded = nostr::nip19::bech32_decode(lower_ascii(body));
    if (!decoded || decoded->hrp != "npub" || decoded->data.size() != 32) continue;
    std::string hex = nostr::to_hex(decoded->data);
    // Deduplicated by decoded key, so the same key written in two cases appears once.
    if (seen.insert(hex).second) result.push_back(std::move(hex));
  }
  return result;
}

std::vector<std::string> extract_at_mentions_with_known(std::string_view text,
                                                        const std::vector<std::string>& known_names) {
  std::vector<std::string> result;
  if (text.empty() || text.find('@') == std::string_view::npos) return result;
  std::vector<std::string> known = known_names;
  // Longest names first, so "@ann lee" matches a known "ann lee" before "ann". The sort is stable,
  // so names of equal length keep the caller's order.
  std::stable_sort(known.begin(), known.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::set<std::string, std::less<>> seen;
  auto ends_name = [](char c) {
    return is_ascii_ws(c) || c == '!' || c == ')' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?' ||
           c == ']' || c == '}';
  };
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at > 0 && !is_ascii_ws(text[at - 1])) continue;
    if (at + 1 >= text.size()) continue;
    std::string_view rest = text.substr(at + 1);
    std::string mention;
    for (const auto& name : known) {
      if (name.empty() || rest.size() < name.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(rest[k]) == lower(name[k]);
      if (!same) continue;
      // The known name must end at the end of the text or at a terminator, so "@annie" does not
      // match a known "ann" and falls through to the scan below.
      if (rest.size() == name.size() || ends_name(rest[name.size()])) {
        mention = lower_ascii(name);
        break;
      }
    }
    if (mention.empty()) {
      // Fallback: takes the longest run of letters, digits, '-', '.' and '_'. For example
      // "@Bob.Smith!" yields "bob.smith", and "@bob." yields "bob." with the dot.
      std::size_t n = 0;
      while (n < rest.size()) {
        char c = rest[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) break;
        ++n;
      }
      // A lone '@', or an '@' followed by another character, yields nothing.
      if (n == 0) continue;
      mention = lower_ascii(rest.substr(0, n));
    }
    if (seen.insert(mention).second) result.push_back(std::move(mention));
  }
  return result;
}

void merge_mentions(std::vector<std::string>& list, const std::vector<std::string>& further, std::size_t cap) {
  // Spare room is cap minus the current size, and zero if the list is already at or over the cap.
  // For example, with 3 entries, a cap of 5 and 4 new entries, 2 are appended. Because the list
  // grows as it goes, repeats within further are skipped too.
  std::size_t budget = list.size() >= cap ? 0 : cap - list.size();
  for (const auto& entry : further) {
    if (budget == 0) break;
    if (std::find(list.begin(), list.end(), entry) != list.end()) continue;
    list.push_back(entry);
    --budget;
  }
}

}  // namespace tessary_pruv_sdk::mentions
