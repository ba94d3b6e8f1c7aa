// The pool's decisions without I/O: session bookkeeping, how a turn ends,
// the circuit breaker and the system prompt's composition.
#include <gtest/gtest.h>

#include "queue_test_support.hpp"
#include "tessary_pruv_acp/pool/outcomes.hpp"
#include "tessary_pruv_acp/pool/respawn.hpp"
#include "tessary_pruv_acp/pool/session_setup.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessary_pruv_acp::pool;
namespace acp = tessary_pruv_acp::acp;
using tessary_pruv_acp::config::DedupMode;
using queue_test::channel;
using K = PromptOutcome::Kind;

// Gives channels 1 and 2 a session, a turn count of 2 and both sections, plus a heartbeat session
// with 4 turns, so each invalidation below can be checked against state that is really there.
SessionState with_sessions() {
  SessionState s;
  for (std::uint8_t n : {1, 2}) {
    s.channel_sessions[channel(n)] = "s" + std::to_string(n);
    s.turn_counts[channel(n)] = 2;
    s.core_sections[channel(n)] = "core";
    s.canvas_sections[channel(n)] = "canvas";
  }
  s.heartbeat_session = "hb";
  s.heartbeat_turns = 4;
  return s;
}

TEST(PoolSessionState, InvalidationForgetsSectionsWithTheSession) {
  auto s = with_sessions();
  // Invalidating returns whether a session existed, and clears the turn count and both sections
  // along with the session entry.
  EXPECT_TRUE(s.invalidate_channel(channel(1)));
  EXPECT_FALSE(s.channel_sessions.contains(channel(1)));
  EXPECT_FALSE(s.turn_counts.contains(channel(1)));
  EXPECT_FALSE(s.core_sections.contains(channel(1)));
  EXPECT_FALSE(s.canvas_sections.contains(channel(1)));
  // Without a session its counter and sections still go.
  s.turn_counts[channel(3)] = 1;
  s.core_sections[channel(3)] = "c";
  EXPECT_FALSE(s.invalidate_channel(channel(3)));
  EXPECT_FALSE(s.turn_counts.contains(channel(3)));
  EXPECT_FALSE(s.core_sections.contains(channel(3)));

  // Heartbeat invalidation resets only the heartbeat session and its counter; channel 2's session
  // must survive it.
  s.invalidate(PromptSource::heartbeat());
  EXPECT_FALSE(s.heartbeat_session);
  EXPECT_EQ(s.heartbeat_turns, 0u);
  EXPECT_TRUE(s.channel_sessions.contains(channel(2)));

  s.invalidate_all();
  EXPECT_TRUE(s.channel_sessions.empty() && s.turn_counts.empty() && s.core_sections.empty() &&
              s.canvas_sections.empty());
}

TEST(PoolSessionState, DebugAndLabelForms) {
  const auto ch = channel(1);
  EXPECT_EQ(PromptSource::heartbeat().debug(), "Heartbeat");
  EXPECT_EQ(PromptSource::for_channel(ch).debug(), "Channel(" + ch.to_string() + ")");
  EXPECT_EQ(PromptSource::for_channel(ch).label(), "channel " + ch.to_string());
  EXPECT_EQ(ControlSignal::switch_model("m-1").debug(), "SwitchModel(\"m-1\")");
  EXPECT_EQ(ControlSignal::rotate().debug(), "Rotate");
}

// Builds a one-event batch for the given channel, so tests can see whether an ending hands the
// batch back.
queue_test::q::FlushBatch batch_of(std::uint8_t ch) {
  queue_test::q::FlushBatch b;
  b.channel_id = channel(ch);
  b.events.push_back({queue_test::raw_event(1, 1'700'000'000), "mention", {}});
  return b;
}

// The first two fields are the dedup mode and the turn limit; the test table treats a limit of 0
// as no limit, since case three never rotates on EndTurn alone.
EndingSettings settings(DedupMode dedup, std::uint32_t max_turns = 0) {
  return {dedup, max_turns, 30s, 7200s, 2};
}

TEST(PoolTurnEnding, AnsweredPromptsRotateOnStopReasonOrTurnLimit) {
  const auto src = PromptSource::for_channel(channel(1));
  // Each case feeds a sequence of stop reasons into one session and lists, per turn, whether the
  // source is forgotten, plus the metric of the last turn.
  struct Case {
    std::uint32_t max_turns;
    std::vector<acp::StopReason> answers;
    std::vector<bool> rotated;
    MetricStop last_metric;
  };
  using S = acp::StopReason;
  // Case one, limit 3: the third EndTurn reaches the limit and rotates, then the fresh session
  // starts counting from zero, so the fourth does not. Case two: MaxTokens rotates on turn two and
  // resets the count, so turn three is only the first turn of the new session.
  const std::vector<Case> cases = {
      {3, {S::EndTurn, S::EndTurn, S::EndTurn, S::EndTurn}, {false, false, true, false}, MetricStop::EndTurn},
      {3, {S::EndTurn, S::MaxTokens, S::EndTurn}, {false, true, false}, MetricStop::EndTurn},
      {0, {S::EndTurn, S::EndTurn, S::MaxTurnRequests}, {false, false, true}, MetricStop::Unknown},
      {0, {S::Refusal}, {false}, MetricStop::Unknown},
      {0, {S::Cancelled}, {false}, MetricStop::Cancelled},
      {0, {S::MaxTokens}, {true}, MetricStop::MaxTokens},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SessionState s;
    s.channel_sessions[channel(1)] = "s";
    TurnEnding last;
    for (std::size_t t = 0; t < cases[i].answers.size(); ++t) {
      // Settings are rebuilt every turn, so the turn count must live in the session state rather
      // than in the settings.
      last = end_answered(s, src, cases[i].answers[t], settings(DedupMode::Queue, cases[i].max_turns));
      EXPECT_EQ(last.effect == SessionEffect::ForgetSource, cases[i].rotated[t]) << "case " << i << " turn " << t;
      EXPECT_EQ(last.outcome.kind, K::Ok);
      EXPECT_FALSE(last.batch);  // an answered prompt never hands its batch back
      apply_session_effect(s, src, last.effect);
      // After a rotation the source has no session, so one is put back to stand in for the session
      // the pool would open before the next prompt.
      if (!s.channel_sessions.contains(channel(1))) s.channel_sessions[channel(1)] = "next";
    }
    EXPECT_EQ(last.metric, cases[i].last_metric) << "case " << i;
  }
  // Heartbeat turns count on their own counter.
  SessionState s;
  s.heartbeat_session = "hb";
  // With a limit of 1 the very first heartbeat turn reaches it and forgets the heartbeat session.
  auto e = end_answered(s, PromptSource::heartbeat(), S::EndTurn, settings(DedupMode::Drop, 1));
  EXPECT_EQ(e.effect, SessionEffect::ForgetSource);
}

// end_failed returns nothing when the caller must first cancel the running prompt; only the idle
// timeout row expects that.
TEST(PoolTurnEnding, FailedPromptTable) {
  struct Case {
    acp::AcpError error;
    DedupMode dedup;
    bool needs_cancel;
    SessionEffect effect;
    K outcome;
    std::optional<bool> recent;
    bool batch_back;
  };
  using acp::AcpErrorKind;
  // Queue mode hands the batch back for a retry and Drop mode does not. The two hard-timeout rows
  // differ only in the elapsed time, and that alone flips recently_active from true to false.
  const std::vector<Case> cases = {
      {acp::AcpError::agent_exited(), DedupMode::Queue, false, SessionEffect::ForgetAll, K::Exited, {}, true},
      {acp::AcpError::agent_exited(), DedupMode::Drop, false, SessionEffect::ForgetAll, K::Exited, {}, false},
      {acp::AcpError::timed(AcpErrorKind::IdleTimeout, 30s), DedupMode::Queue, true, {}, {}, {}, false},
      {acp::AcpError::timed(AcpErrorKind::HardTimeout, 45s), DedupMode::Queue, false, SessionEffect::ForgetAll,
       K::TimedOut, true, true},
      {acp::AcpError::timed(AcpErrorKind::HardTimeout, 60s), DedupMode::Queue, false, SessionEffect::ForgetAll,
       K::TimedOut, false, true},
      {acp::AcpError::agent_error(-32000, "boom"), DedupMode::Queue, false, SessionEffect::Keep, K::Error, {}, true},
      {acp::AcpError::io("broken pipe"), DedupMode::Drop, false, SessionEffect::ForgetSource, K::Error, {}, false},
      {acp::AcpError::timed(AcpErrorKind::WriteTimeout, 30s), DedupMode::Queue, false, SessionEffect::ForgetSource,
       K::Error, {}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto e = end_failed(c.error, "sess", settings(c.dedup), batch_of(1));
    // Asserted rather than expected, because the remaining checks dereference the result.
    ASSERT_EQ(!e, c.needs_cancel) << "case " << i;
    if (!e) continue;
    EXPECT_EQ(e->effect, c.effect) << "case " << i;
    EXPECT_EQ(e->outcome.kind, c.outcome) << "case " << i;
    EXPECT_EQ(e->outcome.recently_active, c.recent) << "case " << i;
    EXPECT_EQ(e->metric, MetricStop::Error) << "case " << i;
    EXPECT_EQ(e->batch.has_value(), c.batch_back) << "case " << i;
  }
}

// After an idle timeout the pool sends a cancel, and its result picks the ending: a clean cancel
// keeps the session, an exited agent forgets every session, and any other error forgets only this
// source.
TEST(PoolTurnEnding, IdleCancellationTable) {
  const auto src = PromptSource::for_channel(channel(1));
  struct Case {
    acp::AcpResult<acp::StopReason> cancel;
    SessionEffect effect;
    MetricStop metric;
    K outcome;
  };
  const std::vector<Case> cases = {
      {acp::StopReason::Cancelled, SessionEffect::Keep, MetricStop::Cancelled, K::TimedOut},
      {std::unexpected(acp::AcpError::agent_exited()), SessionEffect::ForgetAll, MetricStop::Error, K::Exited},
      {std::unexpected(acp::AcpError::io("x")), SessionEffect::ForgetSource, MetricStop::Error, K::TimedOut},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto e = end_idle_cancel(cases[i].cancel, src, settings(DedupMode::Queue), batch_of(1));
    EXPECT_EQ(e.effect, cases[i].effect) << i;
    EXPECT_EQ(e.metric, cases[i].metric) << i;
    EXPECT_EQ(e.outcome.kind, cases[i].outcome) << i;
    // The label follows the kind, so an idle timeout whose cancel failed with an I/O error still
    // reports idle_timeout.
    EXPECT_EQ(e.outcome.label(), cases[i].outcome == K::Exited ? "exited" : "idle_timeout") << i;
    // Every row hands the batch back, whatever the cancel result.
    EXPECT_TRUE(e.batch) << i;
  }
}

TEST(PoolTurnEnding, ControlSignalTable) {
  const auto src = PromptSource::for_channel(channel(1));
  using acp::AcpErrorKind;
  // cancel holds the result of cancelling the running prompt; batch_framing is doubly optional,
  // the outer level saying whether a batch comes back and the inner one giving its steer_framing.
  struct Case {
    ControlSignal signal;
    DedupMode dedup;
    std::optional<acp::AcpResult<acp::StopReason>> cancel;  // none: the prompt had already been answered
    K outcome;
    SessionEffect effect;
    bool session_kept;  // after the effect
    std::optional<std::optional<bool>> batch_framing;  // none: no batch back
    std::chrono::nanoseconds grace;
  };
  const auto clean = std::optional<acp::AcpResult<acp::StopReason>>(acp::StopReason::Cancelled);
  auto failed = [](acp::AcpError e) {
    return std::optional<acp::AcpResult<acp::StopReason>>(std::unexpected(std::move(e)));
  };
  // Steer returns the batch framed as steering, while interrupt and switch_model return it
  // unframed; cancel and rotate never return it, and neither does steer under Drop. A hard timeout
  // of 1 s reports a 5 s grace, while a cancel timeout reports its own 3 s.
  const std::vector<Case> cases = {
      {ControlSignal::cancel(), DedupMode::Queue, clean, K::Cancelled, SessionEffect::ForgetSource, false, {}, {}},
      {ControlSignal::rotate(), DedupMode::Queue, clean, K::Cancelled, SessionEffect::ForgetSource, false, {}, {}},
      {ControlSignal::steer(), DedupMode::Queue, clean, K::Cancelled, SessionEffect::ForgetSource, false, true, {}},
      {ControlSignal::interrupt(), DedupMode::Queue, clean, K::Cancelled, SessionEffect::ForgetSource, false, false,
       {}},
      {ControlSignal::switch_model("m"), DedupMode::Queue, clean, K::Cancelled, SessionEffect::ForgetSource, false,
       false, {}},
      {ControlSignal::steer(), DedupMode::Drop, clean, K::Cancelled, SessionEffect::ForgetSource, false, {}, {}},
      {ControlSignal::steer(), DedupMode::Queue, failed(acp::AcpError::agent_exited()), K::Exited,
       SessionEffect::ForgetAll, false, true, {}},
      {ControlSignal::cancel(), DedupMode::Queue, failed(acp::AcpError::timed(AcpErrorKind::HardTimeout, 1s)),
       K::CancelDrainTimeout, SessionEffect::ForgetSource, false, {}, 5s},
      {ControlSignal::cancel(), DedupMode::Queue, failed(acp::AcpError::timed(AcpErrorKind::CancelTimeout, 3s)),
       K::CancelDrainTimeout, SessionEffect::ForgetSource, false, {}, 3s},
      {ControlSignal::interrupt(), DedupMode::Queue, failed(acp::AcpError::timed(AcpErrorKind::IdleTimeout, 30s)),
       K::TimedOut, SessionEffect::ForgetSource, false, false, {}},
      {ControlSignal::cancel(), DedupMode::Queue, failed(acp::AcpError::io("x")), K::Error,
       SessionEffect::ForgetSource, false, {}, {}},
      // Answered just before the signal was taken.
      {ControlSignal::cancel(), DedupMode::Queue, std::nullopt, K::Ok, SessionEffect::Keep, true, {}, {}},
      {ControlSignal::rotate(), DedupMode::Queue, std::nullopt, K::Ok, SessionEffect::Keep, false, {}, {}},
      {ControlSignal::switch_model("m"), DedupMode::Queue, std::nullopt, K::Ok, SessionEffect::Keep, false, {}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SessionState s;
    s.channel_sessions[channel(1)] = "s";
    auto b = batch_of(1);
    auto e = end_control(c.signal, c.cancel, s, src, settings(c.dedup), b);
    // The effect is applied before the checks, so session_kept reflects both the effect and what
    // end_control changed directly.
    apply_session_effect(s, src, e.effect);
    EXPECT_EQ(e.outcome.kind, c.outcome) << i;
    EXPECT_EQ(e.effect, c.effect) << i;
    EXPECT_EQ(s.channel_sessions.contains(channel(1)), c.session_kept) << i;
    ASSERT_EQ(e.batch.has_value(), c.batch_framing.has_value()) << i;
    if (e.batch) EXPECT_EQ(e.batch->steer_framing, *c.batch_framing) << i;
    if (c.outcome == K::CancelDrainTimeout) EXPECT_EQ(e.outcome.grace, c.grace) << i;
    if (c.outcome == K::Ok) EXPECT_EQ(e.metric, MetricStop::EndTurn) << i;
  }
}

// The two wall clocks differ only by half a second; together with the crash count they set the
// delays expected below.
TEST(PoolCircuit, CrashesOpenTheCircuitAndAProbeFollowsTheOpenPeriod) {
  const auto t0 = queue_test::at(0s);
  const std::chrono::system_clock::time_point wall_mid{std::chrono::seconds(1'700'000'000) + 500ms};
  const std::chrono::system_clock::time_point wall_top{std::chrono::seconds(1'700'000'000)};
  SlotCircuit c;
  auto v = c.record_crash(t0, wall_top);
  EXPECT_EQ(v.kind, CrashVerdict::Kind::RespawnAfter);
  EXPECT_EQ(v.delay, 800ms);
  v = c.record_crash(t0 + 10s, wall_mid);
  EXPECT_EQ(v.kind, CrashVerdict::Kind::RespawnAfter);
  EXPECT_EQ(v.delay, 2s);  // base 2 s × 1.0
  // A third crash within the 60 s window opens the circuit: 20 s + 300 s gives an open_until of t0
  // + 320 s.
  v = c.record_crash(t0 + 20s, wall_mid);
  EXPECT_EQ(v.kind, CrashVerdict::Kind::CircuitOpen);
  EXPECT_EQ(c.open_until, t0 + 320s);
  // Inside the open period nothing is recorded.
  EXPECT_EQ(c.record_crash(t0 + 120s, wall_mid).kind, CrashVerdict::Kind::CircuitOpen);
  EXPECT_EQ(c.crash_times.size(), 3u);
  // After it: a probe with two preset crashes, so one more opens again.
  EXPECT_EQ(c.record_crash(t0 + 321s, wall_mid).kind, CrashVerdict::Kind::HalfOpenProbe);
  EXPECT_EQ(c.crash_times.size(), 2u);
  EXPECT_FALSE(c.open_until);
  // Those two kept crashes plus this one make three again, so the circuit reopens until 341 s +
  // 300 s = 641 s.
  EXPECT_EQ(c.record_crash(t0 + 341s, wall_mid).kind, CrashVerdict::Kind::CircuitOpen);
  EXPECT_EQ(c.open_until, t0 + 641s);
}

TEST(PoolCircuit, CrashesAMinuteApartNeverOpen) {
  SlotCircuit c;
  const std::chrono::system_clock::time_point before_epoch{-1s};
  // Crashes 61 s apart are always outside the 60 s window of the one before, so each is counted as
  // the first.
  for (int i = 0; i < 5; ++i) {
    auto v = c.record_crash(queue_test::at(std::chrono::seconds(61 * i)), before_epoch);
    EXPECT_EQ(v.kind, CrashVerdict::Kind::RespawnAfter);
    EXPECT_EQ(v.delay, 800ms);  // n = 1 and the least factor
  }
  // Exactly 60 s old counts as aged out.
  SlotCircuit d;
  d.record_crash(queue_test::at(0s), before_epoch);
  d.record_crash(queue_test::at(1s), before_epoch);
  // At 60 s the crash from 0 s has aged out, leaving two crashes in the window, one short of the
  // three that opened the circuit above.
  EXPECT_EQ(d.record_crash(queue_test::at(60s), before_epoch).kind, CrashVerdict::Kind::RespawnAfter);
}

TEST(PoolSystemPrompt, CompositionTable) {
  // The workspace block the composer is expected to emit for cwd "/w".
  const std::string ws =
      "[Workspace]\nYour absolute working directory is `/w`. All workspace files \xE2\x80\x94 `AGENTS.md`, "
      "`RESEARCH/`, `PLANS/`, `GUIDES/`, `WORK_LOGS/`, `OUTBOX/` \xE2\x80\x94 and any repositories you clone "
      "(under `/w/REPOS/`) live here. This is where you already are; do not search `$HOME` or other directories "
      "for them.";
  // Each case names the cwd and the optional parts; expected holds the text built before the
  // runtime block is appended, or nullopt when there is nothing to send.
  struct Case {
    std::string cwd;
    std::optional<std::string> base, system, team, core, canvas;
    std::optional<std::string> expected;  // before the runtime block
  };
  // The workspace block appears only with a base and an absolute cwd other than "/". Surrounding
  // whitespace is trimmed from each part. A part made only of whitespace counts as absent. Core
  // and canvas sections are added without a header, and an empty core still leaves its blank
  // separator before the canvas.
  const std::vector<Case> cases = {
      {"/w", {}, {}, {}, {}, {}, std::nullopt},
      {"/w", {}, "persona", {}, {}, {}, "[System]\npersona"},
      {"/w", "base \n\n", {}, {}, {}, {}, ws + "\n\n[Base]\nbase"},
      {"/w", "base", "persona", " team \n", "", "canvas",
       ws + "\n\n[Base]\nbase\n\n[System]\npersona\n\n[Team Instructions]\nteam\n\n\n\ncanvas"},
      {"/", "base", {}, {}, {}, {}, "[Base]\nbase"},
      {"rel/dir", "base", {}, {}, {}, {}, "[Base]\nbase"},
      {"/w", {}, {}, " \t ", {}, {}, std::nullopt},
      {"/w", {}, {}, "team", "core", {}, "[Team Instructions]\nteam\n\ncore"},
      {"/w", {}, {}, {}, {}, "canvas", "canvas"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The same nesting order as the full composer: framed base and system, then team, core and
    // canvas.
    auto text = with_canvas(with_core(with_team(framed_system_prompt(c.cwd, c.base, c.system), c.team), c.core),
                            c.canvas);
    EXPECT_EQ(text, c.expected) << "case " << i;
  }
  // The composed prompt always ends with the runtime block naming the model.
  SessionSettings s;
  s.system_prompt = "persona";
  auto full = compose_system_prompt(s, std::nullopt, std::nullopt, std::string("model-x"));
  EXPECT_TRUE(full.starts_with("[System]\npersona\n\n"));
  EXPECT_NE(full.find("model-x"), std::string::npos);
  // Even with no settings at all, the runtime block keeps the composed prompt non-empty, and no
  // separator is left at its start.
  auto alone = compose_system_prompt(SessionSettings{}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(alone.empty());
  EXPECT_FALSE(alone.starts_with("\n"));
}

TEST(PoolSystemPrompt, LegacyPrependAndModes) {
  // For legacy agents the base is prepended, trimmed and under its header, only on turn 1; the
  // canvas is likewise added only on turn 1.
  EXPECT_EQ(prepend_base_for_legacy(1, "base  ", "hi"), "[Base]\nbase\n\nhi");
  EXPECT_EQ(prepend_base_for_legacy(2, "base", "hi"), "hi");
  EXPECT_EQ(prepend_base_for_legacy(1, std::nullopt, "hi"), "hi");
  EXPECT_EQ(prepend_canvas_for_legacy(1, "canvas", "hi"), "canvas\n\nhi");
  EXPECT_EQ(prepend_canvas_for_legacy(3, "canvas", "hi"), "hi");
  // Only entries whose id is a string count as modes, so the numeric id and the entry without an
  // id are skipped; a modes value that is not an object with a mode list supports nothing.
  const auto result = platform::json::parse(R"({"modes":{"availableModes":[{"id":"plan"},{"id":7},{"name":"x"}]}})");
  EXPECT_TRUE(agent_supports_mode(result, "plan"));
  EXPECT_FALSE(agent_supports_mode(result, "acceptEdits"));
  EXPECT_FALSE(agent_supports_mode(platform::json::parse(R"({"modes":[]})"), "plan"));
}

}  // namespace
