/*
 * Converts events and tag lists between the model and nlohmann JSON, and reads event text
 * strictly. Event::from_json screens the text for size and NUL bytes, then parses it with a
 * callback that limits depth and refuses duplicate member names. It hands the tree to
 * event_from_json, which checks each member's presence, type, range and hex width in a fixed order
 * and stops at the first failure. Neither reader checks the id or the signature.
 */
#include "nostr/event_json.hpp"

#include <unordered_set>

#include "nostr/hex.hpp"

namespace nostr {
namespace {

// An event is a flat object; a relay message carrying one is never this deep
// or this large.
constexpr std::size_t kMaxEventJsonBytes = 8 * 1024 * 1024;
constexpr int kMaxEventJsonDepth = 32;

// Thrown from the parse callback to leave the parser early; Event::from_json catches it and turns
// it into an InvalidJson error.
struct StrictParseError {
  std::string message;
};

// Uppercase digits are refused, so an id, key or signature has one accepted spelling; an empty
// text passes, and the caller checks the length.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorCode::InvalidEvent, std::move(message));
}

Result<void> read_lower_hex(const nlohmann::json& obj, const char* name,
                            std::span<std::uint8_t> out) {
  auto it = obj.find(name);
  if (it == obj.end()) return invalid(std::string("missing member \"") + name + "\"");
  if (!it->is_string()) return invalid(std::string("member \"") + name + "\" must be a string");
  const auto& text = it->get_ref<const std::string&>();
  // Example: an id needs 32 * 2 = 64 digits, so 63 digits or a single 'A' fails here, before any
  // decoding.
  if (text.size() != out.size() * 2 || !is_lower_hex(text))
    return invalid(std::string("member \"") + name + "\" must be " +
                   std::to_string(out.size() * 2) + " lowercase hex digits");
  return from_hex_into(text, out);
}

}  // namespace

nlohmann::json tags_to_json(const std::vector<Tag>& tags) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& tag : tags) out.push_back(tag.values);
  return out;
}

Result<std::vector<Tag>> tags_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return invalid("tags must be an array");
  std::vector<Tag> tags;
  tags.reserve(value.size());
  for (const auto& item : value) {
    // A non-array tag or a non-string value ends the whole read with an error rather than skipping
    // that tag.
    if (!item.is_array()) return invalid("each tag must be an array");
    std::vector<std::string> values;
    values.reserve(item.size());
    for (const auto& v : item) {
      if (!v.is_string()) return invalid("tag values must be strings");
      values.push_back(v.get<std::string>());
    }
    tags.emplace_back(std::move(values));
  }
  return tags;
}

nlohmann::ordered_json event_to_json(const Event& event) {
  nlohmann::ordered_json out;
  out["id"] = event.id_hex();
  out["pubkey"] = event.pubkey.to_hex();
  out["created_at"] = event.created_at;
  out["kind"] = event.kind;
  nlohmann::ordered_json tags = nlohmann::ordered_json::array();
  for (const auto& tag : event.tags) tags.push_back(tag.values);
  out["tags"] = std::move(tags);
  out["content"] = event.content;
  out["sig"] = to_hex(event.sig);
  return out;
}

Result<Event> event_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return invalid("event must be a JSON object");
  Event event;
  if (auto r = read_lower_hex(value, "id", event.id); !r) return std::unexpected(r.error());

  std::array<std::uint8_t, 32> pub{};
  if (auto r = read_lower_hex(value, "pubkey", pub); !r) return std::unexpected(r.error());
  auto key = PublicKey::from_bytes(pub);
  // The hex may be well formed and still not be the x coordinate of a curve point; from_bytes
  // rejects that case.
  if (!key) return invalid("member \"pubkey\" is not a valid public key");
  event.pubkey = *key;

  auto created = value.find("created_at");
  if (created == value.end()) return invalid("missing member \"created_at\"");
  // The unsigned test comes first, so a negative integer reaches the signed branch and gets its
  // own message; a float such as 1.0 falls through to "must be an integer".
  if (created->is_number_unsigned()) {
    auto v = created->get<std::uint64_t>();
    // An unsigned value above INT64_MAX would turn negative in the cast, so it is refused.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return invalid("created_at is out of range");
    event.created_at = static_cast<std::int64_t>(v);
  } else if (created->is_number_integer()) {
    return invalid("created_at must not be negative");
  } else {
    return invalid("created_at must be an integer");
  }

  auto kind = value.find("kind");
  if (kind == value.end()) return invalid("missing member \"kind\"");
  if (!kind->is_number_integer()) return invalid("kind must be an integer");
  // Negative kinds fail is_number_unsigned; 65536 passes the type tests but does not fit in
  // uint16_t and fails here.
  if (!kind->is_number_unsigned() || kind->get<std::uint64_t>() > 65535)
    return invalid("kind must be between 0 and 65535");
  event.kind = static_cast<std::uint16_t>(kind->get<std::uint64_t>());

  auto tags = value.find("tags");
  if (tags == value.end()) return invalid("missing member \"tags\"");
  auto parsed_tags = tags_from_json(*tags);
  if (!parsed_tags) return std::unexpected(parsed_tags.error());
  event.tags = std::move(*parsed_tags);

  auto content = value.find("content");
  if (content == value.end()) return invalid("missing member \"content\"");
  if (!content->is_string()) return invalid("content must be a string");
  event.content = content->get<std::string>();

  if (auto r = read_lower_hex(value, "sig", event.sig); !r) return std::unexpected(r.error());
  return event;
}

Result<Event> Event::from_json(std::string_view text) {
  // The size limit is applied before any parsing work is done.
  if (text.size() > kMaxEventJsonBytes) return fail(ErrorCode::InvalidJson, "event JSON is too large");
  // The JSON lexer ends its input at a NUL byte: bytes hidden behind one
  // would travel with an event that still verifies.
  if (text.find('\0') != std::string_view::npos)
    return fail(ErrorCode::InvalidJson, "NUL byte in event JSON");
  // Duplicate member names are refused: two readers must never see two
  // different events in one text.
  std::vector<std::unordered_set<std::string>> seen;
  // The callback keeps one set of member names per open object, pushed at its start and popped at
  // its end, so the same name in sibling or nested objects is still allowed.
  auto callback = [&seen](int depth, nlohmann::json::parse_event_t event,
                          nlohmann::json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    // Depth is checked on every parse event, so an array nested too deeply aborts as well as an
    // object.
    if (depth > kMaxEventJsonDepth) throw StrictParseError{"event JSON is nested too deeply"};
    switch (event) {
      case E::object_start: seen.emplace_back(); break;
      case E::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case E::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
          throw StrictParseError{"duplicate key: \"" + parsed.get<std::string>() + "\""};
        break;
      default: break;
    }
    return true;
  };
  nlohmann::json value;
  try {
    // Exceptions are allowed and comments are not ignored, so a syntax error or a comment throws a
    // nlohmann exception that is caught below.
    value = nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const StrictParseError& e) {
    return fail(ErrorCode::InvalidJson, e.message);
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorCode::InvalidJson, e.what());
  }
  return event_from_json(value);
}

}  // namespace nostr
