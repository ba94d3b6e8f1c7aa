// Agent drafts: validation of the proposed fields, the sealed observer
// record and the signed telemetry frame.
#include "tessary_pruv_cli/commands/agents_drafts.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "nostr/util.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_core/observer.hpp"

namespace tessary_pruv_cli::commands::agent_management {
namespace {

using platform::ordered_json;

// Decodes the UTF-8 sequence at `i` (the text is valid UTF-8) and returns
// its code point and length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // The lead byte sets the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three, and any
  // other lead is taken as four. If the sequence would run past the end, the lead byte alone comes
  // back with length 1, so callers still move forward and never read out of range.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
  if (i + len > s.size()) return {c, 1};
  // Shifting 0x7f right by the length keeps just the payload bits of the lead byte: 0x1f for two
  // bytes, 0x0f for three, 0x07 for four. For example, "é" is 0xC3 0xA9: 0xC3 & 0x1f = 0x03, then
  // (0x03 << 6) | (0xA9 & 0x3f) = 0xE9.
  std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {cp, len};
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  // The list has no U+200B, so a zero-width space is not trimmed and counts toward the length
  // limits.
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Returns a view into `s`, so the result is only valid while the caller's text lives; `required`
// copies it into a std::string before returning.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_at(s, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  // Scan forward, remembering where the last non-space character ends.
  std::size_t end = begin;
  // Every character up to the end is decoded, because inner spaces must stay and only the end of
  // the last non-space character counts.
  for (std::size_t i = begin; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    i += len;
    if (!is_white_space(cp)) end = i;
  }
  // If the text is all white space, `begin` reaches the size and `end` equals `begin`, so the view
  // is empty.
  return s.substr(begin, end - begin);
}

// Counts every byte that is not a continuation byte (10xxxxxx), which gives the number of code
// points. An "e" followed by a combining accent therefore counts as 2.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

// Returns the trimmed text as given once it parses as a UUID; the text is not normalized to a
// canonical form.
CliResult<std::string> checked_channel(std::string_view channel) {
  auto trimmed = required(channel, "channel", CHANNEL_MAX_CHARS);
  if (!trimmed) return trimmed;
  if (!validate::parse_uuid(*trimmed)) return fail(CliError::user(fmt::format("invalid channel UUID: {}", *trimmed)));
  return trimmed;
}

}  // namespace

// Input that is only white space counts as missing, and the limit is in code points after
// trimming. For example, "  ab  " with a limit of 1 trims to "ab", which is 2 characters, so it
// fails with "is too long (max 1 characters)".
CliResult<std::string> required(std::string_view value, std::string_view label, std::size_t limit) {
  auto trimmed = trim_unicode(value);
  if (trimmed.empty()) return fail(CliError::user(fmt::format("{} is required", label)));
  if (count_chars(trimmed) > limit)
    return fail(CliError::user(fmt::format("{} is too long (max {} characters)", label, limit)));
  return std::string(trimmed);
}

// An absent value passes with no error. A value that is present but blank fails as "is required",
// so an empty option cannot be used to clear a field.
CliResult<std::optional<std::string>> optional(const std::optional<std::string>& value, std::string_view label) {
  if (!value) return std::optional<std::string>{};
  auto checked = required(*value, label, OPTIONAL_FIELD_MAX_CHARS);
  if (!checked) return fail(checked.error());
  return std::optional<std::string>(std::move(*checked));
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Integer division truncates toward zero, so a time before the epoch gives a negative remainder;
  // this borrows a second. For example, ns = -1 gives secs 0 and frac -1, which becomes secs -1
  // and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing. frac 120000000 gives ".120", frac
  // 2000 gives ".000002", frac 1500 gives ".000001500", and a zero fraction adds nothing.
  if (frac % 1'000'000 == 0 && frac != 0)
    out += fmt::format(".{:03}", frac / 1'000'000);
  else if (frac % 1000 == 0 && frac != 0)
    out += fmt::format(".{:06}", frac / 1000);
  else if (frac != 0)
    out += fmt::format(".{:09}", frac);
  // The UTC offset is written as "+00:00", not "Z".
  return out + "+00:00";
}

// The body is wrapped twice: first in a request envelope carrying the action and a new request id,
// then in an observer record with seq 0 and null agent, session and turn. That record is encrypted
// to the owner, framed as telemetry and signed with `keys`. The request id and action are returned
// alongside the event.
CliResult<DraftBuild> build(const nostr::Keys& keys, const nostr::PublicKey& owner, const std::string& channel,
                            std::string_view action, const ordered_json& body) {
  // A new v4 id on each call, so two drafts with the same body still differ.
  std::string request_id = nostr::uuid_v4();
  ordered_json request;
  request["type"] = REQUEST_TYPE;
  request["action"] = std::string(action);
  request["requestId"] = request_id;
  request["request"] = body;
  ordered_json record;
  record["seq"] = 0;
  record["timestamp"] = rfc3339_now();
  record["kind"] = REQUEST_TYPE;
  record["agentIndex"] = nullptr;
  record["channelId"] = channel;
  record["sessionId"] = nullptr;
  record["turnId"] = nullptr;
  record["payload"] = std::move(request);

  // Failures from encrypting or framing are reported as `other` errors, not user errors, because
  // the input has already been checked.
  auto sealed = tessary_pruv_core::observer::encrypt_observer_payload(keys, owner, record);
  if (!sealed)
    return fail(CliError::other(fmt::format("could not encrypt draft request: {}", sealed.error().message())));
  auto frame = tessary_pruv_core::observer::build_agent_observer_frame(
      owner.to_hex(), keys.public_key().to_hex(), tessary_pruv_core::observer::FRAME_TELEMETRY, std::move(*sealed));
  if (!frame) return fail(CliError::other(fmt::format("could not build draft request: {}", frame.error().message())));
  // Signed as built: the frame carries no owner attestation (the AUTH of
  // the connection that publishes it does) and keeps its tags even when the
  // owner and the agent share a key.
  frame->allow_self_tag = true;
  // Signed with the current Unix time.
  nostr::Event event = nostr::sign_event(*frame, keys, nostr::unix_now());
  return DraftBuild{std::move(event), std::move(request_id), std::string(action)};
}

// Checks run in this order: channel, then display name, then prompt. Only the first failure is
// reported.
CliResult<DraftBuild> build_create(const nostr::Keys& keys, const nostr::PublicKey& owner, std::string_view channel,
                                   std::string_view display_name, std::string_view system_prompt) {
  auto ch = checked_channel(channel);
  if (!ch) return fail(ch.error());
  auto name = required(display_name, "display name", CREATE_DISPLAY_NAME_MAX_CHARS);
  if (!name) return fail(name.error());
  auto prompt = required(system_prompt, "system prompt", SYSTEM_PROMPT_MAX_CHARS);
  if (!prompt) return fail(prompt.error());
  ordered_json body;
  body["channelId"] = *ch;
  body["displayName"] = *name;
  body["systemPrompt"] = *prompt;
  return build(keys, owner, *ch, ACTION_CREATE, body);
}

// respond-to is checked before the agent name, so when both are bad the respond-to error is the
// one shown. The system prompt uses SYSTEM_PROMPT_MAX_CHARS, not the general optional-field limit.
CliResult<DraftBuild> build_update(const nostr::Keys& keys, const nostr::PublicKey& owner, std::string_view channel,
                                   std::string_view agent_name, const UpdateFields& fields) {
  auto ch = checked_channel(channel);
  if (!ch) return fail(ch.error());
  auto respond_to = optional(fields.respond_to, "respond-to");
  if (!respond_to) return fail(respond_to.error());
  // The match is exact and case-sensitive after trimming, so "Anyone" is rejected.
  if (*respond_to && **respond_to != "owner-only" && **respond_to != "anyone")
    return fail(CliError::user("respond-to must be owner-only or anyone"));
  auto name = required(agent_name, "agent name", AGENT_NAME_MAX_CHARS);
  if (!name) return fail(name.error());
  auto display_name = optional(fields.display_name, "display name");
  if (!display_name) return fail(display_name.error());
  std::optional<std::string> system_prompt;
  if (fields.system_prompt) {
    auto checked = required(*fields.system_prompt, "system prompt", SYSTEM_PROMPT_MAX_CHARS);
    if (!checked) return fail(checked.error());
    system_prompt = std::move(*checked);
  }
  const auto* prompt = &system_prompt;
  auto runtime = optional(fields.runtime, "runtime");
  if (!runtime) return fail(runtime.error());
  auto provider = optional(fields.provider, "provider");
  if (!provider) return fail(provider.error());
  auto model = optional(fields.model, "model");
  if (!model) return fail(model.error());
  // The channel and agent name do not count here; at least one of the six optional fields must be
  // present.
  if (!*display_name && !*prompt && !*runtime && !*provider && !*model && !*respond_to)
    return fail(CliError::user("include at least one field to update"));

  ordered_json body;
  body["channelId"] = *ch;
  body["agentName"] = *name;
  // Absent fields are left out of the body, not sent as null.
  if (*display_name) body["displayName"] = **display_name;
  if (*prompt) body["systemPrompt"] = **prompt;
  if (*runtime) body["runtime"] = **runtime;
  if (*provider) body["provider"] = **provider;
  if (*model) body["model"] = **model;
  if (*respond_to) body["respondTo"] = **respond_to;
  return build(keys, owner, *ch, ACTION_UPDATE, body);
}

}  // namespace tessary_pruv_cli::commands::agent_management
