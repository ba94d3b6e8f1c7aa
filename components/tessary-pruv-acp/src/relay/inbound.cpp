/*
 * Handles each text frame received during a live relay session: it parses the frame, routes it by
 * message type and subscription id, updates the shared BgState and forwards verified events to
 * InboundPorts. Each handler returns an InboundStep telling the caller to carry on, reconnect,
 * re-authenticate or write a resubscribe request. Once that write is tried, complete_resubscribe
 * records the outcome. When the event queue is full, the event's id is taken back out of dedup and
 * the earliest dropped timestamp is kept, so a later resubscribe from that time can fetch the
 * event again without it being suppressed as a duplicate.
 */
#include "tessary_pruv_acp/relay/inbound.hpp"

#include <fmt/format.h>

#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace tessary_pruv_acp::relay {

namespace {

namespace log = tessary_pruv_acp::logging;

InboundStep keep() { return {}; }
InboundStep reconnect() { return {InboundStep::Kind::Reconnect, {}, {}}; }

void backpressure_warning(const InboundPorts& ports) {
  const std::size_t capacity = ports.event_capacity();
  const std::size_t used = ports.event_used();
  // Uses integer arithmetic: capacity 10 warns from 8 used and capacity 3 from 2. With capacity 1
  // the threshold is 0, so every call warns.
  if (used >= capacity * 4 / 5)
    log::warn(kRelayLogTarget, "event channel at ≥80% capacity — backpressure imminent",
              {{"used", std::to_string(used)}, {"capacity", std::to_string(capacity)}});
}

std::string secs_from_now(Instant gate, Instant now) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(gate - now).count());
}

bool rate_limited(std::string_view message) { return message.size() > 12 && message.starts_with("rate-limited:"); }

// Events whose id or signature does not hold never reach the gate, the
// owner commands or the queue.
bool authentic(const nostr::Event& event, std::string_view what) {
  if (event.verify()) return true;
  log::log(log::Level::Debug, kRelayLogTarget, fmt::format("dropping {} with an invalid id or signature", what),
           {{"event_id", event.id_hex()}});
  return false;
}

InboundStep on_membership(BgState& state, nostr::Event event, const InboundContext& ctx, InboundPorts& ports) {
  if (!authentic(event, "membership notification")) return keep();
  // The author check applies only when the relay's key is known; without it, any author passes, as
  // connect warns.
  if (ctx.relay_self && event.pubkey != *ctx.relay_self) {
    log::warn(kRelayLogTarget, "membership notification not signed by the relay — dropping",
              {{"event_id", event.id_hex()}, {"author", event.pubkey.to_hex()}});
    return keep();
  }
  const auto channel = extract_h_tag_uuid(event);
  if (!channel) {
    log::warn(kRelayLogTarget, "membership notification missing h tag — dropping");
    return keep();
  }
  const std::string id = event.id_hex();
  // insert reports false for an id already seen, so a repeated notice is skipped.
  if (!state.dedup.insert(id)) {
    log::log(log::Level::Debug, kRelayLogTarget, "duplicate membership notification — skipping",
             {{"channel_id", channel->to_string()}, {"event_id", id}});
    return keep();
  }
  const std::int64_t ts = event.created_at;
  backpressure_warning(ports);
  switch (ports.try_send_event({std::move(event), *channel})) {
    case TrySend::Delivered:
      // The membership watermark only moves forward: after deliveries at ts 100 and then 90, it
      // stays at 100.
      state.membership_since = state.membership_since ? std::max(*state.membership_since, ts) : ts;
      break;
    case TrySend::Full:
      // Forgetting the id lets the same notice through when the resubscribe fetches it again. The
      // drop mark keeps the earliest ts, so drops at 100 and then 90 leave 90.
      state.dedup.remove(id);
      state.membership_dropped_since =
          state.membership_dropped_since ? std::min(*state.membership_dropped_since, ts) : ts;
      state.proactive_resubscribe = true;
      log::warn(kRelayLogTarget, "membership notification dropped (backpressure) — proactive resubscribe queued",
                {{"channel_id", channel->to_string()}, {"ts", std::to_string(ts)}});
      break;
    case TrySend::Closed: return reconnect();
  }
  return keep();
}

InboundStep on_channel_event(BgState& state, const ChannelId& channel, nostr::Event event, InboundPorts& ports) {
  const std::string id = event.id_hex();
  // A known id is dropped without the signature check; an id is recorded
  // only once its event proved authentic, so a forgery cannot shadow it.
  if (state.dedup.contains(id)) {
    log::log(log::Level::Debug, kRelayLogTarget,
             fmt::format("dropping duplicate event for channel {}", channel.to_string()));
    return keep();
  }
  if (!authentic(event, "channel event")) return keep();
  state.record_event(channel, event);
  const std::int64_t ts = event.created_at;
  backpressure_warning(ports);
  switch (ports.try_send_event({std::move(event), channel})) {
    case TrySend::Delivered: break;
    case TrySend::Full: {
      state.dedup.remove(id);
      // Only the earliest dropped timestamp is kept per channel, so a resubscribe from it covers
      // every lost event.
      auto [it, fresh] = state.dropped_since.try_emplace(channel, ts);
      if (!fresh) it->second = std::min(it->second, ts);
      state.proactive_resubscribe = true;
      log::warn(kRelayLogTarget,
                fmt::format("event channel full — dropping event for channel {} — proactive resubscribe queued",
                            channel.to_string()),
                {{"channel_id", channel.to_string()}, {"ts", std::to_string(ts)}});
      break;
    }
    case TrySend::Closed: return reconnect();
  }
  return keep();
}

InboundStep on_event(BgState& state, RelayMessage::Event& m, const InboundContext& ctx, InboundPorts& ports) {
  // Routing order: the membership and observer-control subscription ids come first, then ids that
  // decode to a channel; anything else is logged and ignored.
  if (m.subscription_id == kMembershipSubId) return on_membership(state, std::move(m.event), ctx, ports);
  if (m.subscription_id == kObserverControlSubId) {
    // Verified, with its owner and freshness, by the control handling.
    switch (ports.try_send_control(std::move(m.event))) {
      case TrySend::Delivered: break;
      // A dropped control event is only logged; no resubscribe is queued for it.
      case TrySend::Full: log::warn(kRelayLogTarget, "observer control event dropped because control channel is full"); break;
      case TrySend::Closed: return reconnect();
    }
    return keep();
  }
  if (auto channel = channel_id_from_sub_id(m.subscription_id))
    return on_channel_event(state, *channel, std::move(m.event), ports);
  log::warn(kRelayLogTarget, fmt::format("received EVENT for unknown subscription {}", m.subscription_id));
  return keep();
}

InboundStep on_ok(BgState& state, const RelayMessage::Ok& m) {
  // A rejection whose message starts with "auth", such as "auth-required: ...", is answered with a
  // reconnect.
  if (!m.accepted && m.message.starts_with("auth")) {
    log::warn(kRelayLogTarget, fmt::format("mid-session AUTH rejected (event {}): {} — triggering reconnect",
                                           m.event_id, m.message));
    return reconnect();
  }
  // Any other OK is passed to acknowledge_observer_frame whether it was accepted or not.
  state.acknowledge_observer_frame(m.event_id);
  log::log(log::Level::Debug, kRelayLogTarget,
           fmt::format("OK for event {}: accepted={} message={}", m.event_id, m.accepted, m.message));
  return keep();
}

InboundStep on_notice(BgState& state, const RelayMessage::Notice& m, const InboundContext& ctx) {
  log::warn(kRelayLogTarget, fmt::format("relay NOTICE: {}", m.message));
  if (rate_limited(m.message)) {
    // Without a retry time in the message, the gate is armed with 0 seconds; the state turns that
    // into the instant it returns.
    const Instant gate =
        state.set_rate_limit_gate(parse_rate_limit_retry_secs(m.message).value_or(0), ctx.now, ctx.wall);
    // Observer frames still in flight are put back to be sent again.
    state.requeue_observer_in_flight();
    log::warn(kRelayLogTarget,
              fmt::format("rate-limit gate armed via NOTICE until ~{}s from now", secs_from_now(gate, ctx.now)));
  }
  return keep();
}

// Checks run in a fixed order: access-denied drops, then rate limits, then auth errors, and only
// then a resubscribe.
InboundStep on_closed(BgState& state, const RelayMessage::Closed& m, const InboundContext& ctx) {
  const std::string& sub = m.subscription_id;
  // A CLOSED that drop_channel_on_access_denied consumes needs nothing else.
  if (state.drop_channel_on_access_denied(sub, m.message)) return keep();
  const auto channel = channel_id_from_sub_id(sub);
  if (rate_limited(m.message)) {
    const Instant gate =
        state.set_rate_limit_gate(parse_rate_limit_retry_secs(m.message).value_or(0), ctx.now, ctx.wall);
    log::warn(kRelayLogTarget, fmt::format("subscription {} rate-limited — parking until ~{}s, gate armed", sub,
                                           secs_from_now(gate, ctx.now)));
    if (channel) {
      // A rate-limited subscription is parked rather than resubscribed now: a channel records the
      // gate instant, while the two fixed subscriptions set a pending flag.
      state.rate_limited_pending[*channel] = gate;
    } else if (sub == kMembershipSubId) {
      state.membership_resub_pending = true;
    } else if (sub == kObserverControlSubId) {
      state.observer_control_resub_pending = true;
    }
    return keep();
  }
  // Counts as an auth error when the message starts with "restricted" or contains "auth" anywhere,
  // for example "auth-required: sign in".
  const bool auth_error = m.message.starts_with("restricted") || m.message.find("auth") != std::string::npos;
  log::warn(kRelayLogTarget, fmt::format("subscription {} closed by relay: {}{}", sub, m.message,
                                         auth_error ? " [auth error — reconnect required]" : ""));
  if (auth_error) return reconnect();

  InboundStep step{InboundStep::Kind::Resubscribe, {}, {}};
  if (sub == kMembershipSubId) {
    // The membership request resumes from membership_resubscribe_since.
    step.resubscribe = {Resubscribe::Kind::Membership, {},
                        membership_req(state.membership_resubscribe_since(), ctx.agent_hex, ctx.now_secs)};
    return step;
  }
  if (sub == kObserverControlSubId) {
    step.resubscribe = {Resubscribe::Kind::ObserverControl, {}, observer_control_req(ctx.agent_hex, ctx.now_secs)};
    return step;
  }
  if (channel) {
    // A CLOSED that arrives after the channel was unsubscribed is ignored rather than reopened.
    if (!state.subscriptions.contains(*channel)) {
      log::log(log::Level::Debug, kRelayLogTarget,
               fmt::format("ignoring CLOSED for already-unsubscribed channel {}", channel->to_string()));
      return keep();
    }
    auto filter = state.filters.find(*channel);
    // Without the channel's stored filter no request can be rebuilt, so the whole session is
    // reconnected instead.
    if (filter == state.filters.end()) {
      log::warn(kRelayLogTarget, fmt::format("missing filter for channel {} after CLOSED — triggering reconnect "
                                             "(fail-closed)",
                                             channel->to_string()));
      return reconnect();
    }
    step.resubscribe = {Resubscribe::Kind::Channel, *channel,
                        channel_req(*channel, filter->second, state.channel_since(*channel), ctx.agent_hex,
                                    ctx.now_secs)};
    return step;
  }
  log::warn(kRelayLogTarget, fmt::format("CLOSED for unknown subscription {} — ignoring", sub));
  return keep();
}

}  // namespace

InboundStep handle_text_message(BgState& state, std::string_view text, const InboundContext& ctx,
                                InboundPorts& ports) {
  auto parsed = parse_relay_message(text);
  if (!parsed) {
    // An unparsable frame is logged with its raw text and the session carries on.
    log::warn(kRelayLogTarget, fmt::format("failed to parse relay message: {} — raw: {}", parsed.error().message(), text));
    return keep();
  }
  return std::visit(
      [&](auto& m) -> InboundStep {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, RelayMessage::Event>) {
          return on_event(state, m, ctx, ports);
        } else if constexpr (std::is_same_v<M, RelayMessage::Ok>) {
          return on_ok(state, m);
        } else if constexpr (std::is_same_v<M, RelayMessage::Eose>) {
          log::log(log::Level::Debug, kRelayLogTarget, fmt::format("EOSE for subscription {}", m.subscription_id));
          return keep();
        } else if constexpr (std::is_same_v<M, RelayMessage::Notice>) {
          return on_notice(state, m, ctx);
        } else if constexpr (std::is_same_v<M, RelayMessage::Auth>) {
          log::log(log::Level::Debug, kRelayLogTarget, "received mid-session AUTH challenge — re-authenticating");
          // A mid-session AUTH challenge is handed back so that the caller can sign and send a new
          // AUTH.
          return InboundStep{InboundStep::Kind::Authenticate, m.challenge, {}};
        } else {
          return on_closed(state, m, ctx);
        }
      },
      parsed->value);
}

// Takes whether the resubscribe request from on_closed was written. False tells the caller to
// reconnect; true clears the matching drop record or marks the subscription as active.
bool complete_resubscribe(BgState& state, const Resubscribe& r, bool written) {
  switch (r.kind) {
    case Resubscribe::Kind::Membership:
      if (!written) {
        log::warn(kRelayLogTarget, "membership resubscribe failed after CLOSED — triggering reconnect");
        return false;
      }
      state.membership_dropped_since.reset();
      return true;
    case Resubscribe::Kind::ObserverControl:
      if (!written) {
        log::warn(kRelayLogTarget, "observer control resubscribe failed after CLOSED — triggering reconnect");
        return false;
      }
      state.observer_control_wanted = true;
      return true;
    case Resubscribe::Kind::Channel:
      if (!written) {
        log::warn(kRelayLogTarget, fmt::format("channel {} resubscribe failed after CLOSED — triggering reconnect",
                                               r.channel.to_string()));
        return false;
      }
      // The channel is active again under its subscription id, and its dropped-event mark is
      // cleared.
      state.subscriptions[r.channel] = channel_sub_id(r.channel);
      state.dropped_since.erase(r.channel);
      return true;
  }
  // Reached only for a kind outside the listed cases.
  return false;
}

}  // namespace tessary_pruv_acp::relay
