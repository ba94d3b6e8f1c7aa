/*
 * Runs a pool of agent processes that serve queued channel batches and periodic heartbeat turns,
 * all driven from one main loop through `handle`. Each `PoolInput` resolves state: a finished turn
 * releases its channel, requeues, dead-letters or drops its batch, and returns or respawns its
 * agent. A respawn result refills a slot or reopens that slot's circuit, and a steer ack finishes
 * a mid-turn message injection. After each input `dispatch_pending` hands ready batches to free
 * agents. `pool_.in_flight()` (keyed by task id), `in_flight_channels_`, `heartbeat_in_flight_`
 * and the per-slot `circuits_` are shared state that these methods must keep consistent with one
 * another.
 */
#include "tessary_pruv_acp/pool/driver.hpp"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "nostr/hex.hpp"
#include "nostr/nip19.hpp"
#include "nostr/util.hpp"
#include "platform/async/timeout.hpp"
#include "tessary_pruv_acp/observer/hub.hpp"
#include "tessary_pruv_sdk/message.hpp"

namespace tessary_pruv_acp::pool {

namespace pa = platform::async;
namespace asio = boost::asio;
using platform::json;
using K = PromptOutcome::Kind;

// Opens the text injected into a running turn by `try_native_steer`, so the agent can tell the new
// message from its original prompt.
const std::string_view kSteerHeading = "[New message \xE2\x80\x94 arrived while you were working]";
const std::string_view kSteerClosingNote =
    "Note: A new message arrived while you were working. Continue your in-progress work and incorporate the new "
    "message if it's relevant; if it's unrelated, you may briefly acknowledge it and carry on.";

// Returns zero or one MCP server spec. An empty command means none. The server name is the
// command's file stem, so "/opt/tools/pruv-mcp.py" gives "pruv-mcp", with "mcp" used when the stem
// is empty.
std::vector<acp::McpServer> build_mcp_servers(const std::string& mcp_command, const std::string& relay_url,
                                              const nostr::SecretKey& secret,
                                              const std::optional<std::string>& auth_tag) {
  if (mcp_command.empty()) return {};
  acp::McpServer server;
  const auto stem = std::filesystem::path(mcp_command).stem().string();
  server.name = stem.empty() ? "mcp" : stem;
  server.command = mcp_command;
  // The relay URL and the agent's secret key (nsec form) reach the MCP process only through its
  // environment. The auth tag is added only when present and non-empty.
  server.env.push_back({"TESSARY_PRUV_RELAY_URL", relay_url});
  server.env.push_back({"TESSARY_PRUV_PRIVATE_KEY", secret.to_nsec()});
  if (auth_tag && !auth_tag->empty()) server.env.push_back({"TESSARY_PRUV_AUTH_TAG", *auth_tag});
  return {server};
}

// Only I/O, timeout and protocol failures count as transport errors. `respawns_agent` replaces the
// process for these and keeps it for any other `AcpError`, such as an agent-reported error.
bool is_transport_error(const acp::AcpError& error) {
  using acp::AcpErrorKind;
  switch (error.kind) {
    case AcpErrorKind::Io:
    case AcpErrorKind::RequestTimeout:
    case AcpErrorKind::WriteTimeout:
    case AcpErrorKind::Protocol: return true;
    default: return false;
  }
}

// Chooses what happens to a finished turn's batch. A removed channel wins over any outcome, and
// cancelled turns requeue as cancelled. A timeout with `recently_active` true gives RequeueRecent,
// with false gives DeadLetterNoActivity, and with no value gives a plain Requeue.
BatchPlan plan_batch(const PromptOutcome& outcome, bool has_batch, bool channel_removed) {
  if (!has_batch) return BatchPlan::None;
  if (channel_removed) return BatchPlan::DropRemoved;
  switch (outcome.kind) {
    case K::Cancelled:
    case K::CancelDrainTimeout: return BatchPlan::RequeueCancelled;
    case K::TimedOut:
      if (outcome.recently_active) return *outcome.recently_active ? BatchPlan::RequeueRecent : BatchPlan::DeadLetterNoActivity;
      return BatchPlan::Requeue;
    default: return BatchPlan::Requeue;
  }
}

// Builds the user-facing notice for a batch that is given up. The two timeout plans quote
// `max_turn` in whole seconds, for example 900s. Any other plan names a reason taken from the
// outcome kind.
std::string failure_notice_text(const PromptOutcome& outcome, BatchPlan plan, std::chrono::nanoseconds max_turn) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(max_turn).count();
  if (plan == BatchPlan::DeadLetterNoActivity)
    return fmt::format(
        "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't process the last request (the turn exceeded the maximum duration ({}s)). "
        "Please re-send if it's still needed.",
        secs);
  if (plan == BatchPlan::RequeueRecent)
    return fmt::format(
        "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't process the last request after multiple retries (the turn exceeded the "
        "maximum duration ({}s)). Please re-send if it's still needed.",
        secs);
  // This fallback covers kinds with no specific reason, such as Cancelled. That is how
  // `recover_panicked_agent` gets "repeated failures".
  std::string reason = "repeated failures";
  if (outcome.kind == K::Error)
    reason = outcome.error.message();
  else if (outcome.kind == K::Exited)
    reason = "the agent process exited";
  else if (outcome.kind == K::TimedOut && !outcome.recently_active)
    reason = "the turn timed out";
  return fmt::format(
      "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't process the last request after multiple retries ({}). Please re-send if "
      "it's still needed.",
      reason);
}

// Ok and Cancelled keep the process. An Error keeps it only when it is not a transport error.
// Every other kind (exit, timeout, cancel-drain timeout) replaces the process.
bool respawns_agent(const PromptOutcome& outcome) {
  switch (outcome.kind) {
    case K::Ok:
    case K::Cancelled: return false;
    case K::Error: return is_transport_error(outcome.error);
    default: return true;
  }
}

// Returns the text for the observer's `turn_error` event, or nothing for successful and cancelled
// turns.
std::optional<std::string> turn_error_text(const PromptOutcome& outcome, std::chrono::nanoseconds max_turn,
                                           const std::optional<std::string>& batch_note) {
  switch (outcome.kind) {
    case K::Ok:
    case K::Cancelled: return std::nullopt;
    case K::Error: return outcome.error.message();
    case K::Exited: return "Agent process exited unexpectedly";
    case K::TimedOut:
      // With no activity information, the timeout is reported as inactivity. Otherwise the
      // hard-cap message gets `batch_note` appended, for example " — requeued for retry (recently
      // active)", or " (no batch to retry)" when no note was set.
      if (!outcome.recently_active) return "Agent session timed out due to inactivity";
      return fmt::format("Agent turn exceeded the maximum duration ({}s){}",
                         std::chrono::duration_cast<std::chrono::seconds>(max_turn).count(),
                         batch_note.value_or(" (no batch to retry)"));
    case K::CancelDrainTimeout:
      return fmt::format("Agent did not stop within {} after cancellation; the agent process is being replaced.",
                         acp::format_duration(outcome.grace));
  }
  return std::nullopt;
}

// `circuits_` has one entry per slot, sized to the larger of the given slots and the configured
// agent count. If two agents were handed over but four are configured, there are four circuits.
PoolDriver::PoolDriver(pa::Executor ex, std::vector<std::optional<OwnedAgent>> slots,
                       std::shared_ptr<const PromptContext> context, PoolStartup startup, queue::EventQueue& queue)
    : ex_(ex),
      pool_(ex, std::move(slots)),
      context_(std::move(context)),
      startup_(std::move(startup)),
      queue_(queue),
      circuits_(std::max<std::size_t>(pool_.slot_count(), startup_.agents)),
      respawns_(ex) {
  // Grows the slot vector to match `circuits_`. The added slots start empty and are filled later
  // by `refill_slots`.
  if (pool_.slot_count() < circuits_.size()) pool_.slots().resize(circuits_.size());
}

// Observer events are optional: with no observer this does nothing. The slot index is narrowed to
// 32 bits for the event.
void PoolDriver::emit(std::string_view kind, std::size_t slot, const std::optional<ChannelId>& channel,
                      const std::string& turn_id, json payload) {
  if (startup_.observer)
    startup_.observer->emit(kind, static_cast<std::uint32_t>(slot), observer::context_for(channel, std::nullopt, turn_id),
                            std::move(payload));
}

pa::TaskId PoolDriver::spawn_turn(TurnRequest request) {
  // A turn task that ends by an exception sends no result: tell the main
  // loop so that it collects the task's outcome at once.
  auto guarded = [](pa::Task<void> turn, InboxSender inbox) -> pa::Task<void> {
    try {
      co_await std::move(turn);
    } catch (...) {
      (void)inbox.try_send(PoolInput{TurnTaskEnded{}});
      // Rethrown so the task set still records the failure. `drain_ready_join_results` then sees
      // it and runs `recover_panicked_agent`.
      throw;
    }
  };
  // Both the turn and the guard get their own inbox sender. The turn posts its `PromptResult`, and
  // the guard posts only on an exception.
  auto task = guarded(run_prompt_task(std::move(request), context_, pool_.inbox_sender()), pool_.inbox_sender());
  return pool_.tasks().spawn(std::move(task));
}

// Starts turns until the queue has no ready batch or no agent can be claimed. Returns each started
// channel with the thread tags of its newest event.
std::vector<std::pair<ChannelId, queue::ThreadTags>> PoolDriver::dispatch_pending() {
  std::vector<std::pair<ChannelId, queue::ThreadTags>> started;
  auto& clock = *context_->clock;
  while (true) {
    auto batch = queue_.flush_next(clock.now());
    if (!batch) break;
    const auto channel = batch->channel_id;
    queue::ThreadTags tags;
    // Tags come from the last event in the batch, so a reply threads under the newest message.
    if (!batch->events.empty()) tags = queue::parse_thread_tags(batch->events.back().event);
    // Checked before the claim, so the log reports whether some agent already held a session for
    // this channel.
    const bool affinity = pool_.any_holds_session(channel);
    auto agent = pool_.try_claim(channel);
    // With no free agent, the batch goes back with its original timestamps so it keeps its place,
    // and the channel is marked complete. The loop stops at the first failed claim and leaves
    // later batches queued.
    if (!agent) {
      spdlog::debug("pool_exhausted (pending_channels={})", queue_.queued_channels() + 1);
      queue_.requeue_preserve_timestamps(std::move(*batch));
      queue_.mark_complete(channel, clock.now());
      break;
    }
    spdlog::debug("agent_claimed (agent={}, channel={}, affinity_hit={})", agent->slot, channel.to_string(), affinity);
    TaskMeta meta;
    meta.turn_id = nostr::uuid_v4();
    meta.agent_slot = agent->slot;
    meta.channel_id = channel;
    // The batch is kept in the task metadata only in Queue dedup mode. Only then can
    // `recover_panicked_agent` requeue it after a panic.
    if (context_->dedup_mode == config::DedupMode::Queue) meta.batch = *batch;
    // Each turn gets a fresh steer channel with capacity 1. The receiver goes into the agent's
    // client and the sender into `meta`, where `pool_.send_steer` can reach it.
    auto [steer_tx, steer_rx] = pa::make_channel<acp::SteerRequest>(1);
    if (agent->client.has_steer_rx()) {
      spdlog::critical(
          "install_steer_rx: previous turn's receiver was not consumed \xE2\x80\x94 stacking receivers would misroute "
          "steer requests across turns");
      std::abort();
    }
    agent->client.install_steer_rx(std::move(steer_rx));
    meta.steer_tx = std::move(steer_tx);
    // A one-shot control channel lets `signal_in_flight_task` send one signal to this turn.
    auto [control_tx, control_rx] = pa::make_oneshot<ControlSignal>();
    meta.control_tx = std::move(control_tx);
    const auto id = spawn_turn(TurnRequest{std::move(*agent), std::move(control_rx), meta.turn_id, std::move(batch),
                                           std::nullopt});
    // Metadata is stored under the task id because panic recovery looks it up by the failed task's
    // id.
    pool_.in_flight()[id] = std::move(meta);
    in_flight_channels_[channel] = tags;
    started.emplace_back(channel, std::move(tags));
  }
  spdlog::debug("dispatch_pending (dispatched={}, queue_depth={})", started.size(), queue_.queued_channels());
  return started;
}

// Tries to inject an event into the running turn without cancelling it. Returns false when the
// turn's steer channel does not accept it, and the log states that the fallback then is
// cancel+merge. On true, the outcome arrives later as a `SteerAckEvent`.
bool PoolDriver::try_native_steer(const ChannelId& channel, const nostr::Event& event, std::string_view label) {
  const auto event_id = event.id_hex();
  const auto block = queue::format_event_block(channel, std::nullopt, event, nullptr);
  std::string text = fmt::format("{}\n\n[Tessary-Pruv event: {}]\n{}\n\n{}", kSteerHeading, label, block,
                                 kSteerClosingNote);
  auto [ack_tx, ack_rx] = pa::make_oneshot<acp::SteerAck>();
  auto sent = pool_.send_steer(channel, acp::SteerRequest{{std::move(text)}, std::move(ack_tx)});
  if (!sent) {
    const auto& e = sent.error();
    spdlog::info("non-cancelling steer not accepted \xE2\x80\x94 falling back to cancel+merge (channel={}, error={})",
                 channel.to_string(), e.kind == SteerSendError::Kind::NoInFlightTurn ? "NoInFlightTurn" : e.text);
    return false;
  }
  // Marks the event as withheld in the queue so it is not dispatched again while the steer is
  // pending. `handle` later removes it on success or releases it otherwise.
  if (!queue_.mark_native_steer_pending(channel, event_id))
    spdlog::warn(
        "native steer accepted by read loop but event was not in queue to withhold \xE2\x80\x94 possible duplicate "
        "delivery if steer succeeds (channel={}, event_id={})",
        channel.to_string(), event_id);
  // Detached waiter that forwards the ack to the main loop. If the ack sender is dropped without
  // answering, `recv` gives nothing and the event carries an empty ack, which `handle` treats as a
  // failure.
  auto waiter = [](pa::OneshotReceiver<acp::SteerAck> rx, std::string id, ChannelId ch,
                   InboxSender inbox) -> pa::Task<void> {
    auto ack = co_await rx.recv();
    std::optional<acp::SteerAck> answer;
    if (ack) answer = std::move(*ack);
    (void)inbox.try_send(PoolInput{SteerAckEvent{std::move(id), ch, std::move(answer)}});
  };
  asio::co_spawn(ex_, waiter(std::move(ack_rx), event_id, channel, pool_.inbox_sender()), asio::detached);
  return true;
}

// At most one heartbeat runs at a time, and it is skipped whenever no agent is free. Unlike
// channel turns, it gets no batch, no control channel and no steer receiver.
void PoolDriver::dispatch_heartbeat() {
  if (heartbeat_in_flight_) return;
  auto agent = pool_.try_claim(std::nullopt);
  if (!agent) return;
  TaskMeta meta;
  meta.turn_id = nostr::uuid_v4();
  meta.agent_slot = agent->slot;
  const auto slot = agent->slot;
  // A configured heartbeat prompt overrides the built-in one.
  std::string prompt = context_->heartbeat_prompt.value_or(std::string(queue::kBuiltinHeartbeatPrompt));
  const auto id = spawn_turn(TurnRequest{std::move(*agent), std::nullopt, meta.turn_id, std::nullopt, std::move(prompt)});
  pool_.in_flight()[id] = std::move(meta);
  heartbeat_in_flight_ = true;
  spdlog::info("heartbeat_fired (agent={})", slot);
}

// Sends a control signal to the turn running on `channel`. The sender is taken out of `meta`
// before sending, so each turn can receive at most one signal and later calls return false.
bool PoolDriver::signal_in_flight_task(const ChannelId& channel, ControlSignal signal) {
  TaskMeta* meta = pool_.in_flight_for(channel);
  if (!meta || !meta->control_tx) return false;
  auto tx = std::move(*meta->control_tx);
  meta->control_tx.reset();
  // Reported as sent only when the running turn took it: a turn that has
  // already stopped listening cannot act on it.
  if (tx.is_closed()) return false;
  spdlog::info("control signal sent to in-flight task (channel={}, mode={})", channel.to_string(), signal.debug());
  return tx.send(std::move(signal));
}

// True only when no agent is pooled, no turn is in flight and no slot has a respawn pending.
// Nothing could then ever serve work.
bool PoolDriver::all_agents_dead() {
  if (pool_.occupied() + pool_.in_flight().size() != 0) return false;
  for (const auto& c : circuits_)
    if (c.respawn_pending) return false;
  return true;
}

// Posts a failure notice to the batch's channel in the background. Does nothing when the context
// has no relay.
void PoolDriver::spawn_failure_notice(const queue::FlushBatch& batch, std::string text) {
  auto relay = context_->relay;
  if (!relay) return;
  queue::ThreadTags tags;
  if (!batch.events.empty()) tags = queue::parse_thread_tags(batch.events.back().event);
  auto post = [](std::shared_ptr<RelayAccess> relay, queue::ThreadTags tags, ChannelId channel, std::string text,
                 pa::TimeSource& clock) -> pa::Task<void> {
    // Thread ids must be 64 hex characters, and anything else is treated as absent.
    auto parse = [](const std::optional<std::string>& hex) -> std::optional<nostr::EventId> {
      nostr::EventId id{};
      if (!hex || hex->size() != 64 || !nostr::from_hex_into(*hex, id)) return std::nullopt;
      return id;
    };
    std::optional<tessary_pruv_sdk::builders::ThreadRef> thread;
    // The notice replies under the thread root. The parent falls back to the root, so with only a
    // root tag both references are the root. With no valid root the notice is not threaded.
    if (auto root = parse(tags.root)) thread = tessary_pruv_sdk::builders::ThreadRef{*root, parse(tags.parent).value_or(*root)};
    auto built = tessary_pruv_sdk::builders::build_message(channel, text, thread, {}, false, {});
    if (!built) {
      spdlog::warn("failure notice: build failed: {} (channel={})", built.error().message(), channel.to_string());
      co_return;
    }
    auto event = nostr::sign_event(*built, relay->keys(), nostr::unix_now());
    // Publishing is bounded by `kNoticeLimit`. A timeout or a relay error is only logged.
    auto op = pa::timeout(clock, kNoticeLimit, relay->submit_event(std::move(event)));
    auto sent = co_await std::move(op);
    if (!sent)
      spdlog::warn("failure notice timed out (channel={})", channel.to_string());
    else if (!*sent)
      spdlog::warn("failure notice failed: {} (channel={})", sent->error().text, channel.to_string());
  };
  asio::co_spawn(ex_, post(std::move(relay), std::move(tags), batch.channel_id, std::move(text), *context_->clock),
                 asio::detached);
}

// Settles one finished turn: frees its metadata and channel, decides the batch's fate, reports
// errors, then returns or respawns the agent. Returns true only when every agent is dead and the
// process should exit.
bool PoolDriver::handle_prompt_result(PromptResult result) {
  auto& clock = *context_->clock;
  const auto slot = result.agent.slot;
  // Metadata is removed by agent slot, not task id, because a slot runs only one turn at a time.
  std::erase_if(pool_.in_flight(), [&](const auto& kv) { return kv.second.agent_slot == slot; });
  const auto& outcome = result.outcome;
  const auto channel = result.source.channel;
  std::optional<std::string> note;
  // A channel turn releases its channel in the queue, and a heartbeat turn, which has no channel,
  // clears the heartbeat flag instead.
  auto release = [&] {
    if (channel)
      queue_.mark_complete(*channel, clock.now());
    else
      heartbeat_in_flight_ = false;
  };
  if (result.batch) {
    auto batch = std::move(*result.batch);
    const auto events = batch.events.size();
    const auto ch = batch.channel_id.to_string();
    // Channels in `removed_` have their batches dropped, whatever the outcome.
    const auto plan = plan_batch(outcome, true, removed_.contains(batch.channel_id));
    switch (plan) {
      case BatchPlan::None: break;
      case BatchPlan::DropRemoved:
        spdlog::debug("dropping failed batch for removed channel (channel_id={}, events={})", ch, events);
        note = " \xE2\x80\x94 batch dropped (channel removed)";
        break;
      case BatchPlan::RequeueCancelled: {
        // When the batch carries no steer-framing preference, it is requeued with steer framing.
        const bool framing = batch.steer_framing.value_or(true);
        queue_.requeue_as_cancelled(std::move(batch), framing);
        break;
      }
      case BatchPlan::DeadLetterNoActivity:
        spdlog::error(
            "dead-lettering batch after hard-cap timeout (no recent activity) \xE2\x80\x94 discarding {} events "
            "(channel_id={}, events={})",
            events, ch, events);
        spawn_failure_notice(batch, failure_notice_text(outcome, plan, context_->max_turn_duration));
        note = " \xE2\x80\x94 dead-lettered (no recent activity)";
        break;
      case BatchPlan::RequeueRecent:
      case BatchPlan::Requeue: {
        if (plan == BatchPlan::RequeueRecent)
          spdlog::warn("hard-cap timeout with recent activity \xE2\x80\x94 requeueing for retry (channel_id={}, events={})",
                       ch, events);
        // A batch handed back by `requeue` is one the queue will not retry. It gets a failure
        // notice, and for the hard-cap timeout case the note calls it dead-lettered.
        auto returned = queue_.requeue(std::move(batch), clock.now(), std::chrono::system_clock::now());
        if (returned) {
          spawn_failure_notice(*returned, failure_notice_text(outcome, plan, context_->max_turn_duration));
          if (plan == BatchPlan::RequeueRecent) note = " \xE2\x80\x94 dead-lettered (retry budget exhausted)";
        } else if (plan == BatchPlan::RequeueRecent) {
          note = " \xE2\x80\x94 requeued for retry (recently active)";
        }
        break;
      }
    }
  }
  // Runs after the batch has been requeued or dropped.
  release();
  // Drops sessions for removed channels from the returning agent, whether it goes back to the pool
  // or to a respawn.
  for (const auto& removed : removed_) result.agent.sessions.invalidate_channel(removed);

  const auto label = outcome.label();
  const std::string model = result.agent.model.value_or("<none>");
  const auto pid = ::getpid();
  if (auto text = turn_error_text(outcome, context_->max_turn_duration, note)) {
    json payload{{"outcome", label}, {"error", *text}};
    // Only agent-reported errors carry a code worth passing to the observer.
    if (outcome.kind == K::Error && outcome.error.kind == acp::AcpErrorKind::AgentError)
      payload["code"] = outcome.error.code;
    emit("turn_error", slot, channel, result.turn_id, std::move(payload));
  }
  switch (outcome.kind) {
    case K::Ok: spdlog::debug("agent_returned (agent={}, outcome={})", slot, label); break;
    case K::Cancelled:
      spdlog::debug("agent_returned (cancelled) (agent={}, outcome={}, configured_model={}, pid={})", slot, label, model,
                    pid);
      break;
    case K::Error:
      if (is_transport_error(outcome.error))
        spdlog::warn("transport/protocol error \xE2\x80\x94 respawning agent (agent={}, outcome={}, configured_model={}, "
                     "pid={}, error={})",
                     slot, label, model, pid, outcome.error.message());
      else
        spdlog::warn("agent_returned (application error \xE2\x80\x94 pipe intact) (agent={}, outcome={}, "
                     "configured_model={}, pid={}, error={})",
                     slot, label, model, pid, outcome.error.message());
      break;
    case K::CancelDrainTimeout:
      spdlog::warn("agent_returned \xE2\x80\x94 respawning (cancel-drain timeout) (agent={}, outcome={}, configured_model={}, "
                   "pid={}, grace={})",
                   slot, label, model, pid, acp::format_duration(outcome.grace));
      break;
    default:
      spdlog::warn("agent_returned \xE2\x80\x94 respawning (agent={}, outcome={}, configured_model={}, pid={})", slot,
                   label, model, pid);
  }
  if (!respawns_agent(outcome)) {
    pool_.return_agent(std::move(result.agent));
    return false;
  }
  // Grows `circuits_` when the slot is past its end, so the index below is in range.
  if (slot >= circuits_.size()) circuits_.resize(slot + 1);
  const bool started = spawn_respawn_task(std::move(result.agent), slot, startup_, circuits_[slot], pool_.inbox_sender(),
                                          ex_, respawns_, clock, std::chrono::system_clock::now());
  // An exit is considered only when no respawn could be started, for example because the slot's
  // circuit is open.
  if (!started && all_agents_dead()) {
    spdlog::error("all agents dead \xE2\x80\x94 exiting");
    return true;
  }
  return false;
}

// Clears the pending flag whatever the result. On success the new process goes into the pool as a
// fresh agent with the startup model. On failure the slot's circuit stays open for
// `kRespawnFailureOpen`, and `refill_slots` skips the slot until then.
void PoolDriver::handle_respawn_result(RespawnResult result) {
  if (result.slot >= circuits_.size()) circuits_.resize(result.slot + 1);
  auto& circuit = circuits_[result.slot];
  circuit.respawn_pending = false;
  if (result.result) {
    auto& spawned = *result.result;
    pool_.return_agent(OwnedAgent::fresh(std::move(spawned.client), result.slot, spawned.protocol_version,
                                         std::move(spawned.agent_name), startup_.model));
    spdlog::info("respawn complete (agent={})", result.slot);
  } else {
    circuit.open_until = context_->clock->now() + kRespawnFailureOpen;
    spdlog::warn("respawn failed: {} \xE2\x80\x94 circuit re-opened (agent={})", result.result.error(), result.slot);
  }
}

// Cleans up after a turn task that ended by exception or abort and so sent no `PromptResult`. It
// requeues the kept batch, frees the channel or heartbeat flag, reports the panic and respawns the
// slot with no old agent.
void PoolDriver::recover_panicked_agent(const pa::TaskOutcome<void>& failed) {
  auto& clock = *context_->clock;
  auto it = pool_.in_flight().find(failed.id);
  // A task id with no metadata cannot be traced to a slot, so nothing is recovered.
  if (it == pool_.in_flight().end()) {
    spdlog::error("panic for unknown task {} \xE2\x80\x94 bug", failed.id);
    return;
  }
  TaskMeta meta = std::move(it->second);
  pool_.in_flight().erase(it);
  const auto slot = meta.agent_slot;
  if (meta.batch && meta.channel_id) {
    if (removed_.contains(*meta.channel_id)) {
      spdlog::debug("dropping panicked batch for removed channel (channel_id={})", meta.channel_id->to_string());
    } else {
      auto returned = queue_.requeue(std::move(*meta.batch), clock.now(), std::chrono::system_clock::now());
      // A batch whose retries are spent is given up with the same notice as
      // any other failed batch ("repeated failures"), not in silence.
      if (returned)
        spawn_failure_notice(*returned, failure_notice_text(PromptOutcome::cancelled(), BatchPlan::Requeue,
                                                            context_->max_turn_duration));
      spdlog::warn("requeued batch for panicked agent {}", slot);
    }
  }
  if (meta.channel_id) {
    queue_.mark_complete(*meta.channel_id, clock.now());
    // The channel must leave `in_flight_channels_` here, because no `PromptResult` will come to do
    // it.
    in_flight_channels_.erase(*meta.channel_id);
    spdlog::warn("cleared wedged in-flight channel {} from panicked agent {}", meta.channel_id->to_string(), slot);
  } else {
    heartbeat_in_flight_ = false;
    spdlog::warn("cleared wedged heartbeat_in_flight from panicked agent {}", slot);
  }
  emit("agent_panic", slot, meta.channel_id, meta.turn_id,
       json{{"outcome", "panic"}, {"error", fmt::format("Agent task panicked: {}", failed.panic)}});
  if (slot >= circuits_.size()) circuits_.resize(slot + 1);
  spawn_respawn_task(std::nullopt, slot, startup_, circuits_[slot], pool_.inbox_sender(), ex_, respawns_, clock,
                     std::chrono::system_clock::now());
}

// Collects every task that has already finished. Normal completions are skipped, since their
// results came through the inbox. Returns true as soon as a recovery leaves no agent alive.
bool PoolDriver::drain_ready_join_results() {
  while (auto outcome = pool_.tasks().try_join_next()) {
    if (outcome->done()) continue;
    spdlog::error("agent task panicked: {}", outcome->aborted() ? std::string("task was cancelled") : outcome->panic);
    recover_panicked_agent(*outcome);
    if (all_agents_dead()) return true;
  }
  return false;
}

// Starts a background respawn for each empty slot that has no turn running, no respawn pending and
// no open circuit. A circuit whose open period has passed is moved to half-open before the
// attempt.
void PoolDriver::refill_slots() {
  auto& clock = *context_->clock;
  const auto now = clock.now();
  for (std::size_t slot = 0; slot < pool_.slot_count(); ++slot) {
    if (pool_.slot(slot)) continue;
    bool out = false;
    // A claimed agent leaves its slot empty, so in-flight turns are checked to avoid respawning a
    // slot whose agent is busy.
    for (const auto& [id, meta] : pool_.in_flight()) out = out || meta.agent_slot == slot;
    auto& circuit = circuits_[slot];
    if (out || circuit.respawn_pending) continue;
    if (circuit.is_open(now)) continue;
    if (circuit.open_until) circuit.half_open(now);
    circuit.respawn_pending = true;
    spdlog::info("slot refill: spawning background respawn (agent={})", slot);
    auto refill = [](pa::Executor ex, PoolStartup plan, std::size_t slot, RespawnGuard guard,
                     pa::TimeSource& clock) -> pa::Task<void> {
      auto result = co_await spawn_and_init(ex, plan, slot, clock);
      // The guard posts the spawn result to the main loop as a `RespawnResult`, which
      // `handle_respawn_result` consumes.
      guard.send(std::move(result));
    };
    respawns_.spawn(refill(ex_, startup_, slot, RespawnGuard(pool_.inbox_sender(), slot), clock));
  }
}

// Main-loop entry for one input. Returns true when the process should exit. Every branch that
// keeps running ends with `dispatch_pending`, so freed agents or channels pick up queued work at
// once.
bool PoolDriver::handle(PoolInput input) {
  if (auto* result = std::get_if<PromptResult>(&input)) {
    // The channel is cleared before the result is handled, so it no longer counts as in flight
    // once dispatch runs.
    if (result->source.channel) in_flight_channels_.erase(*result->source.channel);
    if (handle_prompt_result(std::move(*result))) return true;
    if (drain_ready_join_results()) return true;
    dispatch_pending();
    return false;
  }
  if (auto* respawn = std::get_if<RespawnResult>(&input)) {
    handle_respawn_result(std::move(*respawn));
    dispatch_pending();
    return false;
  }
  if (auto* steer = std::get_if<SteerAckEvent>(&input)) {
    // Only a Success ack counts as delivered. An error ack whose error `falls_back_to_cancel`, or
    // a missing ack, counts as a failure. Only the error case also signals a cancelling steer.
    const bool success = steer->ack && steer->ack->kind == acp::SteerAck::Kind::Success;
    const bool fallback = steer->ack && steer->ack->kind == acp::SteerAck::Kind::Err && steer->ack->error &&
                          steer->ack->error->falls_back_to_cancel();
    spdlog::info(
        "non-cancelling steer ack received (channel={}, event_id={}, ack={}, release_withheld={}, drop_withheld={}, "
        "signal_fallback={})",
        steer->channel.to_string(), steer->event_id, steer->ack ? acp::debug_string(*steer->ack) : "Closed", !success,
        success, fallback);
    if (success) {
      // The steered message lengthens the turn, so the channel's in-flight deadline is extended by
      // the maximum turn duration in whole seconds.
      queue_.extend_in_flight_deadline(
          steer->channel,
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(context_->max_turn_duration).count()),
          context_->clock->now());
      // The agent already has the message, so the withheld event is removed rather than dispatched
      // again.
      queue_.remove_event(steer->channel, steer->event_id);
    } else {
      // The withheld event is released so it is delivered normally. In the fallback case the
      // running turn is also told to cancel and steer.
      queue_.release_native_steer(steer->channel, steer->event_id);
      if (fallback) signal_in_flight_task(steer->channel, ControlSignal::steer());
    }
    dispatch_pending();
    return false;
  }
  // Any other input, such as `TurnTaskEnded` from a failed turn task, only collects finished tasks
  // before dispatching.
  if (drain_ready_join_results()) {
    spdlog::error("all agents dead \xE2\x80\x94 exiting");
    return true;
  }
  dispatch_pending();
  return false;
}

}  // namespace tessary_pruv_acp::pool
