// Turns driven end to end: the pool's driver against the scripted ACP agent
// (built on the ACP TypeScript SDK), every limit on virtual time.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "acp_test_support.hpp"
#include "queue_test_support.hpp"
#include "tessary_pruv_acp/pool/driver.hpp"

namespace {

using namespace acp_test;
namespace pool = tessary_pruv_acp::pool;
namespace pa = platform::async;
namespace q = tessary_pruv_acp::queue;
using tessary_pruv_acp::config::DedupMode;
using K = pool::PromptOutcome::Kind;

// Every event pushed by these tests lands on this one channel, and `ch` below is built from the
// same number, so checks of sessions, queue lengths and signals all address the turn that `push`
// fed.
const std::uint8_t kChannel = 1;

// Each case owns one I/O context, one virtual clock, one queue, one observer, one scripted agent
// and one driver; `start` rebuilds all of them, so a table-driven case can call it once per row.
class IntegrationPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every case runs the agent under node, so without node the whole fixture is skipped rather
    // than failed.
    if (!FakeAgent::available()) GTEST_SKIP() << "node is not installed";
  }
  void TearDown() override {
    // The driver is dropped first and the context then runs for 50 ms, so handlers it left queued
    // run while the agent, clock and queue still exist.
    driver.reset();
    io.run_for(50ms);
  }

  // Starts `slots` agents from `script` and the driver over them.
  void start(json script, std::size_t slots = 1, std::function<void(pool::PromptContext&)> tweak = {}) {
    // Each start is a fresh harness: the cases of a table share the fixture.
    driver.reset();
    // A context that has stopped, for instance after `run_io_until` returned, runs nothing until
    // restarted. So it is restarted, given 20 ms to finish what the previous row's driver left
    // behind, and restarted again before this row's work.
    io.restart();
    io.run_for(20ms);
    io.restart();
    // The queue runs in the same dedup mode that the context is given below, so a failed batch
    // goes back into the queue and its later events wait behind it.
    queue = q::EventQueue{DedupMode::Queue};
    // A fresh observer means `of_kind` counts only this row's events.
    observer = std::make_shared<RecordingObserver>();
    // The scripted agent is recreated, so `received` counts start at zero for this row.
    fake.emplace(std::move(script));
    pool::PoolStartup plan;
    plan.agent_command = "node";
    plan.agent_args = {(testsupport::source_dir() / "tests/support/fake-agent/fake-agent.mjs").string()};
    // The agent learns its script through this environment variable, pointing at the file the fake
    // agent wrote.
    plan.agent_env = {{"FAKE_AGENT_SCRIPT_FILE", fake->script_path().string()}};
    plan.agents = static_cast<std::uint32_t>(slots);
    plan.observer = observer;
    auto context = std::make_shared<pool::PromptContext>();
    context->clock = &clock;
    context->dedup_mode = DedupMode::Queue;
    // Defaults for every case: 30 s without activity ends a turn as idle and 600 s ends it
    // outright. `tweak` runs after these, so a row's own limits win.
    context->idle_timeout = 30s;
    context->max_turn_duration = 600s;
    if (tweak) tweak(*context);
    // One optional per slot, left empty if spawning fails; the assertion after the wait turns that
    // into a test failure.
    std::vector<std::optional<pool::OwnedAgent>> agents(slots);
    std::size_t ready = 0;
    for (std::size_t slot = 0; slot < slots; ++slot)
      asio::co_spawn(io, [&, slot]() -> pa::Task<void> {
        auto spawned = co_await pool::spawn_and_init(io.get_executor(), plan, slot, clock);
        if (spawned)
          agents[slot].emplace(pool::OwnedAgent::fresh(std::move(spawned->client), slot, spawned->protocol_version,
                                                       std::move(spawned->agent_name), std::nullopt));
        // Counted even when spawning failed, so the wait ends and the empty slot is reported
        // instead of a time-out.
        ++ready;
      }, asio::detached);
    ASSERT_TRUE(run_io_until(io, [&] { return ready == slots; }));
    for (auto& a : agents) ASSERT_TRUE(a);
    // The driver takes ownership of the agents and shares the context, plan and queue with the
    // fixture, which inspects the queue afterwards.
    driver.emplace(io.get_executor(), std::move(agents), context, plan, queue);
  }

  // Queues one event of the channel.
  nostr::Event push(int n, std::string content) {
    // The second argument grows with `n`, so later pushes carry later values than earlier ones.
    auto e = queue_test::raw_event(n, 1'700'000'000 + n);
    e.content = std::move(content);
    // The event is queued as a mention stamped with the virtual time. It is returned so steer
    // checks can compare its id with what the driver reports.
    queue.push({e, "mention", clock.now(), queue_test::channel(kChannel)});
    return e;
  }

  // The next input of the driver. With a step, virtual time moves by it
  // whenever nothing has arrived for a while: for waits that end by a
  // time-out or a back-off.
  pool::PoolInput take(std::chrono::nanoseconds step = {}) {
    std::optional<pool::PoolInput> got;
    // The coroutine writes into `got` on this stack frame. If `next` yields nothing, `got` stays
    // empty and the loop below ends in the throw.
    asio::co_spawn(io, [&]() -> pa::Task<void> {
      auto in = co_await driver->next();
      if (in) got = std::move(*in);
    }, asio::detached);
    // Without a step, each round waits up to 10 s of real time. With a step, each round waits 300
    // ms and then moves the virtual clock. For example, `take(5s)` against a 30 s idle limit needs
    // about six rounds; 200 rounds cap the virtual wait at 1000 s for that step.
    for (int i = 0; i < 200 && !got; ++i) {
      if (run_io_until(io, [&] { return got.has_value(); }, step.count() ? 300ms : 10s)) break;
      if (step.count()) clock.advance(io, step);
    }
    if (!got) throw std::runtime_error("no input from the pool");
    return std::move(*got);
  }
  pool::PromptResult take_result(std::chrono::nanoseconds step = {}) {
    auto in = take(step);
    // Any other input, such as a steer acknowledgement or a respawn result, is treated as a
    // failure of the case.
    if (!std::holds_alternative<pool::PromptResult>(in)) throw std::runtime_error("expected a turn result");
    return std::move(std::get<pool::PromptResult>(in));
  }
  void wait_prompts(std::size_t n) {
    // Counts are cumulative since `start`, so `wait_prompts(2)` waits for the second prompt of the
    // row, not two new ones.
    ASSERT_TRUE(run_io_until(io, [&] { return fake->received("session/prompt").size() >= n; }));
  }
  // Hands a result back to the driver and keeps what it said.
  bool handle(pool::PromptResult r) { return driver->handle(pool::PoolInput{std::move(r)}); }

  // Optional because each `start` builds a new agent from its own script.
  std::optional<FakeAgent> fake;
  asio::io_context io;
  // Virtual time moves only when a case or `take` advances it, so every limit and back-off is
  // reached deterministically.
  pa::VirtualTime clock;
  q::EventQueue queue{DedupMode::Queue};
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  // Optional so `start` and `TearDown` can destroy it before its context is reused.
  std::optional<pool::PoolDriver> driver;
  const q::ChannelId ch = queue_test::channel(kChannel);
};

TEST_F(IntegrationPool, StreamedTurnThenTheSessionIsReused) {
  const json chunk = {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hello"}}}};
  const json usage = {{"used", 1200}, {"size", 200000}, {"cost", {{"amount", 0.01}, {"currency", "USD"}}}};
  // Two scripted turns: the first streams a text chunk and a usage report before ending, and the
  // second ends at once.
  start(json{{"turns", json::array({json::array({{{"update", chunk}}, {{"usage", usage}}, {{"stop", "end_turn"}}}),
                                    json::array({{{"stop", "end_turn"}}})})}});
  push(1, "first question");
  auto started = driver->dispatch_pending();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, ch);
  // The turn is tracked from dispatch until its result is handled.
  EXPECT_TRUE(driver->turns_in_flight().contains(ch));
  auto r = take_result();
  // The turn has ended but its record is still there: a signal now reaches
  // nobody and is not reported as sent.
  EXPECT_FALSE(driver->signal_in_flight_task(ch, pool::ControlSignal::cancel()));
  EXPECT_EQ(r.outcome.kind, K::Ok);
  EXPECT_EQ(r.outcome.stop, acp::StopReason::EndTurn);
  // A successful turn hands no batch back to the queue.
  EXPECT_FALSE(r.batch);
  // The returned agent record carries the session the turn opened, and handling it returns the
  // agent to slot 0.
  EXPECT_EQ(r.agent.sessions.channel_sessions.at(ch), "sess-1");
  EXPECT_FALSE(handle(std::move(r)));
  EXPECT_TRUE(driver->pool().slot(0));
  EXPECT_FALSE(driver->turns_in_flight().contains(ch));

  // An owner's model switch for the idle channel checks the catalogue the
  // agent reported (none here).
  EXPECT_EQ(driver->pool().switch_idle_agent_model(ch, "m-1"), pool::IdleSwitchOutcome::UnsupportedModel);
  // A channel that never had a session gives NoSession, before any catalogue check.
  EXPECT_EQ(driver->pool().switch_idle_agent_model(queue_test::channel(9), "m-1"), pool::IdleSwitchOutcome::NoSession);

  push(2, "second question");
  ASSERT_EQ(driver->dispatch_pending().size(), 1u);
  r = take_result();
  EXPECT_EQ(r.outcome.kind, K::Ok);
  handle(std::move(r));

  // One `session/new` across two prompts shows the second turn reused the first session.
  EXPECT_EQ(fake->received("session/new").size(), 1u);
  auto prompts = fake->received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[0]["params"]["prompt"].dump().find("first question"), std::string::npos);
  EXPECT_NE(prompts[1]["params"]["prompt"].dump().find("second question"), std::string::npos);
  EXPECT_EQ(observer->of_kind("turn_started").size(), 2u);
  auto resolved = observer->of_kind("session_resolved");
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].payload["isNewSession"], true);
  EXPECT_EQ(resolved[1].payload["isNewSession"], false);
  EXPECT_EQ(resolved[1].context.session_id, "sess-1");
  auto completed = observer->of_kind("turn_completed");
  ASSERT_EQ(completed.size(), 2u);
  // The first completion event carries no session id, while the second resolution does.
  EXPECT_FALSE(completed[0].context.session_id);
  EXPECT_EQ(completed[0].context.channel_id, ch.to_string());
}

TEST_F(IntegrationPool, InitialMessageOnlyForANewSession) {
  // Three scripted turns for two questions: the initial message costs a prompt of its own on the
  // new session.
  start(json{{"turns", json::array({json::array(), json::array(), json::array()})}}, 1,
        [](pool::PromptContext& ctx) { ctx.initial_message = "Read the team notes first."; });
  for (int n = 1; n <= 2; ++n) {
    push(n, "question " + std::to_string(n));
    driver->dispatch_pending();
    auto r = take_result();
    EXPECT_EQ(r.outcome.kind, K::Ok);
    handle(std::move(r));
  }
  auto prompts = fake->received("session/prompt");
  ASSERT_EQ(prompts.size(), 3u);
  // The initial message opens the first prompt, and the two questions follow in the next two
  // prompts.
  const auto first = prompts[0]["params"]["prompt"][0]["text"].get<std::string>();
  EXPECT_TRUE(first.starts_with("Read the team notes first."));
  EXPECT_GT(first.size(), std::string("Read the team notes first.").size());  // the runtime block follows
  EXPECT_NE(prompts[1]["params"]["prompt"].dump().find("question 1"), std::string::npos);
  EXPECT_NE(prompts[2]["params"]["prompt"].dump().find("question 2"), std::string::npos);
}

TEST_F(IntegrationPool, LivenessWhileTheTurnRuns) {
  // A 10 s liveness interval against a turn that runs until cancelled.
  start(json{{"turns", json::array({json::array({{{"waitCancel", true}}})})}}, 1,
        [](pool::PromptContext& ctx) { ctx.turn_liveness_interval = 10s; });
  push(1, "work");
  driver->dispatch_pending();
  wait_prompts(1);
  for (int i = 0; i < 5; ++i) {  // 25 s
    clock.advance(io, 5s);
    io.poll();
  }
  // True while the turn is running, and the first cancel of the turn.
  EXPECT_TRUE(driver->signal_in_flight_task(ch, pool::ControlSignal::cancel()));
  handle(take_result());
  // 30 s more after the turn ended shows the beats stopped with it.
  clock.advance(io, 30s);
  io.poll();
  auto beats = observer->of_kind("turn_liveness");
  ASSERT_EQ(beats.size(), 2u);  // at 10 s and 20 s, none after the end
  EXPECT_EQ(beats[0].context.session_id, "sess-1");
  EXPECT_EQ(beats[0].context.channel_id, ch.to_string());
}

TEST_F(IntegrationPool, SteerAcceptedRefusedOrUnknown) {
  struct Case {
    const char* mode;
    acp::SteerAck::Kind ack;
    // Refuse and unknown share the error kind; only unknown makes the driver fall back to
    // cancelling the turn.
    bool fallback;  // cancel and merge
  };
  for (const auto& c : std::vector<Case>{{"accept", acp::SteerAck::Kind::Success, false},
                                         {"refuse", acp::SteerAck::Kind::Err, false},
                                         {"unknown", acp::SteerAck::Kind::Err, true}}) {
    SCOPED_TRACE(c.mode);
    // In the fallback row the turn waits for a cancel instead of ending by itself.
    const json last = c.fallback ? json{{"waitCancel", true}} : json{{"stop", "end_turn"}};
    start(json{{"steer", c.mode},
               {"turns", json::array({json::array({{{"runId", "run-1"}}, {{"waitSteer", true}}, last})})}});
    push(1, "long task");
    driver->dispatch_pending();
    wait_prompts(1);
    const auto late = push(2, "by the way");
    EXPECT_TRUE(driver->try_native_steer(ch, late, "mention"));
    // While the steer is pending, the late event is withheld from the queue rather than queued.
    EXPECT_EQ(queue.withheld_len(ch), 1u);
    auto in = take();
    ASSERT_TRUE(std::holds_alternative<pool::SteerAckEvent>(in));
    const auto& ack = std::get<pool::SteerAckEvent>(in);
    ASSERT_TRUE(ack.ack);
    EXPECT_EQ(ack.ack->kind, c.ack);
    EXPECT_EQ(ack.event_id, late.id_hex());
    driver->handle(std::move(in));
    EXPECT_EQ(queue.withheld_len(ch), 0u);
    // Handling the acknowledgement releases the withheld event. It is consumed when the steer
    // succeeded and queued again otherwise.
    EXPECT_EQ(queue.queued_len(ch), c.ack == acp::SteerAck::Kind::Success ? 0u : 1u);
    auto steers = fake->received("session/steer");
    ASSERT_EQ(steers.size(), 1u);
    EXPECT_NE(steers[0]["params"].dump().find("by the way"), std::string::npos);
    auto r = take_result();
    if (c.fallback) {
      // The running turn was cancelled; its batch comes back framed as a steer.
      EXPECT_EQ(r.outcome.kind, K::Cancelled);
      ASSERT_TRUE(r.batch);
      EXPECT_EQ(r.batch->steer_framing, true);
      // The cancelled turn's session is dropped from the returned agent record.
      EXPECT_FALSE(r.agent.sessions.channel_sessions.contains(ch));
    } else {
      EXPECT_EQ(r.outcome.kind, K::Ok);
    }
    handle(std::move(r));
    // Whatever was not delivered runs next, merged with the cancelled batch.
    if (c.ack != acp::SteerAck::Kind::Success) {
      wait_prompts(2);
      auto prompts = fake->received("session/prompt");
      EXPECT_NE(prompts[1]["params"]["prompt"].dump().find("by the way"), std::string::npos);
      if (c.fallback) EXPECT_NE(prompts[1]["params"]["prompt"].dump().find("long task"), std::string::npos);
    }
  }
}

TEST_F(IntegrationPool, CancelHonouredOrIgnored) {
  for (const bool honoured : {true, false}) {
    SCOPED_TRACE(honoured ? "honoured" : "ignored");
    // The ignored row uses an agent that never answers the cancel.
    start(json{{"turns", json::array({json::array({honoured ? json{{"waitCancel", true}} : json{{"hang", true}}})})}});
    push(1, "work");
    driver->dispatch_pending();
    wait_prompts(1);
    EXPECT_TRUE(driver->signal_in_flight_task(ch, pool::ControlSignal::cancel()));
    EXPECT_FALSE(driver->signal_in_flight_task(ch, pool::ControlSignal::cancel()));  // one signal per turn
    // Only the ignored row needs virtual time: 1 s steps carry the clock past the 5 s grace that
    // the outcome reports.
    auto r = take_result(honoured ? 0s : 1s);
    // Even with queue dedup, the cancelled batch is not returned to the queue.
    EXPECT_FALSE(r.batch);  // a cancel hands nothing back, even in queue mode
    EXPECT_EQ(fake->received("session/cancel").size(), 1u);
    if (honoured) {
      EXPECT_EQ(r.outcome.kind, K::Cancelled);
      handle(std::move(r));
      EXPECT_TRUE(driver->pool().slot(0));
    } else {
      EXPECT_EQ(r.outcome.kind, K::CancelDrainTimeout);
      EXPECT_EQ(r.outcome.grace, 5s);
      handle(std::move(r));
      EXPECT_FALSE(driver->pool().slot(0));  // replaced in the background
      EXPECT_TRUE(driver->circuits()[0].respawn_pending);
      // Steps of 500 ms let the respawn back-off elapse on the virtual clock.
      auto in = take(500ms);
      ASSERT_TRUE(std::holds_alternative<pool::RespawnResult>(in));
      driver->handle(std::move(in));
      EXPECT_TRUE(driver->pool().slot(0));
      auto errors = observer->of_kind("turn_error");
      ASSERT_EQ(errors.size(), 1u);
      // The drain time-out is the one error reported for this row.
      EXPECT_EQ(errors[0].payload["outcome"], "cancel_drain_timeout");
    }
    EXPECT_FALSE(driver->signal_in_flight_task(ch, pool::ControlSignal::cancel()));  // no turn any more
  }
}

TEST_F(IntegrationPool, IdleAndHardTimeouts) {
  struct Case {
    const char* name;
    json step;
    std::chrono::nanoseconds idle, hard;
    const char* label;
    bool requeued;
  };
  for (const auto& c : std::vector<Case>{
           {"idle, then a clean cancel", json{{"waitCancel", true}}, 30s, 600s, "idle_timeout", true},
           {"hard, silent for the whole turn", json{{"hang", true}}, 900s, 60s, "hard_timeout", false},
       }) {
    SCOPED_TRACE(c.name);
    start(json{{"turns", json::array({json::array({c.step})})}}, 1, [&](pool::PromptContext& ctx) {
      ctx.idle_timeout = c.idle;
      ctx.max_turn_duration = c.hard;
    });
    push(1, "work");
    driver->dispatch_pending();
    wait_prompts(1);
    auto r = take_result(5s);
    EXPECT_EQ(r.outcome.label(), c.label);
    if (r.outcome.recently_active) EXPECT_FALSE(*r.outcome.recently_active);  // 60 s of silence is not recent
    ASSERT_TRUE(r.batch);
    handle(std::move(r));
    // Either outcome replaces the agent; only the idle one retries the batch.
    EXPECT_TRUE(driver->circuits()[0].respawn_pending);
    // The idle batch comes back with one recorded failure, while the hard time-out drops it.
    EXPECT_EQ(queue.failure_count(ch), c.requeued ? 1u : 0u);
    EXPECT_EQ(queue.queued_len(ch), c.requeued ? 1u : 0u);
  }
}

TEST_F(IntegrationPool, ExitedAgentIsRespawnedAndTheBreakerOpensAndCloses) {
  // Heartbeat turns keep the queue out of it; every agent process exits on
  // its first prompt.
  start(json{{"turns", json::array({json::array({{{"exit", 1}}})})}});
  auto crash = [&] {
    // Heartbeat turns take no event from the queue, so nothing is requeued when the agent dies.
    driver->dispatch_heartbeat();
    EXPECT_TRUE(driver->heartbeat_in_flight());
    auto r = take_result();
    EXPECT_EQ(r.outcome.kind, K::Exited);
    // An exited agent loses its channel and heartbeat sessions.
    EXPECT_TRUE(r.agent.sessions.channel_sessions.empty() && !r.agent.sessions.heartbeat_session);
    return handle(std::move(r));
  };
  auto respawned = [&] {
    // Respawning is waited for with 500 ms steps of virtual time.
    auto in = take(500ms);
    ASSERT_TRUE(std::holds_alternative<pool::RespawnResult>(in));
    ASSERT_TRUE(std::get<pool::RespawnResult>(in).result);
    driver->handle(std::move(in));
    ASSERT_TRUE(driver->pool().slot(0));
  };
  // The first two crashes only schedule a respawn.
  EXPECT_FALSE(crash());
  EXPECT_FALSE(driver->heartbeat_in_flight());
  respawned();
  EXPECT_FALSE(crash());
  respawned();
  // The third crash within a minute opens the circuit: no agent is left.
  EXPECT_TRUE(crash());
  EXPECT_TRUE(driver->circuits()[0].open_until);
  // While the circuit is open, refilling schedules nothing.
  driver->refill_slots();
  EXPECT_FALSE(driver->circuits()[0].respawn_pending);  // still open
  // After 301 s of virtual time, refilling schedules one probe respawn.
  clock.advance(io, 301s);
  driver->refill_slots();  // half-open: a probe
  EXPECT_TRUE(driver->circuits()[0].respawn_pending);
  respawned();
  // A minute without crashes closes the circuit: the next crash backs off again.
  clock.advance(io, 61s);
  EXPECT_FALSE(crash());
  EXPECT_FALSE(driver->circuits()[0].open_until);
  // After the 61 s quiet spell, the older crashes are forgotten and only the new one is kept.
  EXPECT_EQ(driver->circuits()[0].crash_times.size(), 1u);
  auto errors = observer->of_kind("turn_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].payload["error"], "Agent process exited unexpectedly");
}

TEST_F(IntegrationPool, RotationByTurnCountAndByOwner) {
  // Four session ids are handed out in order, and sessions are limited to two turns each. The
  // fourth turn waits for a cancel, so the rotate signal has a running turn to end.
  start(json{{"sessionIds", {"s1", "s2", "s3", "s4"}},
             {"turns", json::array({json::array(), json::array(), json::array(), json::array({{{"waitCancel", true}}}),
                                    json::array()})}},
        1, [](pool::PromptContext& ctx) { ctx.max_turns_per_session = 2; });
  auto run_turn = [&](int n) {
    push(n, "message " + std::to_string(n));
    driver->dispatch_pending();
    auto r = take_result();
    EXPECT_EQ(r.outcome.kind, K::Ok);
    handle(std::move(r));
  };
  run_turn(1);
  EXPECT_EQ(driver->pool().slot(0)->sessions.turn_counts.at(ch), 1u);
  run_turn(2);  // the second turn reaches the limit: the session is dropped
  EXPECT_FALSE(driver->pool().slot(0)->sessions.channel_sessions.contains(ch));
  run_turn(3);
  // The third turn opened the second session, because the first was dropped after two turns.
  EXPECT_EQ(driver->pool().slot(0)->sessions.channel_sessions.at(ch), "s2");
  // The owner's rotate ends a running turn and drops its session.
  push(4, "long one");
  driver->dispatch_pending();
  wait_prompts(4);
  EXPECT_TRUE(driver->signal_in_flight_task(ch, pool::ControlSignal::rotate()));
  auto r = take_result();
  EXPECT_EQ(r.outcome.kind, K::Cancelled);
  EXPECT_FALSE(r.batch);
  handle(std::move(r));
  EXPECT_FALSE(driver->pool().slot(0)->sessions.channel_sessions.contains(ch));
  run_turn(5);
  // Three sessions in all: one for turns 1 and 2, one for turns 3 and 4, and one for turn 5.
  EXPECT_EQ(fake->received("session/new").size(), 3u);
  // With no turn running, rotating drops the idle agents' sessions.
  EXPECT_EQ(driver->pool().invalidate_channel_sessions(ch), 1u);
}

TEST_F(IntegrationPool, HeartbeatTurns) {
  start(json{{"turns", json::array({json::array(), json::array()})}});
  driver->dispatch_heartbeat();
  driver->dispatch_heartbeat();  // one heartbeat at a time
  auto r = take_result();
  EXPECT_TRUE(r.source.is_heartbeat());
  EXPECT_EQ(r.outcome.kind, K::Ok);
  handle(std::move(r));
  EXPECT_FALSE(driver->heartbeat_in_flight());
  driver->dispatch_heartbeat();
  handle(take_result());
  auto prompts = fake->received("session/prompt");
  // Three dispatches but two prompts: the second dispatch was dropped while the first heartbeat
  // ran.
  ASSERT_EQ(prompts.size(), 2u);
  const auto text = prompts[0]["params"]["prompt"][0]["text"].get<std::string>();
  EXPECT_TRUE(text.starts_with(q::kBuiltinHeartbeatPrompt));
  // A protocol-1 agent gets the runtime block in the text.
  EXPECT_GT(text.size(), q::kBuiltinHeartbeatPrompt.size());
  EXPECT_EQ(fake->received("session/new").size(), 1u);  // the heartbeat session is kept
  auto started = observer->of_kind("turn_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].payload["source"], "heartbeat");
  // A heartbeat turn is triggered by no event.
  EXPECT_EQ(started[0].payload["triggeringEventIds"], json::array());
}

TEST_F(IntegrationPool, SessionSetUpPerAgentKind) {
  const json models = {{"currentModelId", "m-small"},
                       {"availableModels", json::array({{{"modelId", "m-small"}, {"name", "small"}},
                                                        {{"modelId", "m-large"}, {"name", "large"}}})}};
  const json modes = {{"currentModeId", "default"}, {"availableModes", json::array({{{"id", "plan"}}})}};
  struct Case {
    const char* name;
    json protocol;
    bool inline_prompt;           // systemPrompt in session/new
    std::size_t set_system_prompt;  // requests over two sessions
  };
  // An Agent at protocol 2 gets the system prompt through a separate request. Other at protocol 2
  // gets it inline in `session/new`. Other at protocol 1 gets neither.
  for (const auto& c : std::vector<Case>{{"Agent", 2, false, 1}, {"Other", 2, true, 0}, {"Other", 1, false, 0}}) {
    SCOPED_TRACE(std::string(c.name) + " v" + c.protocol.dump());
    start(json{{"agentName", c.name},
               {"protocolVersion", c.protocol},
               {"setModel", true},
               {"sessionResult", {{"models", models}, {"modes", modes}}},
               {"turns", json::array({json::array(), json::array()})}},
          1, [](pool::PromptContext& ctx) {
            ctx.session.system_prompt = "You are helpful.";
            ctx.session.permission_mode = tessary_pruv_acp::config::PermissionMode::Plan;
            // One turn per session forces a second `session/new`, which shows whether unsupported
            // requests are asked again.
            ctx.max_turns_per_session = 1;
          });
    // Set before the first turn, so each session asks the agent for this model.
    driver->pool().slots()[0]->model = "m-large";
    for (int n = 1; n <= 2; ++n) {
      push(n, "hi");
      driver->dispatch_pending();
      auto r = take_result();
      EXPECT_EQ(r.outcome.kind, K::Ok);
      handle(std::move(r));
    }
    auto news = fake->received("session/new");
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(news[0]["params"].contains("systemPrompt"), c.inline_prompt);
    // The agent does not serve the method: count what went out.
    std::size_t sent = 0;
    for (const auto& w : observer->of_kind("acp_write"))
      sent += w.payload.dump().find("session/set_system_prompt") != std::string::npos;
    EXPECT_EQ(sent, c.set_system_prompt);
    auto set_model = fake->received("session/set_model");
    ASSERT_EQ(set_model.size(), 2u);
    EXPECT_EQ(set_model[0]["params"]["modelId"], "m-large");
    const auto& agent = *driver->pool().slot(0);
    // The catalogue reported in the session result was recorded.
    EXPECT_TRUE(agent.model_caps);
    if (std::string(c.name) == "Agent") {
      // Not served: remembered, so the second session did not ask again.
      EXPECT_EQ(agent.system_prompt_ext, pool::SystemPromptExt::No);
      EXPECT_FALSE(agent.has_system_prompt_support());
    }
    // The permission mode went out as a config option (not served: per-tool answers).
    auto captured = observer->of_kind("session_config_captured");
    ASSERT_FALSE(captured.empty());
    // The last captured configuration holds the modes the agent reported.
    EXPECT_EQ(captured.back().payload["modes"], modes);
  }
}

}  // namespace
