// The `mem` group's dispatcher and its reads: owner and reader resolution,
// head lookup, listing, values and digests.
#include "tessary_pruv_cli/commands/mem.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>

#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"

namespace tessary_pruv_cli::commands::mem {

namespace engram = tessary_pruv_core::engram;
using platform::json;

namespace {

// Filter for engram events authored by the agent and tagged with the owner's key; callers add a
// "#d" tag or a limit.
json engram_filter(const nostr::PublicKey& agent, const nostr::PublicKey& owner) {
  return {{"kinds", json::array({engram::KIND_ENGRAM})},
          {"authors", json::array({agent.to_hex()})},
          {"#p", json::array({owner.to_hex()})}};
}

// The key of the other party: the conversation key is always derived from
// the client's own secret and this key.
const nostr::PublicKey& counterpart_of(const TessaryPruvClient& client, const nostr::PublicKey& agent,
                                       const nostr::PublicKey& owner) {
  // When the CLI is the agent the counterpart is the owner, otherwise the agent; an owner reading
  // with --agent X gets X.
  return client.keys().public_key() == agent ? owner : agent;
}

// Checks id, signature and envelope, and decrypts; none for any failure.
std::optional<engram::Body> open_event(const TessaryPruvClient& client, const nostr::Event& event,
                                       const nostr::PublicKey& agent, const nostr::PublicKey& owner,
                                       const nostr::PublicKey& counterpart) {
  // The signature is checked first, so decryption is attempted only on events whose id and
  // signature verify.
  if (!event.verify()) return std::nullopt;
  auto body = engram::validate_and_decrypt(event, agent, owner, client.keys().secret_key(), counterpart);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Reads errno as the caller left it; callers clear errno before writing, so 0 means the stream
// failed without an OS error.
CliError write_failure() {
  int err = errno;
  if (err == 0) return CliError::other("failed to write whole buffer");
  return CliError::other(fmt::format("{} (os error {})", std::strerror(err), err));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return nostr::to_hex(nostr::sha256(bytes)); }

std::int64_t now_secs() {
  auto now = nostr::unix_now();
  // A clock before the epoch is reported as 0.
  return now < 0 ? 0 : now;
}

CliResult<std::string> normalize_slug(std::string_view slug) {
  auto normalized = engram::normalize_slug(slug);
  if (!normalized) return fail(CliError::user(normalized.error().message()));
  return std::move(*normalized);
}

// --owner wins. Otherwise the second value of the client's auth tag names the owner, and with
// neither the result is a user error. A malformed --owner is a user error, but a malformed tag
// value is an "other" error.
CliResult<nostr::PublicKey> resolve_owner(const TessaryPruvClient& client, const std::optional<std::string>& owner) {
  if (owner) {
    auto key = nostr::PublicKey::from_hex(*owner);
    if (!key) return fail(CliError::user(fmt::format("--owner must be a 64-hex pubkey: {}", key.error().message)));
    return *key;
  }
  const auto& tag = client.auth_tag();
  // values[1] is read only when the tag has at least two values; a shorter tag counts as absent.
  if (tag && tag->values.size() >= 2) {
    auto key = nostr::PublicKey::from_hex(tag->values[1]);
    if (!key)
      return fail(CliError::other(fmt::format("auth_tag owner pubkey is not valid hex: {}", key.error().message)));
    return *key;
  }
  return fail(CliError::user(
      "owner pubkey required (set TESSARY_PRUV_AUTH_TAG with a NIP-OA attestation or pass --owner)"));
}

// Reader is built as agent, owner, counterpart. Without --agent, the CLI reads its own memories
// for the resolved owner, who is the counterpart. With --agent, the CLI reads as owner and that
// agent is the counterpart; --owner is then rejected, as is an agent equal to the CLI's own key.
CliResult<Reader> resolve_reader(const TessaryPruvClient& client, const std::optional<std::string>& owner,
                                 const std::optional<std::string>& agent) {
  const auto& me = client.keys().public_key();
  if (!agent) {
    auto resolved = resolve_owner(client, owner);
    if (!resolved) return fail(resolved.error());
    return Reader{me, *resolved, *resolved};
  }
  if (owner) return fail(CliError::user("--owner and --agent are mutually exclusive for read commands"));
  auto key = nostr::PublicKey::from_hex(*agent);
  if (!key) return fail(CliError::user(fmt::format("--agent must be a 64-hex pubkey: {}", key.error().message)));
  if (*key == me)
    return fail(CliError::user("--agent must differ from the CLI identity; omit --agent for agent-side reads"));
  return Reader{*key, me, *key};
}

// Non-object elements and objects that Event::from_json rejects are dropped silently; only invalid
// JSON or a non-array answer fails.
CliResult<std::vector<nostr::Event>> parse_events(std::string_view answer) {
  auto value = platform::parse(answer);
  if (!value) return fail(CliError::other(fmt::format("relay returned invalid JSON: {}", value.error())));
  if (!value->is_array()) return fail(CliError::other("relay response is not an array"));
  std::vector<nostr::Event> events;
  events.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_object()) continue;
    auto event = nostr::Event::from_json(platform::dump(element));
    if (event) events.push_back(std::move(*event));
  }
  return events;
}

// The d value comes from the conversation key and the slug, so the filter asks for one slug
// without naming it. Each returned event is verified and decrypted, and the newest by
// is_newer_version becomes the head. The result is nullopt when no event qualifies.
CliResult<std::optional<Head>> fetch_head(const TessaryPruvClient& client, const nostr::PublicKey& agent,
                                          const nostr::PublicKey& owner, const std::string& slug) {
  const auto& counterpart = counterpart_of(client, agent, owner);
  auto key = engram::conversation_key(client.keys().secret_key(), counterpart);
  if (!key) return fail(CliError::other(key.error().message()));
  json filter = engram_filter(agent, owner);
  filter["#d"] = json::array({engram::d_tag(*key, slug)});
  // HEAD_QUERY_LIMIT bounds how many versions are compared.
  filter["limit"] = HEAD_QUERY_LIMIT;
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  auto events = parse_events(*answer);
  if (!events) return fail(events.error());

  std::optional<Head> head;
  for (auto& event : *events) {
    auto body = open_event(client, event, agent, owner, counterpart);
    // An event of another slug (a relay that ignored the `d` filter) is no
    // version of this one.
    if (!body || body->slug() != slug) continue;
    // The first valid event becomes the head; a later one replaces it only if is_newer_version
    // ranks it above the current head.
    if (!head || is_newer_version(event, head->event)) head = Head{std::move(event), std::move(*body)};
  }
  return head;
}

CliResult<Value> fetch_value(const TessaryPruvClient& client, const nostr::PublicKey& agent,
                             const nostr::PublicKey& owner, const std::string& slug) {
  auto head = fetch_head(client, agent, owner, slug);
  if (!head) return fail(head.error());
  // No head gives not_found. A core body yields its profile text, and a memory body without a
  // value is a tombstone, also reported as not_found.
  if (!*head) return fail(CliError::not_found(fmt::format("not found: {}", slug)));
  auto& [event, body] = **head;
  if (const auto* core = std::get_if<engram::CoreBody>(&body.form)) return Value{event, core->profile};
  const auto& entry = std::get<engram::MemoryBody>(body.form);
  if (!entry.value) return fail(CliError::not_found(fmt::format("tombstoned: {}", slug)));
  return Value{event, *entry.value};
}

CliResult<void> cmd_ls(const TessaryPruvClient& client, const MemCmd::Ls& cmd, Io io) {
  auto reader = resolve_reader(client, cmd.owner, cmd.agent);
  if (!reader) return fail(reader.error());
  json filter = engram_filter(reader->agent, reader->owner);
  filter["limit"] = LIST_QUERY_LIMIT;
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  auto events = parse_events(*answer);
  if (!events) return fail(events.error());

  // Events are grouped by their raw d tag without recomputing it, and the newest valid event per d
  // is kept.
  std::map<std::string, Head> heads;  // by d value
  for (auto& event : *events) {
    const nostr::Tag* d = nullptr;
    for (const auto& tag : event.tags)
      if (tag.name() == "d") {
        d = &tag;
        break;
      }
    // Events without a d value are skipped before any decryption is tried.
    if (d == nullptr || !d->value()) continue;
    std::string d_value(*d->value());
    auto body = open_event(client, event, reader->agent, reader->owner, reader->counterpart);
    if (!body) continue;
    auto it = heads.find(d_value);
    if (it == heads.end())
      heads.emplace(std::move(d_value), Head{std::move(event), std::move(*body)});
    else if (is_newer_version(event, it->second.event))
      it->second = Head{std::move(event), std::move(*body)};
  }

  std::vector<engram::Listing> rows;
  for (const auto& [d, head] : heads) {
    const auto* entry = std::get_if<engram::MemoryBody>(&head.body.form);
    // Core bodies and tombstoned entries are left out of the listing.
    if (entry == nullptr || !entry->value) continue;
    rows.push_back({entry->slug, head.event.id_hex(), head.event.created_at});
  }
  // Rows are ordered by slug, not by d value or time.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });

  // JSON output is a comma-joined array, "[]" when empty. The text form writes its empty notice to
  // stderr, so stdout stays empty.
  if (cmd.json) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i].to_json();
    io.out << out << "]\n";
  } else if (rows.empty()) {
    io.err << "(no memories besides core)\n";
  } else {
    // Each row is slug, created_at and event id, separated by tabs.
    for (const auto& row : rows) io.out << row.slug << '\t' << row.created_at << '\t' << row.event_id << '\n';
  }
  return {};
}

namespace {

// The value a read names: the slug checked, then the reader's head of it.
CliResult<Value> read_value(const TessaryPruvClient& client, std::string_view slug_text,
                            const std::optional<std::string>& owner, const std::optional<std::string>& agent) {
  auto slug = normalize_slug(slug_text);
  if (!slug) return fail(slug.error());
  auto reader = resolve_reader(client, owner, agent);
  if (!reader) return fail(reader.error());
  return fetch_value(client, reader->agent, reader->owner, *slug);
}

}  // namespace

CliResult<void> cmd_get(const TessaryPruvClient& client, const MemCmd::Get& cmd, Io io) {
  auto value = read_value(client, cmd.slug, cmd.owner, cmd.agent);
  if (!value) return fail(value.error());
  // errno is cleared so write_failure can tell an OS error from a stream that failed for another
  // reason.
  errno = 0;
  // The value is written raw with no trailing newline, so piping it to a file reproduces the exact
  // bytes.
  io.out.write(value->text.data(), static_cast<std::streamsize>(value->text.size()));
  io.out.flush();
  if (!io.out) return fail(write_failure());
  return {};
}

CliResult<void> cmd_hash(const TessaryPruvClient& client, const MemCmd::Hash& cmd, Io io) {
  auto value = read_value(client, cmd.slug, cmd.owner, cmd.agent);
  if (!value) return fail(value.error());
  // The digest covers the exact value bytes; mem patch compares --base-hash against this same
  // digest of the current value.
  io.out << sha256_hex(value->text) << '\n';
  return {};
}

CliResult<void> dispatch(MemCmd cmd, const TessaryPruvClient& client, Io io) {
  return std::visit(
      [&](auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        // The last branch sends every alternative not named above to cmd_rm.
        if constexpr (std::is_same_v<T, MemCmd::Ls>) return cmd_ls(client, c, io);
        else if constexpr (std::is_same_v<T, MemCmd::Get>) return cmd_get(client, c, io);
        else if constexpr (std::is_same_v<T, MemCmd::Hash>) return cmd_hash(client, c, io);
        else if constexpr (std::is_same_v<T, MemCmd::Set>) return cmd_set(client, c, io);
        else if constexpr (std::is_same_v<T, MemCmd::Patch>) return cmd_patch(client, c, io);
        else return cmd_rm(client, c, io);
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::mem
