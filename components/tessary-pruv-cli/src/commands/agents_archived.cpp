// The relay's archived-identities list: found through the `self` key of its
// information document, trusted only when that key signed it, it carries
// the NIP-70 protection tag and its id and signature verify.
#include <fmt/format.h>

#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/agents.hpp"

namespace tessary_pruv_cli::commands::agents {
namespace {

using platform::json;

// Accepts both upper- and lowercase hex digits.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// Lowercases only ASCII 'A' to 'Z' and leaves every other byte unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Time-out of the information document read: the client's own setting.
CliResult<std::string> fetch_info_document(const TessaryPruvClient& client) {
  platform::http::Request request;
  request.method = "GET";
  // Requests the base URL's root with the Nostr information-document media type. The reply goes
  // through the same `handle_response` as other calls, which is also given
  // `auth_tag_in_environment`.
  request.url = client.base_url() + "/";
  request.headers = {{"Accept", "application/nostr+json"}};
  auto response = client.http().send(request);
  if (!response) return fail(CliError::network(std::move(response.error())));
  return handle_response(*response, client.auth_tag_in_environment());
}

}  // namespace

// The key is stored lowercased because `verify_archived_event` compares the author text exactly
// and the relay filter uses this form too.
CliResult<std::string> normalize_relay_self_hex(std::string_view text) {
  if (!is_hex64(text))
    return fail(CliError::other(fmt::format("relay 'self' field is not a valid 64-hex pubkey: {}", text)));
  return lower_ascii(text);
}

CliResult<std::vector<std::string>> verify_archived_event(const nostr::Event& event, std::string_view self_hex) {
  // The checks run in a fixed order (kind, author, protection tag, id, signature), and the first
  // one that fails decides the error.
  if (event.kind != KIND_ARCHIVED_IDENTITIES)
    return fail(CliError::other(fmt::format("archived-identities event has wrong kind: {}", event.kind)));
  const std::string author = event.pubkey.to_hex();
  if (author != self_hex)
    return fail(CliError::other(
        fmt::format("archived-identities event author {} does not match relay self {}", author, self_hex)));
  std::size_t protection = 0;
  for (const auto& tag : event.tags) {
    if (tag.values.empty() || tag.values[0] != "-") continue;
    // A "-" tag with extra values is an error rather than being skipped.
    if (tag.values.size() != 1)
      return fail(CliError::other("archived-identities event has a malformed NIP-70 '-' tag (expected arity 1)"));
    ++protection;
  }
  if (protection != 1)
    return fail(CliError::other(
        fmt::format("archived-identities event must have exactly one NIP-70 '-' tag, found {}", protection)));
  // Recomputes the id from the event's own fields, so any change to the tags or content after
  // signing shows up here before the signature check.
  if (nostr::compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content) != event.id)
    return fail(CliError::other("archived-identities event failed cryptographic verification: Invalid event ID"));
  if (!nostr::verify_schnorr(event.pubkey, event.id, event.sig))
    return fail(CliError::other("archived-identities event failed cryptographic verification: Invalid signature"));

  std::vector<std::string> keys;
  // Collects `p` keys in tag order, keeping their case and any duplicates. Entries whose second
  // value is not 64 hex characters are dropped silently.
  for (const auto& tag : event.tags)
    if (tag.values.size() >= 2 && tag.values[0] == "p" && is_hex64(tag.values[1])) keys.push_back(tag.values[1]);
  return keys;
}

CliResult<std::vector<std::string>> fetch_archived_snapshot(const TessaryPruvClient& client) {
  auto document = fetch_info_document(client);
  if (!document)
    return fail(CliError::other(fmt::format("failed to fetch relay info document: {}", document.error().display())));
  auto info = platform::parse(*document);
  if (!info) return fail(CliError::other(fmt::format("relay info document is not valid JSON: {}", info.error())));
  // On a non-object, `end()` is used so that `find` is never called on something that is not an
  // object.
  auto self = info->is_object() ? info->find("self") : info->end();
  if (!info->is_object() || self == info->end() || !self->is_string())
    return fail(CliError::other("relay info document missing 'self' field"));
  auto self_hex = normalize_relay_self_hex(self->get_ref<const std::string&>());
  if (!self_hex) return fail(self_hex.error());

  json filter = {{"authors", json::array({*self_hex})}, {"kinds", json::array({KIND_ARCHIVED_IDENTITIES})},
                 {"limit", 1}};
  auto answer = client.query_multi({filter});
  if (!answer)
    return fail(
        CliError::other(fmt::format("failed to query archived-identities list: {}", answer.error().display())));
  auto events = platform::parse(*answer);
  if (!events) return fail(CliError::other(fmt::format("invalid query response: {}", events.error())));
  if (!events->is_array())
    return fail(CliError::other(
        fmt::format("invalid query response: invalid type: {}, expected a JSON array", events->type_name())));
  // A relay with no list yet gives an empty list rather than an error.
  if (events->empty()) return std::vector<std::string>{};

  // The first entry is turned back into text and parsed as an `Event`, so a malformed event is
  // rejected before any checks run.
  auto event = nostr::Event::from_json(platform::dump((*events)[0]));
  if (!event)
    return fail(CliError::other(fmt::format("archived-identities event is malformed: {}", event.error().message)));
  return verify_archived_event(*event, *self_hex);
}

}  // namespace tessary_pruv_cli::commands::agents
