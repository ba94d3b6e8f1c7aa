// The turn read loop's decisions, input by input on made-up time: deadlines,
// steering and how the turn ends.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acp/turn_loop.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/requests.hpp"

namespace {

namespace acp = tessary_pruv_acp::acp;
namespace turn = acp::turn;
namespace rpc = platform::jsonrpc;
using platform::json;
using namespace std::chrono_literals;
using Clock = turn::Clock;

// Every timestamp is an offset from this value, so describe can print renewed deadlines as plain
// durations since t0.
const Clock::time_point t0{};

// One input at an offset from t0.
struct At {
  Clock::duration at;
  turn::Input input;
};

// The default empty result is what finishing actions print as "finish {}".
turn::Input ok(std::uint64_t id, json result = json::object()) { return turn::Answer{id, std::move(result)}; }
// Builds a remote JSON-RPC failure for the given id, carrying the parsed error object the agent
// would send.
turn::Input remote(std::uint64_t id, const char* error) {
  return turn::Answer{id, std::unexpected(rpc::CallError{rpc::CallError::Kind::Remote, json::parse(error), {}})};
}

// Turns each action into text so whole action sequences compare as string vectors. A renewal
// prints as its distance from t0, for example "renew +14100s".
std::string describe(const turn::Action& action) {
  if (std::holds_alternative<turn::WriteSteer>(action)) return "write steer";
  if (const auto* ack = std::get_if<turn::AckSteer>(&action)) return "ack " + acp::debug_string(ack->ack);
  if (const auto* renew = std::get_if<turn::RenewHardDeadline>(&action))
    return "renew +" + acp::format_duration(renew->deadline - t0);
  // Any alternative not matched above is taken as Finish; std::get throws if an unhandled action
  // type reaches this point.
  const auto& result = std::get<turn::Finish>(action).result;
  return result ? "finish " + platform::dump(*result) : "finish " + result.error().message();
}

struct Case {
  std::string name;
  Clock::duration idle;
  Clock::duration hard;
  std::vector<At> inputs;
  std::vector<std::string> actions;  // every action, in order
};

// Prompt id 0; the hard limit doubles as the first hard deadline's distance.
std::vector<std::string> play(const Case& c) {
  // The arguments are the prompt id, the start time, the idle limit, the first hard deadline and
  // the hard limit used for later renewals.
  turn::Loop loop(0, t0, c.idle, t0 + c.hard, c.hard);
  std::vector<std::string> out;
  // Inputs are fed in table order with their own timestamps; each step may yield zero or more
  // actions, and all of them are kept.
  for (const auto& [at, input] : c.inputs)
    for (const auto& a : loop.step(input, t0 + at)) out.push_back(describe(a));
  return out;
}

TEST(AcpTurnState, Deadlines) {
  // With activity at 10s and a 30s hard limit, the tick at 30s reports 20s of silence since that
  // activity, not 30s since the start. A tick exactly on the idle deadline fires it (100ms), while
  // one just before (99ms) does not.
  const std::vector<Case> cases = {
      {"hard deadline first: the silence is reported", 900s, 30s,
       {{10s, turn::Activity{}}, {29s, turn::Tick{}}, {30s, turn::Tick{}}},
       {"finish Hard turn timeout exceeded (silence 20s)"}},
      {"both at once: hard wins", 120ms, 120ms, {{120ms, turn::Tick{}}},
       {"finish Hard turn timeout exceeded (silence 120ms)"}},
      {"silent agent", 100ms, 10s, {{99ms, turn::Tick{}}, {100ms, turn::Tick{}}},
       {"finish Idle timeout \xE2\x80\x94 no agent activity for 100ms"}},
      {"activity moves the idle deadline", 100ms, 10s,
       {{90ms, turn::Activity{}}, {150ms, turn::Tick{}}, {190ms, turn::Tick{}}},
       {"finish Idle timeout \xE2\x80\x94 no agent activity for 100ms"}},
      {"keepalives never reach idle but the hard deadline holds", 100ms, 300ms,
       {{80ms, turn::Activity{}}, {160ms, turn::Activity{}}, {240ms, turn::Activity{}}, {299ms, turn::Tick{}},
        {300ms, turn::Tick{}}},
       {"finish Hard turn timeout exceeded (silence 60ms)"}},
      {"a tool call moves the idle deadline but is no activity of its own", 100ms, 10s,
       {{50ms, turn::Activity{}}, {60ms, turn::ToolCallStarted{}}, {159ms, turn::Tick{}}, {160ms, turn::Tick{}}},
       {"finish Idle timeout \xE2\x80\x94 no agent activity for 100ms"}},
      {"finished loops ignore what follows", 100ms, 10s, {{100ms, turn::Tick{}}, {101ms, ok(0)}},
       {"finish Idle timeout \xE2\x80\x94 no agent activity for 100ms"}},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c), c.actions) << c.name;
}

TEST(AcpTurnState, TheTurnsEnd) {
  // An answer for another id (7) is ignored; only id 0, the prompt's, ends the turn. A closed
  // stream under the prompt is reported as the agent having exited, like the end of output.
  const std::vector<Case> cases = {
      {"the prompt's result", 10s, 10s, {{1s, ok(7, json{{"x", 1}})}, {1s, ok(0, json{{"stopReason", "end_turn"}})}},
       {R"(finish {"stopReason":"end_turn"})"}},
      {"the prompt's error", 10s, 10s, {{1s, remote(0, R"({"code":-32000,"message":"overloaded"})")}},
       {"finish Agent reported error (code -32000): overloaded"}},
      {"the end of the output", 10s, 10s, {{1s, turn::Failure{acp::AcpError::agent_exited()}}},
       {"finish Agent process exited unexpectedly"}},
      {"the stream closed under the prompt", 10s, 10s,
       {{1s, turn::Answer{0, std::unexpected(rpc::CallError{rpc::CallError::Kind::Closed, nullptr, "closed"})}}},
       {"finish Agent process exited unexpectedly"}},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c), c.actions) << c.name;
}

TEST(AcpTurnState, Steering) {
  // Steering takes three inputs: SteerAsked (true when a run id is known) yields a write,
  // SteerWritten gives its request id, and the answer to that id yields the ack. Success at
  // 2h-5min (6900s) with a 2h limit renews the deadline to 6900+7200 = 14100s; at 0s the current
  // 7200s deadline is not nearer than the limit, so no renewal happens. A non-integer code gives
  // -1 here, and a pending steer is acked neutral before the turn finishes.
  const turn::Input ask = turn::SteerAsked{true};
  const std::vector<Case> cases = {
      {"no run id: nothing is written", 10s, 10s, {{1s, turn::SteerAsked{false}}},
       {"ack Err(ExpectedRunIdMissing)"}},
      {"success far from the hard deadline renews it", 2h, 2h,
       {{0s, ask}, {0s, turn::SteerWritten{1}}, {2h - 5min, ok(1)}},
       {"write steer", "renew +14100s", "ack Success"}},
      {"success while the deadline is further than the limit leaves it", 2h, 2h,
       {{0s, ask}, {0s, turn::SteerWritten{1}}, {0s, ok(1)}}, {"write steer", "ack Success"}},
      {"the agent refuses", 10s, 10s,
       {{0s, ask}, {0s, turn::SteerWritten{1}}, {1s, remote(1, R"({"code":-32602,"message":"busy"})")}},
       {"write steer", R"(ack Err(AgentError { code: -32602, message: "{\"code\":-32602,\"message\":\"busy\"}" }))"}},
      {"a code that is no integer", 10s, 10s,
       {{0s, ask}, {0s, turn::SteerWritten{1}}, {1s, remote(1, R"({"code":"x"})")}},
       {"write steer", R"(ack Err(AgentError { code: -1, message: "{\"code\":\"x\"}" }))"}},
      {"the write fails: the turn goes on", 10s, 10s,
       {{0s, ask}, {0s, turn::SteerWriteFailed{"I/O error: broken pipe"}}, {1s, ok(0)}},
       {"write steer", R"(ack Err(Transport("I/O error: broken pipe")))", "finish {}"}},
      {"the prompt's answer while a steer is pending", 10s, 10s,
       {{0s, ask}, {0s, turn::SteerWritten{1}}, {1s, ok(0)}, {1s, ok(1)}},
       {"write steer", "ack PromptCompletedNeutral", "finish {}"}},
      {"a time-out while a steer is pending", 10s, 10s, {{0s, ask}, {0s, turn::SteerWritten{1}}, {10s, turn::Tick{}}},
       {"write steer", "ack PromptCompletedNeutral", "finish Hard turn timeout exceeded (silence 10s)"}},
      {"the end of the output while a steer is pending", 10s, 10s,
       {{0s, ask}, {0s, turn::SteerWritten{1}}, {1s, turn::Failure{acp::AcpError::agent_exited()}}},
       {"write steer", "ack PromptCompletedNeutral", "finish Agent process exited unexpectedly"}},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c), c.actions) << c.name;
}

TEST(AcpTurnState, OneSteerAtATime) {
  // takes_steer is false from SteerAsked until the steer's answer arrives, and again once the loop
  // has finished.
  turn::Loop loop(0, t0, 10s, t0 + 10s, 10s);
  EXPECT_TRUE(loop.takes_steer());
  loop.step(turn::SteerAsked{true}, t0);
  EXPECT_FALSE(loop.takes_steer());  // while it is written
  loop.step(turn::SteerWritten{1}, t0);
  EXPECT_FALSE(loop.takes_steer());  // while it awaits its answer
  EXPECT_EQ(loop.pending_steer(), 1u);
  loop.step(ok(1), t0 + 1s);
  EXPECT_TRUE(loop.takes_steer());
  // After the success at 1s, the hard deadline has moved to 11s (1s plus the 10s limit), while
  // wake_at still reports 10s.
  EXPECT_EQ(loop.wake_at(), t0 + 10s);
  EXPECT_EQ(loop.hard_deadline(), t0 + 11s);
  loop.step(turn::Failure{acp::AcpError::agent_exited()}, t0 + 2s);
  EXPECT_FALSE(loop.takes_steer());
  EXPECT_TRUE(loop.finished());
}

}  // namespace
