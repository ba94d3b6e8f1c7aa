/*
 * Turns relay commands into wire frames and bookkeeping in the shared BgState, and paces the
 * resending of deferred work. begin_connected_command decides whether a command produces a frame
 * now or is only recorded because the rate gate is closed. After the write,
 * finish_connected_command updates state according to whether the write succeeded.
 * apply_command_to_state records just the intent of a command, without a frame. PacedDrainStep
 * walks deferred work in a fixed order (membership, observer control, rate-limited channels, retry
 * channels, parked observer frames), handing out items via next, taking results via complete and
 * reporting when to run again via next_deadline.
 */
#include "tessary_pruv_acp/relay/commands.hpp"

#include <fmt/format.h>

#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace tessary_pruv_acp::relay {

namespace {

namespace log = tessary_pruv_acp::logging;

void debug(std::string_view message, std::initializer_list<log::Field> fields = {}) {
  log::log(log::Level::Debug, kRelayLogTarget, message, fields);
}

// Start time for a channel's first REQ: an explicit since wins, then the startup watermark, then
// the current time clamped to at least 0.
std::int64_t first_since(const BgState& state, std::optional<std::int64_t> since, std::int64_t now_secs) {
  if (since) return *since;
  if (state.startup_watermark) return *state.startup_watermark;
  return std::max<std::int64_t>(now_secs, 0);
}

// Visitor built from several lambdas, so each std::visit below lists one handler per command
// alternative plus a catch-all for the rest.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool RelayCommand::sends_req() const {
  // Only the three subscription variants produce a REQ; publishes and other commands don't.
  return std::holds_alternative<Subscribe>(value) || std::holds_alternative<SubscribeMembership>(value) ||
         std::holds_alternative<SubscribeObserverControl>(value);
}

bool is_observer_frame(const nostr::Event& event) { return event.kind == 24200; }

// Records what a command wants without building a frame. begin_connected_command uses it on a
// closed rate gate, and finish_connected_command after a failed subscribe write. Publishes other
// than observer frames leave no trace here.
void apply_command_to_state(BgState& state, RelayCommand command, std::int64_t now_secs) {
  std::visit(Overloaded{
                 [&](RelayCommand::Subscribe& c) {
                   state.subscriptions[c.channel] = channel_sub_id(c.channel);
                   state.filters[c.channel] = c.filter;
                   // try_emplace keeps the first start time recorded for the channel, so a
                   // repeated Subscribe doesn't move it forward.
                   state.initial_since.try_emplace(c.channel, first_since(state, c.since, now_secs));
                 },
                 [&](RelayCommand::Unsubscribe& c) {
                   state.subscriptions.erase(c.channel);
                   state.clear_channel_state(c.channel);
                 },
                 [&](RelayCommand::SubscribeMembership&) { state.membership_wanted = true; },
                 [&](RelayCommand::SubscribeObserverControl&) { state.observer_control_wanted = true; },
                 [&](RelayCommand::PublishEvent& c) {
                   if (is_observer_frame(c.event)) state.park_gated_observer_frame(std::move(c.event));
                 },
                 [&](RelayCommand::SetStartupWatermark& c) {
                   state.startup_watermark = c.timestamp;
                   // membership_since is only filled if unset, so a later watermark never
                   // overrides an earlier membership start.
                   if (!state.membership_since) state.membership_since = c.timestamp;
                 },
                 [](auto&) {},
             },
             command.value);
}

// Steps built as {true, frame, since} carry a frame to write; {} is returned where the command was
// only recorded or needs no frame.
CommandStep begin_connected_command(BgState& state, RelayCommand& command, const CommandContext& ctx) {
  return std::visit(
      Overloaded{
          [&](RelayCommand::Subscribe& c) -> CommandStep {
            if (auto gate = state.check_rate_gate(ctx.now)) {
              debug(fmt::format("rate-gated: deferring REQ for channel {} to rate_limited_pending", c.channel.to_string()));
              apply_command_to_state(state, command, ctx.now_secs);
              // Stores the instant returned by the gate as the time from which PacedDrainStep may
              // send the deferred REQ.
              state.rate_limited_pending[c.channel] = *gate;
              return {};
            }
            const auto initial = state.initial_since.try_emplace(c.channel, first_since(state, c.since, ctx.now_secs)).first;
            const auto seen = state.last_seen.find(c.channel);
            // A channel seen before resumes from its last_seen time; otherwise it starts from its
            // recorded initial time.
            const std::int64_t since = seen != state.last_seen.end() ? seen->second : initial->second;
            return {true, channel_req(c.channel, c.filter, since, ctx.agent_hex, ctx.now_secs), std::nullopt};
          },
          [&](RelayCommand::Unsubscribe& c) -> CommandStep {
            auto node = state.subscriptions.extract(c.channel);
            // Channel state is cleared even when no subscription existed; a CLOSE is sent only for
            // one that did, using its stored subscription id.
            state.clear_channel_state(c.channel);
            if (node.empty()) return {};
            debug(fmt::format("unsubscribed from channel {}", c.channel.to_string()));
            return {true, close_req(node.mapped()), std::nullopt};
          },
          [&](RelayCommand::SubscribeMembership&) -> CommandStep {
            state.membership_wanted = true;
            if (state.check_rate_gate(ctx.now)) {
              debug("rate-gated: deferring membership subscription");
              state.membership_resub_pending = true;
              return {};
            }
            // membership_since takes priority over the startup watermark. The chosen value travels
            // in the step so finish_connected_command can record it.
            const auto since = state.membership_since ? state.membership_since : state.startup_watermark;
            return {true, membership_req(since, ctx.agent_hex, ctx.now_secs), since};
          },
          [&](RelayCommand::SubscribeObserverControl&) -> CommandStep {
            state.observer_control_wanted = true;
            if (state.check_rate_gate(ctx.now)) {
              debug("rate-gated: deferring observer control subscription");
              state.observer_control_resub_pending = true;
              return {};
            }
            return {true, observer_control_req(ctx.agent_hex, ctx.now_secs), std::nullopt};
          },
          [&](RelayCommand::PublishEvent& c) -> CommandStep {
            const bool gated = state.check_rate_gate(ctx.now).has_value();
            if (is_observer_frame(c.event) && (gated || !state.gated_observer_frames.empty())) {
              // New frames never overtake parked ones.
              debug("rate-gated: parking observer frame for paced drain",
                    {{"pending", std::to_string(state.gated_observer_frames.size())}});
              state.park_gated_observer_frame(std::move(c.event));
              return {};
            }
            // Non-observer publishes sent while gated are discarded rather than queued.
            if (gated) {
              debug("rate-gated: dropping ephemeral PublishEvent (typing indicator)");
              return {};
            }
            return {true, event_frame(c.event), std::nullopt};
          },
          [&](RelayCommand::SetStartupWatermark& c) -> CommandStep {
            apply_command_to_state(state, command, ctx.now_secs);
            debug(fmt::format("startup watermark set to {}", c.timestamp));
            return {};
          },
          [](auto&) -> CommandStep { return {}; },
      },
      command.value);
}

bool finish_connected_command(BgState& state, RelayCommand command, const CommandStep& step, bool written) {
  return std::visit(
      Overloaded{
          [&](RelayCommand::Subscribe& c) {
            // Only failed subscription writes return false; failed publishes still return true.
            if (!written) {
              log::warn(kRelayLogTarget, fmt::format("subscribe REQ failed for channel {} — recording intent for reconnect",
                                                     c.channel.to_string()));
              // try_emplace keeps any initial_since already recorded, so the zero clock passed
              // here only matters for a channel with none.
              apply_command_to_state(state, std::move(command), 0);
              return false;
            }
            state.subscriptions[c.channel] = channel_sub_id(c.channel);
            state.filters[c.channel] = c.filter;
            // A successful REQ supersedes any deferred or retry entry for the channel.
            state.rate_limited_pending.erase(c.channel);
            state.resubscribe_retry.erase(c.channel);
            return true;
          },
          [&](RelayCommand::SubscribeMembership&) {
            if (!written) {
              log::warn(kRelayLogTarget, "membership subscribe REQ failed — recording intent for reconnect");
              state.membership_resub_pending = true;
              return false;
            }
            state.membership_resub_pending = false;
            // step.since comes from begin_connected_command and may itself be empty.
            if (!state.membership_since) state.membership_since = step.since;
            return true;
          },
          [&](RelayCommand::SubscribeObserverControl&) {
            if (!written) {
              log::warn(kRelayLogTarget, "observer control subscribe REQ failed — recording intent for reconnect");
              state.observer_control_resub_pending = true;
              return false;
            }
            state.observer_control_resub_pending = false;
            return true;
          },
          [&](RelayCommand::PublishEvent& c) {
            // A failed publish never costs the connection.
            if (is_observer_frame(c.event)) {
              // Written frames are tracked as in flight; failed ones are parked and go out later
              // through the paced drain.
              if (written) {
                state.track_observer_in_flight(std::move(c.event));
              } else {
                state.park_gated_observer_frame(std::move(c.event));
              }
            }
            return true;
          },
          [](auto&) { return true; },
      },
      command.value);
}

std::optional<DrainItem> PacedDrainStep::next_channel(bool rate_limited) {
  std::optional<ChannelId> channel;
  if (rate_limited) {
    // Picks the first pending channel, in map order, whose due instant has passed.
    for (const auto& [c, due] : state_.rate_limited_pending)
      if (due <= ctx_.now) {
        channel = c;
        break;
      }
  } else if (!state_.resubscribe_retry.empty()) {
    channel = *state_.resubscribe_retry.begin();
  }
  if (!channel) return std::nullopt;
  const char* set = rate_limited ? "rate_limited_pending" : "resubscribe_retry";
  debug(fmt::format("draining 1 {} channel(s)", set));
  // If the gate is closed again, the channel goes into rate_limited_pending with the new due
  // instant and, if it came from the retry set, leaves that set.
  if (auto gate = state_.check_rate_gate(ctx_.now)) {
    state_.rate_limited_pending[*channel] = *gate;
    if (!rate_limited) state_.resubscribe_retry.erase(*channel);
    return std::nullopt;
  }
  auto filter = state_.filters.find(*channel);
  // Without a stored filter no REQ can be built, so the entry is dropped from the set it came
  // from.
  if (filter == state_.filters.end()) {
    log::warn(kRelayLogTarget, fmt::format("missing filter for channel {} in {} — dropping", channel->to_string(), set));
    if (rate_limited) {
      state_.rate_limited_pending.erase(*channel);
    } else {
      state_.resubscribe_retry.erase(*channel);
    }
    return std::nullopt;
  }
  return DrainItem{rate_limited ? DrainItem::Kind::RateLimitedChannel : DrainItem::Kind::RetryChannel, *channel,
                   channel_req(*channel, filter->second, state_.channel_since(*channel), ctx_.agent_hex, ctx_.now_secs),
                   {}};
}

std::optional<DrainItem> PacedDrainStep::next() {
  // The gate is checked once per step and reused for the membership and observer-control stages;
  // the channel and frame stages check it again themselves.
  if (!gate_checked_) {
    gate_checked_ = true;
    gate_open_ = !state_.check_rate_gate(ctx_.now);
  }
  // Stages run in a fixed order and each is visited once. budget_ is cleared by the first
  // successful complete, after which the remaining channel and frame stages end the step, so at
  // most one write succeeds per step.
  for (;;) {
    switch (stage_) {
      case Stage::Membership:
        stage_ = Stage::ObserverControl;
        if (gate_open_ && budget_ && state_.membership_resub_pending)
          return DrainItem{DrainItem::Kind::Membership, {},
                           membership_req(state_.membership_resubscribe_since(), ctx_.agent_hex, ctx_.now_secs), {}};
        break;
      case Stage::ObserverControl:
        stage_ = Stage::RateLimited;
        if (gate_open_ && budget_ && state_.observer_control_resub_pending)
          return DrainItem{DrainItem::Kind::ObserverControl, {}, observer_control_req(ctx_.agent_hex, ctx_.now_secs), {}};
        break;
      case Stage::RateLimited:
        stage_ = Stage::Retry;
        if (!budget_) {
          stage_ = Stage::Done;
        } else if (auto item = next_channel(true)) {
          return item;
        }
        break;
      case Stage::Retry:
        stage_ = Stage::Frames;
        if (!budget_) {
          stage_ = Stage::Done;
        } else if (auto item = next_channel(false)) {
          return item;
        }
        break;
      case Stage::Frames:
        if (!budget_ || state_.gated_observer_frames.empty() || state_.check_rate_gate(ctx_.now)) {
          stage_ = Stage::Done;
          // The overflow count is reported once the parked queue has fully drained, then reset.
          if (state_.gated_observer_frames.empty() && state_.observer_frames_dropped > 0) {
            log::warn(kRelayLogTarget, "observer frames lost to gated-queue overflow",
                      {{"observer_frames_dropped", std::to_string(state_.observer_frames_dropped)}});
            state_.observer_frames_dropped = 0;
          }
          break;
        } else {
          DrainItem item{DrainItem::Kind::ObserverFrame, {}, event_frame(state_.gated_observer_frames.front()),
                         std::move(state_.gated_observer_frames.front())};
          state_.gated_observer_frames.pop_front();
          return item;
        }
      case Stage::Done: return std::nullopt;
    }
  }
}

void PacedDrainStep::complete(DrainItem item, bool written) {
  // A successful write spends the step's single budget and marks progress, which makes
  // next_deadline schedule the next paced run.
  auto spent = [&] {
    budget_ = false;
    progress_ = true;
  };
  switch (item.kind) {
    case DrainItem::Kind::Membership:
      // Failed membership and observer-control writes leave their pending flags set for the next
      // drain.
      if (!written) {
        log::warn(kRelayLogTarget, "membership control resub after rate-limit failed — will retry next drain");
        return;
      }
      state_.membership_resub_pending = false;
      state_.membership_dropped_since.reset();
      return spent();
    case DrainItem::Kind::ObserverControl:
      if (!written) {
        log::warn(kRelayLogTarget, "observer control resub after rate-limit failed — will retry next drain");
        return;
      }
      state_.observer_control_resub_pending = false;
      return spent();
    case DrainItem::Kind::RateLimitedChannel:
      if (!written) {
        // The channel is re-queued at now plus kDrainFailurePenalty rather than becoming due
        // immediately.
        state_.rate_limited_pending[item.channel] = ctx_.now + kDrainFailurePenalty;
        log::warn(kRelayLogTarget, fmt::format("drain_rate_limited_pending: REQ failed for channel {} — re-queued with "
                                               "+5s penalty",
                                               item.channel.to_string()));
        return;
      }
      state_.rate_limited_pending.erase(item.channel);
      state_.dropped_since.erase(item.channel);
      return spent();
    case DrainItem::Kind::RetryChannel:
      if (!written) {
        log::warn(kRelayLogTarget, fmt::format("drain_resubscribe_retry: REQ still failing for channel {} — will retry",
                                               item.channel.to_string()));
        return;
      }
      state_.resubscribe_retry.erase(item.channel);
      return spent();
    case DrainItem::Kind::ObserverFrame:
      if (!written) {
        // A failed frame goes back to the front and the step ends, keeping frame order intact.
        state_.gated_observer_frames.push_front(std::move(item.event));
        stage_ = Stage::Done;
        return;
      }
      state_.track_observer_in_flight(std::move(item.event));
      return spent();
  }
}

std::optional<Instant> PacedDrainStep::next_deadline() {
  // After progress, the next run is one pacing interval away. Otherwise only parked observer
  // frames ask for another run: at the gate's reopening time, or after one interval if the gate is
  // open.
  if (progress_) return ctx_.now + kDrainPacing;
  if (state_.gated_observer_frames.empty()) return std::nullopt;
  if (auto gate = state_.check_rate_gate(ctx_.now)) return gate;
  return ctx_.now + kDrainPacing;
}

}  // namespace tessary_pruv_acp::relay
