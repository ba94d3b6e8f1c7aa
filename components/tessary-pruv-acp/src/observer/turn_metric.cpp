/*
 * Builds and publishes a per-turn usage metric. A TurnUsage becomes a payload with a millisecond
 * UTC timestamp. The payload is encrypted for the owner, wrapped in a kKindTurnMetric event tagged
 * with owner and agent keys, signed, and submitted through the rest client under
 * kMetricSubmitLimit. Missing inputs make publishing a no-op, and failures are only logged.
 */
#include "tessary_pruv_acp/observer/turn_metric.hpp"

#include <fmt/format.h>

#include "platform/async/timeout.hpp"
#include "tessary_pruv_acp/config/logging.hpp"

namespace tessary_pruv_acp::observer {

namespace {

namespace log = tessary_pruv_acp::logging;
namespace metric = tessary_pruv_core::agent_turn_metric;

}  // namespace

// Floors to milliseconds and renders UTC, so 1700000000123 ms after the epoch gives
// 2023-11-14T22:13:20.123Z; anything finer than a millisecond is dropped.
std::string format_metric_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Per-turn counts are filled only when the delta is reliable; cumulative counts always are. Each
// TokenCounts leaves its third field nullopt and its last two default. A missing channel leaves
// channel_id unset.
metric::AgentTurnMetricPayload build_turn_metric_payload(std::string_view harness_identity,
                                                         const acp::TurnUsage& usage,
                                                         const std::optional<tessary_pruv_sdk::Uuid>& channel,
                                                         std::string_view turn_id, metric::StopReason stop_reason,
                                                         std::chrono::system_clock::time_point now) {
  metric::AgentTurnMetricPayload p;
  p.harness = std::string(harness_identity);
  p.model = usage.model;
  if (channel) p.channel_id = channel->to_string();
  p.session_id = usage.session_id;
  p.turn_id = std::string(turn_id);
  p.turn_seq = usage.turn_seq;
  p.timestamp = format_metric_timestamp(now);
  if (usage.delta_reliable)
    p.turn = metric::TokenCounts{usage.input_delta, usage.output_delta, std::nullopt, usage.cost_delta, {}, {}};
  p.cumulative = metric::TokenCounts{usage.cumulative_input, usage.cumulative_output, std::nullopt,
                                     usage.accumulated_cost, {}, {}};
  p.delta_reliable = usage.delta_reliable;
  p.stop_reason = stop_reason;
  return p;
}

// Encrypts payload for owner and signs an event with p and agent tags holding the owner and agent
// public keys in hex; an encryption error comes back as a message.
std::expected<nostr::Event, std::string> build_turn_metric_event(const nostr::Keys& agent_keys,
                                                                 const nostr::PublicKey& owner,
                                                                 const metric::AgentTurnMetricPayload& payload,
                                                                 std::int64_t created_at) {
  auto ciphertext = metric::encrypt_agent_turn_metric(agent_keys, owner, payload);
  if (!ciphertext) return std::unexpected(fmt::format("NIP-AM: encrypt failed: {}", ciphertext.error().message()));
  nostr::UnsignedEvent u{kKindTurnMetric,
                         {{"p", owner.to_hex()}, {"agent", agent_keys.public_key().to_hex()}},
                         std::move(*ciphertext)};
  // The owner is not the signer, so the p tag stays.
  return nostr::sign_event(u, agent_keys, created_at);
}

// Returns silently if usage, owner, agent keys or rest client is missing. A single now feeds both
// the payload timestamp and the event's created_at in seconds, so the two agree. Every log line
// carries the session and turn ids.
platform::async::Task<void> publish_agent_turn_metric(const TurnMetricContext& ctx, std::optional<acp::TurnUsage> usage,
                                                      std::optional<tessary_pruv_sdk::Uuid> channel,
                                                      std::string session_id, std::string turn_id,
                                                      metric::StopReason stop_reason) {
  if (!usage || !ctx.owner || !ctx.agent_keys || !ctx.rest) co_return;
  auto warn = [&](std::string_view message) {
    log::warn(kMetricLogTarget, message, {{"session_id", session_id}, {"turn_id", turn_id}});
  };
  const auto now = ctx.wall ? ctx.wall() : std::chrono::system_clock::now();
  const auto payload = build_turn_metric_payload(ctx.harness_identity, *usage, channel, turn_id, stop_reason, now);
  auto event = build_turn_metric_event(*ctx.agent_keys, *ctx.owner, payload,
                                       std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (!event) {
    warn(event.error());
    co_return;
  }
  // An empty outer result means the limit ran out; otherwise the inner result holds the submit
  // error, if any.
  auto result = co_await platform::async::timeout(*ctx.clock, kMetricSubmitLimit, ctx.rest->submit_event(std::move(*event)));
  if (!result) {
    warn("NIP-AM: publish timed out");
  } else if (!*result) {
    warn(fmt::format("NIP-AM: publish failed: {}", result->error()));
  }
}

}  // namespace tessary_pruv_acp::observer
