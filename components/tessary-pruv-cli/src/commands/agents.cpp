// The `agents` group's dispatcher: agent drafts sent to the owner, identity
// archive and unarchive requests, and the archived-identities list.
#include "tessary_pruv_cli/commands/agents.hpp"

#include <fmt/format.h>

#include <istream>
#include <ostream>

#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/agents_drafts.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli::commands::agents {
namespace {

using platform::json;
using tessary_pruv_sdk::builders::OwnerAttestationParts;

// Longest draft text read from standard input. A system prompt holds at most
// 20000 characters (80000 bytes); the bound leaves room for white space
// around it while keeping a runaway pipe from filling memory.
constexpr std::size_t MAX_DRAFT_STDIN_BYTES = 1024 * 1024;

// True only for exactly `width` characters that `nostr::is_hex` accepts.
bool is_hex_of(std::string_view text, std::size_t width) { return text.size() == width && nostr::is_hex(text); }

// Compares after ASCII lowercasing, so hex keys match whatever their case.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return nostr::ascii_lower(a) == nostr::ascii_lower(b);
}

// "-" means read the prompt from standard input; any other value is the prompt text itself.
// Reaching end of input before the buffer fills is not an error; only `bad()` is.
CliResult<std::string> read_prompt(std::string_view value, std::istream& in) {
  if (value != "-") return std::string(value);
  // The buffer is one byte longer than the limit, so over-long input is detected without reading
  // all of it. For example, exactly 1048576 bytes pass, and 1048577 bytes fail.
  std::string text(MAX_DRAFT_STDIN_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return fail(CliError::other("failed to read stdin: read error"));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_DRAFT_STDIN_BYTES)
    return fail(CliError::other(fmt::format("failed to read stdin: input exceeds {} bytes", MAX_DRAFT_STDIN_BYTES)));
  if (!validate::is_valid_utf8(text))
    return fail(CliError::other("failed to read stdin: stream did not contain valid UTF-8"));
  return text;
}

// The owner named by the client's attestation; drafts go to nobody else.
CliResult<nostr::PublicKey> require_owner(const TessaryPruvClient& client) {
  const auto& tag = client.auth_tag();
  // The owner comes from the attestation's second value. A missing or too-short tag is an auth
  // error naming the environment variable.
  if (!tag || tag->values.size() < 2)
    return fail(CliError::auth("agent draft requests require TESSARY_PRUV_AUTH_TAG"));
  auto owner = nostr::PublicKey::parse(tag->values[1]);
  if (!owner) return fail(CliError::auth(fmt::format("invalid owner attestation: {}", owner.error().message)));
  return *owner;
}

// Publishes the draft as an ephemeral event and prints one JSON line. An object reply is extended
// with `request_id`, `action`, `saved: false` and the sent message; any other JSON reply is
// printed unchanged.
CliResult<void> publish_draft(const TessaryPruvClient& client, const agent_management::DraftBuild& draft, Io io) {
  auto answer = client.publish_ephemeral_event(draft.event);
  if (!answer) return fail(answer.error());
  auto value = platform::parse(*answer);
  if (!value) return fail(CliError::other(fmt::format("invalid relay response: {}", value.error())));
  if (value->is_object()) {
    (*value)["request_id"] = draft.request_id;
    (*value)["action"] = draft.action;
    (*value)["saved"] = false;
    (*value)["message"] = agent_management::DRAFT_SENT_MESSAGE;
  }
  io.out << platform::dump(*value) << '\n';
  return {};
}

CliResult<void> cmd_draft_create(const TessaryPruvClient& client, const AgentsCmd::DraftCreate& cmd, Io io) {
  auto owner = require_owner(client);
  if (!owner) return fail(owner.error());
  auto prompt = read_prompt(cmd.system_prompt, io.in);
  if (!prompt) return fail(prompt.error());
  auto draft = agent_management::build_create(client.keys(), *owner, cmd.channel, cmd.display_name, *prompt);
  if (!draft) return fail(draft.error());
  return publish_draft(client, *draft, io);
}

CliResult<void> cmd_draft_update(const TessaryPruvClient& client, const AgentsCmd::DraftUpdate& cmd, Io io) {
  auto owner = require_owner(client);
  if (!owner) return fail(owner.error());
  // The two `nullopt` slots start empty. The prompt is read, possibly from standard input, only
  // when `--system-prompt` was given, and `respond_to` is converted only when present.
  agent_management::UpdateFields fields{cmd.display_name, std::nullopt, cmd.runtime, cmd.provider, cmd.model,
                                        std::nullopt};
  if (cmd.system_prompt) {
    auto prompt = read_prompt(*cmd.system_prompt, io.in);
    if (!prompt) return fail(prompt.error());
    fields.system_prompt = std::move(*prompt);
  }
  if (cmd.respond_to) fields.respond_to = to_wire(*cmd.respond_to);
  auto draft = agent_management::build_update(client.keys(), *owner, cmd.channel, cmd.agent_name, fields);
  if (!draft) return fail(draft.error());
  return publish_draft(client, *draft, io);
}

// Archive and unarchive share every step; only unarchive lacks the
// rotation pointer.
CliResult<void> submit_archive_request(const TessaryPruvClient& client, bool archive, const std::string& target,
                                       const std::optional<std::string>& reason,
                                       const std::optional<std::string>& replaced_by, const std::string& content,
                                       Io io) {
  // The target key must be 64 hex characters before any lookup or signing happens.
  auto checked = validate::validate_hex64(target);
  if (!checked) return fail(checked.error());
  const std::string signer = client.keys().public_key().to_hex();
  // Yields no attestation when the signer is archiving itself. Otherwise the attestation comes
  // from the target's own kind 0 event.
  auto auth = resolve_auth(client, target, signer);
  if (!auth) return fail(auth.error());
  // Only the archive builder takes `replaced_by`; unarchive requests are built without it.
  auto built = archive ? tessary_pruv_sdk::builders::build_archive_identity_request(target, content, reason,
                                                                                    replaced_by, *auth)
                       : tessary_pruv_sdk::builders::build_unarchive_identity_request(target, content, reason, *auth);
  if (!built)
    return fail(CliError::user(
        fmt::format("invalid {} request: {}", archive ? "archive" : "unarchive", built.error().message())));
  // Signed as built: the only attestation the request may carry is the
  // target's, naming this signer as the target's owner.
  auto event = client.sign_event_unchecked(*built);
  if (!event) return fail(event.error());
  // The command reports success only after `submit_event` succeeds, and then prints the action,
  // the event id and the target as one JSON line.
  auto submitted = client.submit_event(*event);
  if (!submitted) return fail(submitted.error());
  json out = {{"action", archive ? "archive" : "unarchive"}, {"event_id", event->id_hex()}, {"ok", true},
              {"target", target}};
  io.out << platform::dump(out) << '\n';
  return {};
}

CliResult<void> cmd_archived(const TessaryPruvClient& client, Io io) {
  auto keys = fetch_archived_snapshot(client);
  if (!keys) return fail(keys.error());
  json out = {{"archived", *keys}};
  io.out << platform::dump(out) << '\n';
  return {};
}

}  // namespace

// Exactly one tag must start with the string "auth"; tags that are not arrays or do not start with
// a string are skipped. That tag needs four string values: a 64-hex owner equal to `owner_hex`
// ignoring case, an unchecked third value, and a 128-hex signature. Any mismatch gives `nullopt`
// rather than an error, and two `auth` tags give `nullopt` even when one of them matches.
std::optional<OwnerAttestationParts> extract_owner_auth_tag(const nlohmann::json& tags, std::string_view owner_hex) {
  if (!tags.is_array()) return std::nullopt;
  const json* found = nullptr;
  std::size_t count = 0;
  for (const auto& tag : tags) {
    if (!tag.is_array() || tag.empty() || !tag[0].is_string() || tag[0].get_ref<const std::string&>() != "auth")
      continue;
    found = &tag;
    ++count;
  }
  if (count != 1) return std::nullopt;
  const json& tag = *found;
  if (tag.size() != 4) return std::nullopt;
  for (const auto& v : tag)
    if (!v.is_string()) return std::nullopt;
  const auto& owner = tag[1].get_ref<const std::string&>();
  const auto& signature = tag[3].get_ref<const std::string&>();
  if (!is_hex_of(owner, 64) || !equal_ignoring_case(owner, owner_hex) || !is_hex_of(signature, 128))
    return std::nullopt;
  return OwnerAttestationParts{tag[0].get<std::string>(), owner, tag[2].get<std::string>(), signature};
}

CliResult<std::optional<OwnerAttestationParts>> resolve_auth(const TessaryPruvClient& client,
                                                             std::string_view target_hex,
                                                             std::string_view signer_hex) {
  using Found = std::optional<OwnerAttestationParts>;
  // Acting on your own key needs no attestation, and the case of the hex does not matter.
  if (equal_ignoring_case(target_hex, signer_hex)) return Found{};
  // Relays match authors by exact text: ask in the canonical lower case.
  json filter = {{"authors", json::array({nostr::ascii_lower(target_hex)})}, {"kinds", json::array({0})},
                 {"limit", 1}};
  // Asks for at most one kind 0 event, and only the first event returned is examined.
  auto answer = client.query_multi({filter});
  if (!answer)
    return fail(CliError::other(fmt::format("failed to fetch target kind:0: {}", answer.error().display())));
  auto events = platform::parse(*answer);
  if (!events) return fail(CliError::other(fmt::format("invalid kind:0 query response: {}", events.error())));
  if (!events->is_array())
    return fail(CliError::other(fmt::format("invalid kind:0 query response: invalid type: {}, expected a JSON array",
                                            events->type_name())));
  // A missing event, a non-object first entry or absent tags mean "no attestation", not a failure.
  // Only transport, parse and top-level type problems are errors.
  if (events->empty()) return Found{};
  const json& first = (*events)[0];
  if (!first.is_object()) return Found{};
  auto tags = first.find("tags");
  if (tags == first.end() || !tags->is_array()) return Found{};
  // The signer is passed as the expected owner, so only an attestation naming this signer is
  // accepted.
  return extract_owner_auth_tag(*tags, signer_hex);
}

// Sends each command alternative to its handler; any alternative not matched above falls to the
// archived-list handler.
CliResult<void> dispatch(AgentsCmd cmd, const TessaryPruvClient& client, Io io) {
  return std::visit(
      [&](auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AgentsCmd::DraftCreate>) return cmd_draft_create(client, c, io);
        else if constexpr (std::is_same_v<T, AgentsCmd::DraftUpdate>) return cmd_draft_update(client, c, io);
        else if constexpr (std::is_same_v<T, AgentsCmd::Archive>)
          return submit_archive_request(client, true, c.target_pubkey, c.reason, c.replaced_by, c.content, io);
        else if constexpr (std::is_same_v<T, AgentsCmd::Unarchive>)
          return submit_archive_request(client, false, c.target_pubkey, c.reason, std::nullopt, c.content, io);
        else return cmd_archived(client, io);
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::agents
