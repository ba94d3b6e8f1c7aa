// Pure helpers of the message commands: how event lists are printed, where a
// thread starts, who is in a channel and whose profile carries a name. They
// read JSON as the relay sends it and skip whatever does not fit.
#include <algorithm>

#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/messages.hpp"

namespace tessary_pruv_cli::commands::messages {

using platform::json;

namespace {

// Only the bytes A to Z are changed; every other byte passes through as is, so names with
// non-ASCII letters compare case-sensitively.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Requires exactly 64 characters and accepts hex digits in either case, so a mixed-case key still
// passes.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A missing member and a member that is not a string both give an empty string, so a numeric
// "name" counts the same as no name.
std::string string_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// For Json the relay text is returned unparsed and unchanged. For any other format, each array
// element becomes an object with exactly content, created_at and id, and any absent member is
// null. Input that does not parse, or is not an array, prints as "[]". Example:
// [{"id":"a","kind":9}] becomes [{"content":null,"created_at":null,"id":"a"}]. Any exception
// thrown by the dump step gives an empty string.
std::string format_events(std::string_view events_json, OutputFormat format) {
  if (format == OutputFormat::Json) return std::string(events_json);
  json out = json::array();
  auto events = platform::parse(events_json);
  if (events && events->is_array())
    for (const auto& e : *events) {
      json row = json::object();  // members come out sorted: content, created_at, id
      for (const char* key : {"content", "created_at", "id"}) {
        // find is only asked of objects, so a non-array element yields a row with all three
        // members null.
        auto it = e.is_object() ? e.find(key) : e.end();
        row[key] = e.is_object() && it != e.end() ? *it : json(nullptr);
      }
      out.push_back(std::move(row));
    }
  try {
    return platform::dump(out);
  } catch (...) {
    return {};
  }
}

// Only "e" tags that have a 64-hex id and a string marker are read. A root marker wins over any
// reply marker. A reply marker is used only when no root is found. When several tags carry the
// same marker, the last one wins. Example: [["e",A,"","reply"],["e",B,"","root"]] gives B.
std::optional<std::string> find_root_from_tags(const json& tags) {
  if (!tags.is_array()) return std::nullopt;
  std::optional<std::string> root, reply;
  for (const auto& t : tags) {
    // The marker sits at index 3, so three-element "e" tags without a marker are ignored.
    if (!t.is_array() || t.size() < 4) continue;
    if (!t[0].is_string() || t[0].get_ref<const std::string&>() != "e") continue;
    if (!t[1].is_string() || !is_hex64(t[1].get_ref<const std::string&>())) continue;
    if (!t[3].is_string()) continue;
    const auto& marker = t[3].get_ref<const std::string&>();
    if (marker == "root") root = t[1].get<std::string>();
    else if (marker == "reply") reply = t[1].get<std::string>();
  }
  return root ? root : reply;
}

// Gathers "p" tags in tag order and keeps duplicates. Each key is the to_hex form of the parsed
// key. A string that is 64 hex characters but is rejected by from_hex is dropped.
std::vector<std::string> parse_member_pubkeys(const json& event) {
  std::vector<std::string> keys;
  if (!event.is_object()) return keys;
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return keys;
  for (const auto& t : *tags) {
    if (!t.is_array() || t.size() < 2) continue;
    if (!t[0].is_string() || t[0].get_ref<const std::string&>() != "p" || !t[1].is_string()) continue;
    const auto& text = t[1].get_ref<const std::string&>();
    if (!is_hex64(text)) continue;  // hex form only, never an npub
    if (auto key = nostr::PublicKey::from_hex(text)) keys.push_back(key->to_hex());
  }
  return keys;
}

// A profile matches when its display_name or its name equals the wanted name under ASCII case
// folding. Its label is the display_name, or the name when display_name is empty. Example: wanted
// "alice", display_name "Bob", name "ALICE" matches with the label "Bob".
std::vector<std::pair<std::string, std::string>> match_profiles_by_name(const std::vector<json>& profiles,
                                                                        std::string_view name) {
  const std::string wanted = ascii_lower(name);
  std::vector<std::pair<std::string, std::string>> matches;
  for (const auto& event : profiles) {
    if (!event.is_object()) continue;
    auto pubkey = event.find("pubkey");
    auto content = event.find("content");
    if (pubkey == event.end() || !pubkey->is_string() || content == event.end() || !content->is_string())
      continue;
    // The profile is JSON text inside the event's content. Text that does not parse skips the
    // event. A parsed value that is not an object leaves both names empty, so it matches only an
    // empty wanted name.
    auto profile = platform::parse(content->get_ref<const std::string&>());
    if (!profile) continue;
    std::string display, plain;
    if (profile->is_object()) {
      display = string_member(*profile, "display_name");
      plain = string_member(*profile, "name");
    }
    if (ascii_lower(display) != wanted && ascii_lower(plain) != wanted) continue;
    matches.emplace_back(pubkey->get<std::string>(), display.empty() ? plain : display);
  }
  // Pairs are sorted by pubkey, then by label, and exact duplicates are removed. One pubkey with
  // two different labels, for example from two profile versions, stays as two entries.
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  return matches;
}

}  // namespace tessary_pruv_cli::commands::messages
