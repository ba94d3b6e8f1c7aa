/*
 * Drives the harness as one coroutine that repeatedly runs timed maintenance, awaits a single
 * LoopInput from the inbox and routes it by variant alternative to the pool, relay or tick
 * handlers. A relay event goes through membership handling, the self filter, owner commands, the
 * author gate and rule matching before it is queued and the pool is asked to dispatch. The
 * handlers share the subscribed_ set, the control_open_ flag and the last_maintenance_ timestamp.
 * When any handler produces a LoopEnd the loop stops, shutdown_sequence runs for that reason too,
 * and the reason is returned.
 */
#include "tessary_pruv_acp/main_loop/loop.hpp"

#include <fmt/format.h>

#include "nostr/hex.hpp"
#include "platform/async/timeout.hpp"
#include "platform/log.hpp"
#include "tessary_pruv_acp/config/options.hpp"

namespace tessary_pruv_acp::main_loop {

namespace log = platform::log;
using platform::async::Task;

namespace {
constexpr std::string_view kTarget = "tessary_pruv_acp";
}

// last_maintenance_ starts at the current time, so maintenance() does nothing until one full
// maintenance_period has passed.
MainLoop::MainLoop(LoopSettings settings, LoopPool& pool, LoopRelay& relay, queue::EventQueue& queue,
                   std::set<ChannelId> subscribed, const filter::FilterRuntime& runtime,
                   platform::async::TimeSource& clock)
    : settings_(std::move(settings)),
      pool_(pool),
      relay_(relay),
      queue_(queue),
      subscribed_(std::move(subscribed)),
      runtime_(runtime),
      clock_(clock),
      last_maintenance_(clock.now()) {}

// Maintenance is checked once per iteration, before the await, so it only runs as inputs arrive.
// Handlers that return std::nullopt leave end unset and the loop continues.
Task<LoopEnd> MainLoop::run(platform::async::Receiver<LoopInput>& inbox) {
  std::optional<LoopEnd> end;
  while (!end) {
    maintenance();
    auto input = co_await inbox.recv();
    if (!input) {
      // Every feeder is gone: nothing can reach the loop any more.
      log::info(kTarget, "result channel closed — exiting main loop");
      end = LoopEnd::ResultChannelClosed;
      break;
    }
    // A true result from pool_.handle means the pool has no live agents left, and the loop ends
    // with AllAgentsDead.
    if (auto* p = std::get_if<PoolInputBox>(&*input)) {
      if (pool_.handle(std::move(*p))) end = LoopEnd::AllAgentsDead;
    } else if (std::holds_alternative<PoolClosed>(*input)) {
      log::info(kTarget, "result channel closed — exiting main loop");
      end = LoopEnd::ResultChannelClosed;
    } else if (auto* r = std::get_if<RelayEventIn>(&*input)) {
      end = co_await on_relay_event(std::move(*r));
    } else if (std::holds_alternative<RelayStreamEnded>(*input)) {
      end = co_await on_stream_ended();
    } else if (auto* c = std::get_if<ControlFrameIn>(&*input)) {
      on_control(std::move(*c));
    } else if (auto* t = std::get_if<TickIn>(&*input)) {
      on_tick(t->kind);
    } else if (std::holds_alternative<ShutdownIn>(*input)) {
      log::info(kTarget, "shutting down");
      end = LoopEnd::ShutdownRequested;
    }
  }
  // Only ends other than a requested shutdown are logged as errors.
  if (*end != LoopEnd::ShutdownRequested)
    log::error(kTarget, fmt::format("main loop ended: {}", describe(*end)));
  // Every end reason, including RelayGone and AllAgentsDead, goes through the same shutdown
  // sequence before returning.
  co_await shutdown_sequence();
  co_return *end;
}

// Rate-limited by maintenance_period: with a period of 5 s and a last run at t=10, a call at t=13
// returns early, and a call at t=15 runs and records 15. Pruning and refilling come before the
// flushable check so the dispatch decision sees the updated queue and pool.
void MainLoop::maintenance() {
  const auto now = clock_.now();
  if (now - last_maintenance_ < settings_.maintenance_period) return;
  last_maintenance_ = now;
  queue_.prune_expired_backoff(now);
  pool_.refill_slots();
  if (queue_.has_flushable_work(now)) pool_.dispatch_pending();
}

// A successful reconnect request keeps the loop running. A failure means the relay task cannot be
// reached, so the loop pauses for relay_gone_pause and then ends with RelayGone.
Task<std::optional<LoopEnd>> MainLoop::on_stream_ended() {
  log::warn(kTarget, "relay event stream ended — requesting reconnect");
  auto asked = co_await relay_.reconnect();
  if (asked) co_return std::nullopt;
  log::error(kTarget, fmt::format("relay background task is gone: {} — exiting", asked.error()));
  co_await platform::async::sleep_for(clock_, settings_.relay_gone_pause);
  co_return LoopEnd::RelayGone;
}

Task<void> MainLoop::on_membership(const RelayEventIn& in) {
  const std::string channel = in.channel.to_string();
  // created_at is clamped at 0 before the unsigned cast, so a negative value such as -5 becomes 0
  // instead of wrapping. Only an Apply verdict from the gate changes any state.
  const auto verdict = membership_.check(nostr::to_hex(in.event.id), channel, in.event.kind,
                                         static_cast<std::uint64_t>(std::max<std::int64_t>(in.event.created_at, 0)));
  if (verdict != MembershipGate::Verdict::Apply) co_return;

  // The pool is told about the added channel even when it is already subscribed. The subscription
  // starts from the notification's created_at, and the channel joins subscribed_ only on success,
  // so a later notification can retry a failed one.
  if (in.event.kind == kMemberAddedKind) {
    pool_.channel_added(in.channel);
    if (subscribed_.contains(in.channel)) {
      log::debug(kTarget, "membership notification: channel already subscribed", {{"channel_id", channel}});
      co_return;
    }
    auto filter = config::resolve_dynamic_channel_filter(*settings_.config, channel, settings_.rules);
    if (!filter) {
      log::debug(kTarget, "membership notification: no matching rules — skipping", {{"channel_id", channel}});
      co_return;
    }
    log::info(kTarget, "membership notification: subscribing to new channel", {{"channel_id", channel}});
    auto done = co_await relay_.subscribe_channel_from(in.channel, *filter, in.event.created_at);
    if (done)
      subscribed_.insert(in.channel);
    else
      log::warn(kTarget, fmt::format("failed to subscribe to new channel {}: {}", channel, done.error()));
    co_return;
  }

  // Any kind other than the added kind reaches here as a removal. The channel leaves subscribed_
  // before the unsubscribe attempt, so it is dropped locally even if the relay call fails.
  subscribed_.erase(in.channel);
  log::info(kTarget, "membership notification: unsubscribing from channel", {{"channel_id", channel}});
  if (auto done = co_await relay_.unsubscribe_channel(in.channel); !done)
    log::warn(kTarget, fmt::format("failed to unsubscribe from channel {}: {}", channel, done.error()));
  // Queued events for the channel are drained and their reactions withdrawn, and sessions tied to
  // it are invalidated before the pool forgets the channel.
  auto drained = queue_.drain_channel(in.channel);
  const std::size_t invalidated = pool_.invalidate_channel_sessions(in.channel);
  pool_.channel_removed(in.channel);
  // The count is taken before drained is moved into remove_reactions.
  const std::size_t drained_count = drained.size();
  if (!drained.empty()) relay_.remove_reactions(std::move(drained));
  if (drained_count > 0 || invalidated > 0)
    log::info(kTarget, "cleaned up after membership removal",
              {{"channel_id", channel},
               {"drained", std::to_string(drained_count)},
               {"invalidated", std::to_string(invalidated)}});
}

// Every path returns std::nullopt, so relay events never end the loop. Owner commands are consumed
// here and never queued.
Task<std::optional<LoopEnd>> MainLoop::on_relay_event(RelayEventIn in) {
  const auto& event = in.event;
  if (event.kind == kMemberAddedKind || event.kind == kMemberRemovedKind) {
    co_await on_membership(in);
    co_return std::nullopt;
  }
  const std::string channel = in.channel.to_string();
  const std::string author = event.pubkey.to_hex();
  if (settings_.ignore_self && author == settings_.agent_hex) {
    log::debug(kTarget, "dropping self-authored event", {{"channel_id", channel}});
    co_return std::nullopt;
  }

  if (auto command = owner_command(event, settings_.owner_hex, settings_.agent_hex)) {
    switch (*command) {
      // Shutdown only raises the shared shutdown signal and does not set a LoopEnd, so the loop
      // keeps running until a ShutdownIn input arrives.
      case OwnerCommand::Shutdown:
        log::info(kTarget, "shutdown command from owner — exiting gracefully",
                  {{"channel_id", channel}, {"sender", author}});
        settings_.shutdown.request();
        break;
      case OwnerCommand::Cancel:
        if (!pool_.signal_in_flight(in.channel, TurnSignal::Cancel))
          log::warn(kTarget, "!cancel received but no in-flight task — no-op", {{"channel_id", channel}});
        break;
      case OwnerCommand::Rotate:
        // With a turn in flight, rotation is delivered as a signal. Otherwise the channel's idle
        // sessions are invalidated right away.
        if (pool_.signal_in_flight(in.channel, TurnSignal::Rotate)) {
          log::info(kTarget, "!rotate received — cancelling in-flight turn and rotating session",
                    {{"channel_id", channel}});
        } else {
          const auto invalidated = pool_.invalidate_channel_sessions(in.channel);
          log::info(kTarget, "!rotate received — invalidated idle channel session(s)",
                    {{"channel_id", channel}, {"invalidated", std::to_string(invalidated)}});
        }
        break;
    }
    co_return std::nullopt;
  }

  if (!co_await relay_.author_allowed(author, in.channel)) {
    log::debug(kTarget, "inbound author gate — dropping event",
               {{"channel_id", channel},
                {"author", author},
                {"mode", std::string(config::value_name(settings_.config->respond_to))}});
    co_return std::nullopt;
  }
  auto matched = co_await filter::match_event(event, settings_.rules, settings_.agent_hex, channel, runtime_);
  if (!matched) {
    log::debug(kTarget, "event matched no rule — dropping",
               {{"channel_id", channel}, {"kind", std::to_string(event.kind)}});
    co_return std::nullopt;
  }
  const std::string event_id = nostr::to_hex(event.id);
  // Reactions and mid-turn handling happen only when push accepts the event.
  const bool queued = queue_.push(queue::QueuedEvent{event, matched->tag, clock_.now(), in.channel});
  if (queued) {
    relay_.add_reaction(event_id);
    if (queue_.is_in_flight(in.channel)) {
      // Without a resolved owner, by_owner is false.
      const bool by_owner = settings_.owner_hex && author == *settings_.owner_hex;
      switch (mid_turn_action(settings_.policy, by_owner)) {
        case MidTurnAction::None: break;
        case MidTurnAction::Steer:
          // A native steer is tried first. If the pool cannot do that, it falls back to a Steer
          // signal on the running turn.
          if (!pool_.try_native_steer(in.channel, event, matched->tag))
            pool_.signal_in_flight(in.channel, TurnSignal::Steer);
          break;
        case MidTurnAction::Interrupt: pool_.signal_in_flight(in.channel, TurnSignal::Interrupt); break;
      }
    }
  }
  // Dispatch is attempted even when push refused the event.
  pool_.dispatch_pending();
  co_return std::nullopt;
}

// Once a frame with no event arrives, control_open_ stays false and every later frame is ignored.
// Frames are also dropped while no owner is resolved.
void MainLoop::on_control(ControlFrameIn in) {
  if (!control_open_) return;
  if (!in.event) {
    log::warn(kTarget, "relay observer control channel closed");
    control_open_ = false;
    return;
  }
  if (!settings_.owner_hex) {
    log::warn(kTarget, "observer control frame received but no owner resolved — dropping");
    return;
  }
  pool_.handle_control_frame(*in.event);
}

void MainLoop::on_tick(TickKind kind) {
  switch (kind) {
    case TickKind::Heartbeat:
      // heartbeat_action receives whether queued work is flushable now and whether an idle agent
      // exists, and each of its four outcomes maps to one pool call or a debug log.
      switch (heartbeat_action(true, queue_.has_flushable_work(clock_.now()), pool_.has_idle_agent())) {
        case HeartbeatAction::SkipPoolNotReady: log::debug(kTarget, "heartbeat_skipped_pool_not_ready"); break;
        case HeartbeatAction::DispatchQueued:
          log::debug(kTarget, "heartbeat_skipped_events");
          pool_.dispatch_pending();
          break;
        case HeartbeatAction::Heartbeat: pool_.dispatch_heartbeat(); break;
        case HeartbeatAction::SkipBusy: log::debug(kTarget, "heartbeat_skipped_busy"); break;
      }
      break;
    case TickKind::Presence: relay_.refresh_presence(); break;
    case TickKind::Typing:
      // Typing failures are logged at debug level and are not retried until the next Typing tick.
      for (const auto& [channel, thread] : pool_.typing_channels())
        if (auto sent = relay_.try_publish_typing(channel, thread); !sent)
          log::debug(kTarget, fmt::format("typing indicator dropped for {}: {}", channel.to_string(), sent.error()));
      break;
  }
}

// The shutdown signal is raised first, so it is set even when the loop ended for another reason.
// The pool gets turn_grace to finish its prompts. Offline presence is published before the relay
// shuts down, and that publish is bounded by offline_presence_limit.
Task<void> MainLoop::shutdown_sequence() {
  settings_.shutdown.request();
  log::info(kTarget, "shutdown: waiting for in-flight prompts");
  co_await pool_.shutdown(settings_.turn_grace);
  if (settings_.presence) {
    auto offline =
        co_await platform::async::timeout(clock_, settings_.offline_presence_limit, relay_.publish_offline_presence());
    // An empty outer result means the timeout fired. An inner error means the publish itself
    // failed.
    if (!offline)
      log::warn(kTarget, "offline presence timed out");
    else if (!*offline)
      log::warn(kTarget, fmt::format("failed to set offline presence: {}", offline->error()));
    else
      log::info(kTarget, "presence set to offline");
  }
  co_await relay_.shutdown();
  log::info(kTarget, "tessary-pruv-acp stopped");
}

}  // namespace tessary_pruv_acp::main_loop
