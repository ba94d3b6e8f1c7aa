/*
 * Runs one prompt turn for a pooled agent as a coroutine. It announces the turn to the observer
 * and, for a channel without a session, fetches core-memory and canvas sections. It then reuses or
 * creates the ACP session, may send the channel's initial message, and builds prompt blocks from
 * the batch or from the given text. It sends those blocks while racing an optional control
 * channel. Every path ends in finish, which applies the session effect, may publish a usage
 * metric, and hands the agent back through the result sender. TurnGuards lives for the whole task;
 * when it is destroyed it clears reactions, stops the liveness loop and emits turn_completed.
 */
#include "tessary_pruv_acp/pool/turn.hpp"

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/async/timeout.hpp"
#include "tessary_pruv_acp/observer/hub.hpp"
#include "tessary_pruv_acp/pool/marks.hpp"
#include "tessary_pruv_acp/pool/outcomes.hpp"
#include "tessary_pruv_core/runtime_context.hpp"

namespace tessary_pruv_acp::pool {

namespace pa = platform::async;
namespace asio = boost::asio;
using platform::json;

// The steer receiver is removed before the agent is handed back, so the next turn starts without
// one. The return value of try_send is discarded.
void send_prompt_result(ResultSender& results, std::string turn_id, OwnedAgent agent, PromptSource source,
                        PromptOutcome outcome, std::optional<queue::FlushBatch> batch) {
  agent.client.remove_steer_rx();
  (void)results.try_send(PoolInput{
      PromptResult{std::move(agent), std::move(turn_id), std::move(batch), std::move(outcome), std::move(source)}});
}

namespace {

// UTC wall-clock time cut to microseconds, so %S prints the seconds with their microsecond
// fraction, followed by a literal Z. It is the start stamp put into both observer contexts of the
// turn.
std::string rfc3339_now() {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// Truncates toward zero, so a 2.9 s duration logs as 2.
long long whole_secs(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Shared by the turn and its liveness loop, and the mutex guards both fields. TurnGuards sets
// finished exactly once, so the loop returns on its next wake-up even if the cancellation misses
// the sleep.
struct LivenessState {
  std::mutex mutex;
  std::optional<std::string> session_id;
  bool finished = false;
};

// Emits turn_liveness every interval until finished is set or the sleep is cancelled through
// liveness_abort. Deadlines advance from the first clock reading, not from each wake-up, so a slow
// emit does not shift later beats: with a 30 s interval they fall at start+30, +60, +90.
pa::Task<void> run_turn_liveness(std::optional<std::uint32_t> agent_index, acp::ObserverContext context,
                                 std::chrono::nanoseconds interval, std::shared_ptr<LivenessState> state,
                                 std::shared_ptr<acp::ObserverSink> observer, pa::TimeSource& clock) {
  auto next = clock.now();
  while (true) {
    next += interval;
    co_await clock.sleep_until(next);
    std::lock_guard lock(state->mutex);
    if (state->finished) co_return;
    // Copied on every beat, so beats after session resolution carry the id set there and earlier
    // beats carry none.
    context.session_id = state->session_id;
    observer->emit("turn_liveness", agent_index, context, json::object());
  }
}

// The three guards of a turn; they act when the task ends, after its result
// went out, also when it unwinds.
struct TurnGuards {
  // turn_completed
  std::shared_ptr<acp::ObserverSink> observer;
  std::optional<std::uint32_t> agent_index;
  std::string turn_id;
  std::optional<ChannelId> channel;
  // liveness
  std::shared_ptr<LivenessState> liveness = std::make_shared<LivenessState>();
  // Its slot is bound to the spawned liveness coroutine, so emitting it from the destructor
  // cancels the pending sleep.
  std::shared_ptr<asio::cancellation_signal> liveness_abort = std::make_shared<asio::cancellation_signal>();
  // reactions
  std::shared_ptr<RelayAccess> relay;
  // Filled only when a relay exists and the batch had triggering events; together with executor it
  // gates the cleanup spawn.
  std::vector<std::string> reaction_ids;
  std::optional<pa::Executor> executor;
  pa::TimeSource* clock = nullptr;

  TurnGuards() = default;
  // Copying is deleted so the destructor's side effects cannot be duplicated.
  TurnGuards(const TurnGuards&) = delete;
  // Runs at the task's end, after finish has sent the result. Reaction cleanup is spawned detached
  // with the moved ids and the shared relay, since it outlives this frame. Next, finished is set
  // under the lock before the abort fires, so a loop woken at that moment sees it and returns.
  // turn_completed is emitted last.
  ~TurnGuards() {
    if (relay && !reaction_ids.empty() && executor)
      asio::co_spawn(*executor, clear_reactions(relay, std::move(reaction_ids), *clock), asio::detached);
    {
      std::lock_guard lock(liveness->mutex);
      liveness->finished = true;
    }
    liveness_abort->emit(asio::cancellation_type::all);
    if (observer)
      observer->emit("turn_completed", agent_index, observer::context_for(channel, std::nullopt, turn_id),
                     json::object());
  }
};

// The turn's ending: session effect, metric and result.
pa::Task<void> finish(OwnedAgent agent, const PromptSource& source, const std::string& session_id,
                      const std::string& turn_id, TurnEnding ending, const PromptContext& ctx, ResultSender& results,
                      bool publish_metric) {
  // The session effect is applied first, while the agent is still owned here. Usage is taken
  // whenever publish_metric is set, but it is published only when a relay and agent keys are
  // present.
  apply_session_effect(agent.sessions, source, ending.effect);
  if (publish_metric) {
    auto usage = agent.client.usage().take();
    if (ctx.relay && ctx.agent_keys) {
      // Adapts RelayAccess to the observer's submitter interface and reduces a relay error to its
      // text. It holds a reference, which stays valid because the adapter lives on this frame
      // across the await that uses it.
      struct Submitter : observer::EventSubmitter {
        explicit Submitter(RelayAccess& r) : relay(r) {}
        pa::Task<std::expected<json, std::string>> submit_event(nostr::Event event) override {
          auto r = co_await relay.submit_event(std::move(event));
          if (!r) co_return std::unexpected(r.error().text);
          co_return std::move(*r);
        }
        RelayAccess& relay;
      } submitter(*ctx.relay);
      observer::TurnMetricContext metric{&submitter, &*ctx.agent_keys, ctx.owner_pubkey, ctx.harness_identity,
                                         ctx.clock, {}};
      co_await observer::publish_agent_turn_metric(metric, std::move(usage), source.channel, session_id, turn_id,
                                                   ending.metric);
    }
  }
  send_prompt_result(results, turn_id, std::move(agent), source, std::move(ending.outcome), std::move(ending.batch));
}

// Ending for paths that stop before a prompt answer. The session is kept and the metric reason is
// Error. The batch is handed back only in Queue dedup mode; in other modes its events are not
// returned.
TurnEnding early(PromptOutcome outcome, const PromptContext& ctx, const std::optional<queue::FlushBatch>& batch) {
  std::optional<queue::FlushBatch> back;
  if (ctx.dedup_mode == config::DedupMode::Queue) back = batch;
  return {SessionEffect::Keep, MetricStop::Error, std::move(outcome), std::move(back)};
}

}  // namespace

// Takes ownership of the agent and the batch. The context is shared, so the reference ctx stays
// valid across every suspension. Each path, early failures included, awaits finish exactly once
// and then returns.
pa::Task<void> run_prompt_task(TurnRequest request, std::shared_ptr<const PromptContext> context,
                               ResultSender results) {
  using namespace asio::experimental::awaitable_operators;
  const PromptContext& ctx = *context;
  auto& clock = *ctx.clock;
  OwnedAgent agent = std::move(request.agent);
  auto& batch = request.batch;
  const std::string turn_id = request.turn_id;
  // A batch makes this a channel turn. Without one the turn is a heartbeat, and prompt_text must
  // carry its text.
  const PromptSource source = batch ? PromptSource::for_channel(batch->channel_id) : PromptSource::heartbeat();
  const std::string started_at = rfc3339_now();
  // Set with no session id so turn_started is already tagged; it is set again with the id once the
  // session is resolved.
  agent.client.set_observer_context(observer::context_for_turn(source.channel, std::nullopt, turn_id, started_at));

  // Hex ids of the batch's events. They are reported in turn_started, used for the reactions added
  // later, and cleared by the guards.
  std::vector<std::string> triggering;
  if (batch)
    for (const auto& e : batch->events) triggering.push_back(e.event.id_hex());
  json started = json::object();
  started["source"] = source.channel ? std::string("channel") : std::string("heartbeat");
  started["triggeringEventIds"] = triggering;
  agent.client.emit_observer("turn_started", std::move(started));

  TurnGuards guards;
  guards.observer = agent.client.observer();
  guards.agent_index = agent.client.agent_index();
  guards.turn_id = turn_id;
  guards.channel = source.channel;
  // Captured here because the guards' destructor has no coroutine context from which to spawn the
  // cleanup.
  guards.executor = co_await asio::this_coro::executor;
  guards.clock = &clock;
  // Without an observer or an interval there is nothing to report, and no loop.
  if (agent.client.observer() && ctx.turn_liveness_interval > std::chrono::nanoseconds::zero()) {
    auto abort = guards.liveness_abort;
    // The completion handler keeps the abort signal alive for as long as the loop runs, and it
    // ignores the loop's exception, including the one from cancellation.
    asio::co_spawn(*guards.executor,
                   run_turn_liveness(agent.client.agent_index(), agent.client.observer_context(),
                                     ctx.turn_liveness_interval, guards.liveness, agent.client.observer(), clock),
                   asio::bind_cancellation_slot(abort->slot(), [abort](std::exception_ptr) {}));
  }
  if (ctx.relay && !triggering.empty()) {
    guards.relay = ctx.relay;
    guards.reaction_ids = triggering;
  }

  // Core memory and canvas for a channel's new session.
  std::optional<std::string> pending_canvas;
  // Sections are fetched only when a channel has no session yet; later turns read whatever was
  // cached.
  const bool has_session = agent.sessions.session_for(source) != nullptr;
  if (source.channel && !has_session) {
    const auto& ch = *source.channel;
    // Skipped if a core section is already cached. The fetch is bounded by kCoreFetchLimit. An
    // empty outer result means a timeout and an empty inner one means there is no section; only an
    // actual value is cached.
    if (ctx.memory_enabled && ctx.owner_pubkey && ctx.relay && ctx.agent_keys && !agent.sessions.core_sections.contains(ch)) {
      auto op = pa::timeout(clock, kCoreFetchLimit, build_core_section(ctx.relay, *ctx.agent_keys, *ctx.owner_pubkey));
      auto core = co_await std::move(op);
      if (!core) {
        spdlog::warn("core fetch timed out \xE2\x80\x94 emitting no section (channel={}, timeout_ms=3000)", ch.to_string());
      } else if (*core) {
        spdlog::info("injected NIP-AE core section into system prompt (channel={}, section_len={})", ch.to_string(),
                     (*core)->size());
        agent.sessions.core_sections[ch] = **core;
      }
    }
    // Fetched for channels whose info resolves to a type other than dm, asking the relay for at
    // most one event tagged with this channel. Unlike the core section, the result stays in
    // pending_canvas and is cached only once a session is actually created.
    if (!agent.sessions.canvas_sections.contains(ch) && ctx.channel_info && ctx.relay) {
      auto info = co_await ctx.channel_info->resolve(ch);
      if (info && info->channel_type != "dm") {
        json filters = json::array({json{{"kinds", {40100}}, {"#h", {ch.to_string()}}, {"limit", 1}}});
        auto op = pa::timeout(clock, kCanvasFetchLimit, ctx.relay->query(std::move(filters)));
        auto answer = co_await std::move(op);
        // Checked in order: timeout, then query error, then a response that is not an array. Each
        // case leaves pending_canvas empty.
        if (!answer)
          spdlog::warn("canvas fetch timed out \xE2\x80\x94 emitting no section (channel={}, timeout_ms=3000)",
                       ch.to_string());
        else if (!*answer)
          spdlog::warn("canvas query failed: {} \xE2\x80\x94 emitting no section (channel={})", answer->error().text,
                       ch.to_string());
        else if (!(*answer)->is_array())
          spdlog::warn("canvas query response is not a JSON array \xE2\x80\x94 emitting no section (channel={})",
                       ch.to_string());
        else
          pending_canvas = canvas_section_from_query_response(**answer, ch.to_string());
      }
    }
  }

  // Session resolution.
  std::optional<std::string> core_section, canvas_section;
  if (source.channel) {
    if (auto it = agent.sessions.core_sections.find(*source.channel); it != agent.sessions.core_sections.end())
      core_section = it->second;
    // A cached canvas wins. Otherwise the section fetched just now, if any, is used.
    if (auto it = agent.sessions.canvas_sections.find(*source.channel); it != agent.sessions.canvas_sections.end())
      canvas_section = it->second;
    else
      canvas_section = pending_canvas;
  }
  std::string session_id;
  bool new_session = false;
  if (const auto* held = agent.sessions.session_for(source)) {
    session_id = *held;
  } else {
    // Only channel sessions receive sections; heartbeat sessions get neither.
    auto created = co_await create_session_and_apply_model(agent, ctx.session, source.channel ? core_section : std::nullopt,
                                                           source.channel ? canvas_section : std::nullopt, clock);
    if (!created) {
      // On AgentExited every session is dropped, the heartbeat included; other errors leave the
      // sessions unchanged. session_id is still empty here, so finish and the result carry an
      // empty id.
      const bool exited = created.error().kind == acp::AcpErrorKind::AgentExited;
      if (exited) agent.sessions.invalidate_all();
      auto ending = early(exited ? PromptOutcome::exited() : PromptOutcome::failed(created.error()), ctx, batch);
      // publish_metric is false on every early ending. Only the final prompt path publishes.
      co_await finish(std::move(agent), source, session_id, turn_id, std::move(ending), ctx, results, false);
      co_return;
    }
    session_id = *created;
    new_session = true;
    if (source.channel) {
      spdlog::info("created session {} for channel {}", session_id, source.channel->to_string());
      // Caching the id makes later turns on this channel skip both section fetching and session
      // creation.
      agent.sessions.channel_sessions[*source.channel] = session_id;
      if (pending_canvas) agent.sessions.canvas_sections[*source.channel] = *pending_canvas;
    } else {
      spdlog::info("created heartbeat session {} for agent {}", session_id, agent.slot);
      agent.sessions.heartbeat_session = session_id;
    }
  }
  agent.client.set_observer_context(observer::context_for_turn(source.channel, session_id, turn_id, started_at));
  {
    // From here on, liveness beats report this session.
    std::lock_guard lock(guards.liveness->mutex);
    guards.liveness->session_id = session_id;
  }
  json resolved = json::object();
  resolved["sessionId"] = session_id;
  resolved["isNewSession"] = new_session;
  agent.client.emit_observer("session_resolved", std::move(resolved));

  // With system-prompt support, mode 2 is passed to the prepend helpers and the runtime context is
  // skipped. Otherwise mode 1 is used, and with_runtime appends the current runtime context
  // together with the agent's model, if one is set.
  const bool in_session = agent.has_system_prompt_support();
  const std::uint32_t mode = in_session ? 2 : 1;
  auto with_runtime = [&](std::string text) {
    if (in_session) return text;
    std::optional<std::string_view> model;
    if (agent.model) model = *agent.model;
    return tessary_pruv_core::runtime_context::append_current_runtime_context(text, model);
  };

  // Initial message of a channel's new session.
  if (new_session && source.channel && ctx.initial_message) {
    const auto ch = source.channel->to_string();
    spdlog::info("sending initial_message to session {} for channel {}", session_id, ch);
    auto text = with_runtime(prepend_canvas_for_legacy(
        mode, canvas_section, prepend_base_for_legacy(mode, ctx.session.base_prompt, *ctx.initial_message)));
    // The turn's steers are for its prompt, not for this message: keep the
    // receiver out of this read.
    auto steer_rx = agent.client.take_steer_rx();
    std::vector<std::string> initial{std::move(text)};
    auto send = agent.client.session_prompt_blocks_with_idle_timeout(session_id, std::move(initial), ctx.idle_timeout,
                                                                     ctx.max_turn_duration);
    auto answer = co_await std::move(send);
    if (steer_rx) agent.client.install_steer_rx(std::move(*steer_rx));
    if (answer) {
      spdlog::info("initial_message complete for channel {}: {}", ch, acp::to_wire(*answer));
    } else {
      const auto& error = answer.error();
      std::optional<TurnEnding> ending;
      // AgentExited and HardTimeout drop every session. IdleTimeout cancels the prompt and drops
      // only this source's session, unless the cancel shows the agent has exited. Any other error
      // drops this source's session.
      if (error.kind == acp::AcpErrorKind::AgentExited) {
        agent.sessions.invalidate_all();
        ending = early(PromptOutcome::exited(), ctx, batch);
      } else if (error.kind == acp::AcpErrorKind::HardTimeout) {
        // recent is true when the silence before the cap was shorter than kRecentActivity, and it
        // is carried into the outcome.
        const bool recent = error.duration < kRecentActivity;
        spdlog::error(
            "hard timeout ({}s cap, silence {}, recently_active={}) during initial_message for channel {} \xE2\x80\x94 "
            "agent process is unrecoverable",
            whole_secs(ctx.max_turn_duration), acp::format_duration(error.duration), recent, ch);
        agent.sessions.invalidate_all();
        ending = early(PromptOutcome::hard_timeout(recent), ctx, batch);
      } else if (error.kind == acp::AcpErrorKind::IdleTimeout) {
        spdlog::warn("initial_message idle timeout ({}s) for channel {} \xE2\x80\x94 cancelling",
                     whole_secs(ctx.idle_timeout), ch);
        auto cancel = co_await agent.client.cancel_with_cleanup(session_id);
        if (!cancel && cancel.error().kind == acp::AcpErrorKind::AgentExited) {
          agent.sessions.invalidate_all();
          ending = early(PromptOutcome::exited(), ctx, batch);
        } else {
          if (!cancel)
            spdlog::error("cancel_with_cleanup failed during initial_message timeout: {}", cancel.error().message());
          agent.sessions.invalidate(source);
          ending = early(PromptOutcome::idle_timeout(), ctx, batch);
        }
      } else {
        spdlog::error("initial_message failed for channel {}: {} \xE2\x80\x94 invalidating session", ch, error.message());
        agent.sessions.invalidate(source);
        ending = early(PromptOutcome::failed(error), ctx, batch);
      }
      // Each branch above sets ending before this point.
      co_await finish(std::move(agent), source, session_id, turn_id, std::move(*ending), ctx, results, false);
      co_return;
    }
  }

  // The prompt.
  std::vector<std::string> blocks;
  // prompt_text takes precedence over the batch. A heartbeat without text fails with a protocol
  // error, and no batch goes back.
  if (request.prompt_text) {
    blocks.push_back(with_runtime(prepend_base_for_legacy(mode, ctx.session.base_prompt, *request.prompt_text)));
  } else if (!batch) {
    spdlog::error("run_prompt_task: no batch and no prompt_text \xE2\x80\x94 returning agent");
    std::string what = "no batch and no prompt_text";
    auto ending = early(PromptOutcome::failed(acp::AcpError::protocol(std::move(what))), ctx, std::nullopt);
    co_await finish(std::move(agent), source, session_id, turn_id, std::move(ending), ctx, results, false);
    co_return;
  } else {
    const auto ch = batch->channel_id;
    queue::PromptInputs inputs;
    inputs.core_section = core_section;
    if (ctx.channel_info) inputs.channel_info = co_await ctx.channel_info->resolve(ch);
    // Conversation context needs a nonzero limit, a relay and at least one event, and it is keyed
    // off the thread tags of the last event. A thread root fetches that thread; without a root,
    // only a dm channel fetches its history, and any other channel gets no context.
    if (ctx.context_message_limit != 0 && ctx.relay && !batch->events.empty()) {
      const auto tags = queue::parse_thread_tags(batch->events.back().event);
      if (tags.root)
        inputs.conversation = co_await fetch_thread_context(*ctx.relay, ch, *tags.root, ctx.context_message_limit, clock);
      else if (inputs.channel_info && inputs.channel_info->channel_type == "dm")
        inputs.conversation = co_await fetch_dm_context(*ctx.relay, ch, ctx.context_message_limit, clock);
    }
    if (ctx.relay) {
      // Profiles are looked up for the pubkeys in both the batch and the fetched conversation, and
      // only when there are any.
      auto keys = collect_prompt_pubkeys(batch->events, inputs.conversation);
      if (!keys.empty()) inputs.profiles = co_await fetch_prompt_profile_lookup(*ctx.relay, std::move(keys), clock);
    }
    inputs.base_prompt = ctx.session.base_prompt;
    inputs.system_prompt = ctx.session.system_prompt;
    inputs.team_instructions = ctx.session.team_instructions;
    inputs.canvas_section = canvas_section;
    inputs.sections_in_session = in_session;
    // A slash command becomes the first block, ahead of the formatted prompt blocks.
    if (auto slash = queue::slash_command_for_batch(*batch, ctx.agent_names)) {
      spdlog::info("slash-command pass-through (channel={}, command={})", ch.to_string(), *slash);
      blocks.push_back(*slash);
    }
    std::optional<std::string_view> model;
    if (agent.model) model = *agent.model;
    for (auto& b : queue::format_prompt_with_model(*batch, inputs, model)) blocks.push_back(std::move(b));
    // Reactions are added detached once the prompt is built; the guards clear the same ids when
    // the turn ends.
    if (ctx.relay && !triggering.empty())
      asio::co_spawn(*guards.executor, add_reactions(ctx.relay, triggering, std::string(kSpeech), clock),
                     asio::detached);
  }

  EndingSettings settings{ctx.dedup_mode, ctx.max_turns_per_session, ctx.idle_timeout, ctx.max_turn_duration,
                          agent.slot};
  auto prompt = agent.client.session_prompt_blocks_with_idle_timeout(session_id, std::move(blocks), ctx.idle_timeout,
                                                                     ctx.max_turn_duration);
  std::optional<acp::AcpResult<acp::StopReason>> answered;
  std::optional<ControlSignal> signal;
  if (!request.control) {
    answered = co_await std::move(prompt);
  } else {
    // rx is taken by value, so the receiver belongs to this coroutine's frame while it waits.
    auto control = [](ControlReceiver rx) -> pa::Task<ControlSignal> {
      auto got = co_await rx.recv();
      co_return got ? std::move(*got) : ControlSignal::cancel();  // a closed channel counts as cancel
    };
    // The || operator resumes when the first side completes and cancels the other. Index 0 holds
    // the prompt's answer and index 1 the control signal.
    auto raced = co_await (std::move(prompt) || control(std::move(*request.control)));
    if (raced.index() == 0)
      answered = std::move(std::get<0>(raced));
    else
      signal = std::move(std::get<1>(raced));
  }

  TurnEnding ending;
  if (answered) {
    if (*answered) {
      // When end_failed returns nothing, the turn takes the cancel path instead, and the result of
      // the cleanup decides the ending.
      ending = end_answered(agent.sessions, source, **answered, settings);
    } else if (auto failed = end_failed(answered->error(), session_id, settings, batch)) {
      ending = std::move(*failed);
    } else {
      auto cancel = co_await agent.client.cancel_with_cleanup(session_id);
      ending = end_idle_cancel(cancel, source, settings, batch);
    }
  } else {
    // The model switch is recorded on the agent before the cancel, so the agent handed back
    // carries the new model.
    if (signal->kind == ControlSignal::Kind::SwitchModel) {
      agent.model = signal->model_id;
      agent.model_overridden = true;
    }
    std::optional<acp::AcpResult<acp::StopReason>> cancel;
    // Only a prompt still in flight is cancelled. Its hard deadline is cleared first, and the
    // cancel waits at most kControlCancelWait. When nothing is in flight, cancel stays empty for
    // end_control.
    if (agent.client.prompt_in_flight()) {
      agent.client.clear_hard_deadline();
      cancel = co_await agent.client.cancel_with_cleanup_until(
          session_id, pa::deadline_after(clock.now(), kControlCancelWait));
    }
    ending = end_control(*signal, cancel, agent.sessions, source, settings, batch);
  }
  // The only finish call that publishes the turn metric.
  co_await finish(std::move(agent), source, session_id, turn_id, std::move(ending), ctx, results, true);
}

}  // namespace tessary_pruv_acp::pool
