// Sessions, prompt turns, session control and the loop's endings, with the
// model played by a script.
#include <gtest/gtest.h>

#include "agent_harness.hpp"
#include "tessary_pruv_agent/run.hpp"

namespace {

using namespace agent_test;

// Builds a JSON-RPC 2.0 request from an id, a method name and params.
json request(json id, const char* method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
}

// A scripted model reply that ends the turn with the text "hello" and reports 100 input and 20
// output tokens. The usage lines below add these up per run: 120 after one run and 240 after two.
const char* kStop = R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],
                        "usage":{"prompt_tokens":100,"completion_tokens":20}})";

// Each case gets a fresh agent and reads only the answer to session/new. fixed_ids turns the
// generated session id into the ses_ID placeholder so that answers can be compared whole.
TEST(AgentSessions, CreationAnswersAndRefusals) {
  struct Case {
    json params;
    std::string answer;
  };
  // big is 524286 bytes. So " x " + big is 524289 bytes, one byte over 512KB (524288), and is
  // refused with that count. "x" + big + "x" is exactly 524288 bytes and is accepted.
  const std::string big(524289 - 3, 'x');
  const std::vector<Case> cases = {
      {{{"cwd", "/w"}},
       R"({"id":1,"jsonrpc":"2.0","result":{"models":{"availableModels":[{"modelId":"m","name":"m"}],"currentModelId":"m"},"sessionId":"ses_ID"}})"},
      {{{"cwd", "w"}},
       R"({"error":{"code":-32602,"message":"session/new: cwd must be an absolute path"},"id":1,"jsonrpc":"2.0"})"},
      {{{"cwd", ""}},
       R"({"error":{"code":-32602,"message":"session/new: cwd must be an absolute path"},"id":1,"jsonrpc":"2.0"})"},
      {{{"cwd", "/w"}, {"mcpServers", nullptr}},
       R"({"error":{"code":-32602,"message":"session/new: invalid type: null, expected a sequence"},"id":1,"jsonrpc":"2.0"})"},
      {{{"cwd", "/w"}, {"systemPrompt", " x " + big}},
       R"j({"error":{"code":-32602,"message":"session/new: combined system prompt exceeds 512KB limit (524289 bytes)"},"id":1,"jsonrpc":"2.0"})j"},
      {{{"cwd", "/w"}, {"systemPrompt", "x" + big + "x"}},
       R"({"id":1,"jsonrpc":"2.0","result":{"models":{"availableModels":[{"modelId":"m","name":"m"}],"currentModelId":"m"},"sessionId":"ses_ID"}})"},
      {{{"cwd", "/"}, {"mcpServers", {{{"name", "dev"}, {"command", "/nonexistent/tessary-dev-mcp"}}}}},
       R"({"error":{"code":-32000,"message":"mcp: spawn dev: No such file or directory"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    Agent agent;
    std::string got;
    agent.run([&]() -> async::Task<void> {
      agent.send(request(1, "session/new", c.params));
      got = fixed_ids(co_await agent.line());
    });
    EXPECT_EQ(got, c.answer);
    // A refused creation leaves no session, and an accepted one leaves exactly one.
    EXPECT_LE(agent.app->sessions.size(), 1u);
  }

  // With room for only one session, the second session/new is refused even though both use the
  // same cwd.
  auto limited = test_config();
  limited.max_sessions = 1;
  Agent agent(limited);
  std::vector<std::string> got;
  agent.run([&]() -> async::Task<void> {
    agent.send(request(1, "session/new", {{"cwd", "/w"}}));
    agent.send(request(2, "session/new", {{"cwd", "/w"}}));
    got.push_back(fixed_ids(co_await agent.line()));
    // The refusal carries no generated id, so it is compared raw.
    got.push_back(co_await agent.line());
  });
  EXPECT_TRUE(got[0].find("ses_ID") != std::string::npos);
  EXPECT_EQ(got[1], R"({"error":{"code":-32602,"message":"session/new: max sessions reached"},"id":2,"jsonrpc":"2.0"})");
}

// Each prompt turn writes four lines: the run announcement with its activeRunId, the message
// chunk, the usage line and the answer. Usage is summed across runs, so the second turn reports
// 200 in, 40 out and 240 used.
TEST(AgentSessions, PromptTurnLinesAndUsageAcrossRuns) {
  Agent agent;
  // The script has one step per turn, and each step is consumed by one model request.
  agent.model->steps = {answer(kStop), answer(kStop)};
  std::vector<std::string> lines;
  std::string session;
  agent.run([&]() -> async::Task<void> {
    session = co_await agent.open_session();
    agent.prompt(session, "hi", 1);
    for (int i = 0; i < 4; ++i) lines.push_back(fixed_ids(co_await agent.line()));
    agent.prompt(session, "again", 2);
    for (int i = 0; i < 4; ++i) lines.push_back(fixed_ids(co_await agent.line()));
  });
  const std::vector<std::string> want = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"_meta":{"agent":{"activeRunId":"run_ID"}},"sessionUpdate":"session_info_update"}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"content":{"text":"hello","type":"text"},"sessionUpdate":"agent_message_chunk"}}})",
      R"({"jsonrpc":"2.0","method":"session/usage","params":{"sessionId":"ses_ID","update":{"accumulatedInputTokens":100,"accumulatedOutputTokens":20,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":120}}})",
      R"({"id":1,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"_meta":{"agent":{"activeRunId":"run_ID"}},"sessionUpdate":"session_info_update"}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"content":{"text":"hello","type":"text"},"sessionUpdate":"agent_message_chunk"}}})",
      R"({"jsonrpc":"2.0","method":"session/usage","params":{"sessionId":"ses_ID","update":{"accumulatedInputTokens":200,"accumulatedOutputTokens":40,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":240}}})",
      R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})",
  };
  EXPECT_EQ(lines, want);

  // The second request carries the whole conversation, and every run's
  // system text ends with a runtime-context block of its own.
  ASSERT_EQ(agent.model->requests.size(), 2u);
  const json& second = agent.model->requests[1];
  // The system message comes first. It starts with the configured "sys" text and is followed by
  // the runtime-context block.
  const std::string system = second["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("sys\n\n<!-- tessary-pruv-runtime-context:v1 -->\n")) << system;
  EXPECT_NE(system.find("Selected model: m\n"), std::string::npos);
  json rest = second["messages"];
  // After the system message is dropped, what remains is the first turn (user hi, assistant hello)
  // followed by the new user message.
  rest.erase(rest.begin());
  EXPECT_EQ(rest, json::parse(R"([{"content":"hi","role":"user"},{"content":"hello","role":"assistant"},
                                  {"content":"again","role":"user"}])"));
}

}  // namespace

namespace {

// The model asks for tool "nope", which no registry offers. The call fails with "unknown tool:
// nope", and a second model round follows with that failure in its history.
const char* kCallUnknownTool =
    R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"nope","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}]})";

// Builds a session/steer request aimed at one run through expectedRunId.
json steer(json id, const std::string& session, json prompt, const std::string& run) {
  return request(std::move(id), "session/steer",
                 {{"sessionId", session}, {"prompt", std::move(prompt)}, {"expectedRunId", run}});
}

// A prompt is held inside its first model answer while steer, set_model and a second prompt
// arrive. The answers come back in send order. The only steer that is taken is the one naming the
// running run.
TEST(AgentSessions, ControlRequestsAgainstARunningPrompt) {
  Agent agent;
  // The first answer is held; it asks for a tool, so a second round takes
  // the steer.
  agent.model->steps = {answer(kCallUnknownTool, true), answer(kStop)};
  std::vector<std::string> got;
  std::string session;
  std::string run;
  agent.run([&]() -> async::Task<void> {
    session = co_await agent.open_session();
    agent.prompt(session, "hi", "p1");
    // The first line after a prompt is the run announcement, and its activeRunId is the id every
    // later steer must name.
    run = (co_await agent.next())["params"]["update"]["_meta"]["agent"]["activeRunId"];
    const json text = {{{"type", "text"}, {"text", "also this"}}};
    // These four steers are refused in turn: an unknown session, an empty prompt, an empty
    // expectedRunId, and a run id that is not the active one.
    agent.send(steer(1, "ses_nope", text, run));
    agent.send(steer(2, session, json::array(), run));
    agent.send(steer(3, session, text, ""));
    agent.send(steer(4, session, text, "run_old"));
    // A modelId of only spaces is refused. The " n " request at 221 is accepted and stored
    // unchanged, spaces included.
    agent.send(request(5, "session/set_model", {{"sessionId", session}, {"modelId", "  "}}));
    agent.send(request(6, "session/set_model", {{"sessionId", "ses_nope"}, {"modelId", "n"}}));
    agent.send(request(7, "session/set_model", {{"sessionId", session}, {"modelId", " n "}}));
    // The second prompt is refused because the session already has a run, and the answer carries
    // the id "p2".
    agent.prompt(session, "second", "p2");
    // This is the accepted steer. It is answered with a messageId and the runId, and after the
    // model is released a queuedSteer update announces it.
    agent.send(steer(8, session, text, run));
    // These nine lines are the answers to ids 1 through 8 and to "p2". Nothing from the held run
    // arrives until release.
    for (int i = 0; i < 9; ++i) got.push_back(fixed_ids(co_await agent.line()));
    agent.model->release();
    // Round 2 runs with the tool's failure and the steer in its history.
    for (int i = 0; i < 6; ++i) got.push_back(fixed_ids(co_await agent.line()));
    // After p1 has ended there is no run left to steer, so this steer is refused.
    agent.send(steer(9, session, text, run));
    got.push_back(fixed_ids(co_await agent.line()));
  });
  const std::vector<std::string> want = {
      R"({"error":{"code":-32602,"message":"steer: unknown session"},"id":1,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32602,"message":"steer: prompt must not be empty"},"id":2,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32602,"message":"steer: expectedRunId must not be empty"},"id":3,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32602,"message":"steer: expected active run id `run_old` but found `run_ID`"},"id":4,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32602,"message":"session/set_model: modelId must not be empty"},"id":5,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32602,"message":"session/set_model: unknown session"},"id":6,"jsonrpc":"2.0"})",
      R"({"id":7,"jsonrpc":"2.0","result":{"modelId":" n ","sessionId":"ses_ID"}})",
      R"({"error":{"code":-32602,"message":"session/prompt: prompt already in flight"},"id":"p2","jsonrpc":"2.0"})",
      R"({"id":8,"jsonrpc":"2.0","result":{"messageId":"steer_ID","runId":"run_ID"}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"_meta":{"agent":{"queuedSteer":{"messageId":"steer_ID","runId":"run_ID"}}},"sessionUpdate":"session_info_update"}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"kind":"other","rawInput":{"a":1},"sessionUpdate":"tool_call","status":"pending","title":"nope","toolCallId":"c1"}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"rawOutput":{"error":"unknown tool: nope"},"sessionUpdate":"tool_call_update","status":"failed","toolCallId":"c1"}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"content":{"text":"hello","type":"text"},"sessionUpdate":"agent_message_chunk"}}})",
      // The run keeps the model it started with.
      R"({"jsonrpc":"2.0","method":"session/usage","params":{"sessionId":"ses_ID","update":{"accumulatedInputTokens":100,"accumulatedOutputTokens":20,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":120}}})",
      R"({"id":"p1","jsonrpc":"2.0","result":{"stopReason":"end_turn"}})",
      R"({"error":{"code":-32602,"message":"steer: no active run to steer"},"id":9,"jsonrpc":"2.0"})",
  };
  EXPECT_EQ(got, want);
  ASSERT_EQ(agent.model->requests.size(), 2u);
  json second = agent.model->requests[1]["messages"];
  // The five messages are: system, user hi, the assistant's tool call, the tool failure, and the
  // steer as a user message.
  EXPECT_EQ(second.size(), 5u);
  EXPECT_EQ(second[2]["tool_calls"][0]["function"]["arguments"], R"({"a":1})");
  // A failed tool result gets the Reflect text appended as a second text part.
  EXPECT_EQ(second[3], json::parse(R"({"content":[{"text":"unknown tool: nope","type":"text"},
      {"text":"\n\n[Reflect] Before retrying, identify the cause and change your approach.","type":"text"}],
      "role":"tool","tool_call_id":"c1"})"));
  EXPECT_EQ(second[4], json::parse(R"({"content":"also this","role":"user"})"));
  // The override holds " n " even though the usage line above still names m.
  EXPECT_EQ(agent.app->sessions.at(session).model_override, " n ");
}

// Each case runs one prompt and checks its final answer and how many model requests it made. A
// finish of length becomes max_tokens, content_filter becomes refusal, and an unknown finish
// becomes end_turn. A tool_calls finish that carries no calls becomes error -32000. Auth errors
// and model-not-found errors keep their own codes. An image block is refused before any model
// request. An empty prompt array still reaches the model.
TEST(AgentSessions, LoopEndings) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::uint32_t max_rounds;
    json prompt;
    std::string answer;
    std::size_t model_calls;
  };
  const json hi = {{{"type", "text"}, {"text", "hi"}}};
  const std::vector<Case> cases = {
      {"length", {answer(R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"}]})")}, 0, hi,
       R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"max_tokens"}})", 1},
      {"filter", {answer(R"({"choices":[{"message":{},"finish_reason":"content_filter"}]})")}, 0, hi,
       R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"refusal"}})", 1},
      {"unknown finish", {answer(R"({"choices":[{"message":{},"finish_reason":"odd"}]})")}, 0, hi,
       R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"end_turn"}})", 1},
      {"tool_use without calls", {answer(R"({"choices":[{"message":{},"finish_reason":"tool_calls"}]})")}, 0, hi,
       R"({"error":{"code":-32000,"message":"llm: provider: stop=tool_use but zero tool_calls"},"id":"p","jsonrpc":"2.0"})",
       1},
      {"auth", {Step{std::unexpected(types::AgentError::llm_auth("bad key"))}}, 0, hi,
       R"({"error":{"code":-32001,"message":"llm auth: bad key"},"id":"p","jsonrpc":"2.0"})", 1},
      {"model", {Step{std::unexpected(types::AgentError::model_not_found("no such model"))}}, 0, hi,
       R"({"error":{"code":-32002,"message":"llm model not found: no such model"},"id":"p","jsonrpc":"2.0"})", 1},
      {"round limit", {answer(kCallUnknownTool), answer(kStop)}, 1, hi,
       R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"max_turn_requests"}})", 1},
      {"unsupported block", {}, 0, {{{"type", "image"}, {"data", "x"}}},
       R"j({"error":{"code":-32602,"message":"invalid params: prompt: unsupported content block (only text and resource_link are advertised)"},"id":"p","jsonrpc":"2.0"})j",
       0},
      {"empty prompt", {answer(kStop)}, 0, json::array(),
       R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"end_turn"}})", 1},
  };
  for (const auto& c : cases) {
    auto config = test_config();
    config.max_rounds = c.max_rounds;
    Agent agent(config);
    agent.model->steps.assign(c.steps.begin(), c.steps.end());
    std::string last;
    agent.run([&]() -> async::Task<void> {
      auto session = co_await agent.open_session();
      agent.send(request("p", "session/prompt", {{"sessionId", session}, {"prompt", c.prompt}}));
      // until_answer collects lines up to and including the answer with this id, so the last line
      // is the answer.
      auto lines = co_await agent.until_answer("p");
      last = lines.empty() ? "" : lines.back();
    });
    EXPECT_EQ(last, c.answer) << c.name;
    EXPECT_EQ(agent.model->requests.size(), c.model_calls) << c.name;
  }
}

// The model holds its answer for a span of virtual time. The case with 95 seconds sees 3
// keepalives and the case with 20 seconds sees none. A cancel after 40 seconds sees 1 keepalive
// and ends the wait with stopReason cancelled.
TEST(AgentSessions, KeepalivesWhileTheModelWorksAndCancelEndsTheWait) {
  struct Case {
    std::chrono::seconds model_time;
    bool cancel;
    std::size_t keepalives;
    std::string answer;
  };
  const Case cases[] = {
      {std::chrono::seconds(95), false, 3, R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"end_turn"}})"},
      {std::chrono::seconds(20), false, 0, R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"end_turn"}})"},
      {std::chrono::seconds(40), true, 1, R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"cancelled"}})"},
  };
  for (const auto& c : cases) {
    Agent agent;
    agent.model->steps = {answer(kStop, true)};
    std::vector<std::string> lines;
    agent.run([&]() -> async::Task<void> {
      auto session = co_await agent.open_session();
      agent.prompt(session, "hi");
      // Advancing the virtual clock lets keepalives fall due without any real waiting.
      co_await agent.clock.sleep_until(agent.clock.now() + c.model_time);
      if (c.cancel) {
        // The cancel is a notification without an id. The only answer that follows is the prompt's
        // own.
        agent.send(json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session}}}});
      } else {
        agent.model->release();
      }
      lines = co_await agent.until_answer("p");
    });
    std::size_t keepalives = 0;
    for (const auto& l : lines) {
      if (l.find(R"("update":{"sessionUpdate":"keepalive"})") != std::string::npos) ++keepalives;
    }
    EXPECT_EQ(keepalives, c.keepalives) << c.model_time.count();
    EXPECT_EQ(lines.back(), c.answer);
  }
}

// Two sessions are opened and only the first gets a prompt, which is held by the model. Closing
// the input gives a cancelled answer for that prompt. The cancel flag ends up set on every
// session, including the idle one.
TEST(AgentSessions, EndOfInputCancelsRunningPrompts) {
  Agent agent;
  agent.model->steps = {answer(kStop, true)};
  std::vector<std::string> lines;
  agent.run([&]() -> async::Task<void> {
    auto a = co_await agent.open_session();
    (void)co_await agent.open_session();
    agent.prompt(a, "hi");
    (void)co_await agent.line();  // the run has started
    agent.close_input();
    lines = co_await agent.rest();
  });
  EXPECT_EQ(lines, std::vector<std::string>{R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"cancelled"}})"});
  for (auto& [id, s] : agent.app->sessions) EXPECT_TRUE(s.cancel_tx->borrow()) << id;
}

// After the output is closed, the agent must still end even though its input stays open. The loop
// relies on that and would not stop otherwise.
TEST(AgentSessions, AClosedOutputEndsTheAgent) {
  Agent agent;
  agent.model->steps = {answer(kStop, true)};
  agent.run([&]() -> async::Task<void> {
    auto session = co_await agent.open_session();
    agent.prompt(session, "hi");
    (void)co_await agent.line();
    agent.close_output();
    // The next answer cannot be written: the agent stops reading, cancels
    // the run and ends while its input is still open.
    agent.send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/cancel"}});
    while (!agent.served) co_await agent.clock.sleep_until(agent.clock.now() + std::chrono::seconds(1));
    EXPECT_TRUE(agent.app->sessions.at(session).cancel_tx->borrow());
  });
}

}  // namespace

namespace {

// A registry whose stop hook always asks to keep going.
class InsistingHooks : public mcp::McpRegistry {
 public:
  // The registry offers no tools, so only the hook path is exercised.
  std::vector<types::ToolDef> tools() const override { return {}; }
  async::Task<std::vector<types::HookOutput>> call_hooks(std::string hook, json, std::chrono::milliseconds,
                                                         const config::HookServers&) override {
    calls.push_back(hook);
    co_return std::vector<types::HookOutput>{{"todo", "finish the list"}};
  }
  std::vector<std::string> calls;
};

// Five stops are scripted, but only four model requests happen. The stop hook is asked three
// times, and each answer adds one more round. After the fourth stop the turn ends as end_turn
// without asking the hook again.
TEST(AgentSessions, StopHookKeepsTheRunGoingABoundedNumberOfTimes) {
  Agent agent;
  for (int i = 0; i < 5; ++i) agent.model->steps.push_back(answer(kStop));
  auto hooks = std::make_shared<InsistingHooks>();
  std::vector<std::string> lines;
  agent.run([&]() -> async::Task<void> {
    auto session = co_await agent.open_session();
    agent.app->sessions.at(session).registry = hooks;
    agent.prompt(session, "hi");
    lines = co_await agent.until_answer("p");
  });
  EXPECT_EQ(lines.back(), R"({"id":"p","jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
  EXPECT_EQ(agent.model->requests.size(), 4u);
  EXPECT_EQ(hooks->calls, std::vector<std::string>(3, "_Stop"));
  // The last request shows three hook answers as pseudo tool calls.
  const json& messages = agent.model->requests.back()["messages"];
  // The count is one system message, one user message, and three rounds of three messages each:
  // the assistant's "hello", the pseudo tool call, and its result.
  ASSERT_EQ(messages.size(), 1u + 1 + 3 * 3);
  // The pseudo tool's name is the server name, two underscores, and then the hook name "_Stop".
  EXPECT_EQ(messages[3]["tool_calls"][0]["function"]["name"], "todo___Stop");
  EXPECT_EQ(messages[4]["content"][0]["text"], R"({"hook":"_Stop","server":"todo","text":"finish the list"})");
}

// RunCtx is driven directly, without the server. A prompt of exactly kMaxPromptBytes is accepted
// and leaves a user and an assistant item in history. One byte more is refused before anything is
// recorded: history stays empty and task_text is unset.
TEST(AgentSessions, PromptSizeLimit) {
  constexpr std::size_t kPromptLimit = agent::kMaxPromptBytes;
  for (std::size_t size : {kPromptLimit, kPromptLimit + 1}) {
    auto config = test_config();
    // Room for the whole prompt, so no handoff is due.
    config.max_context_tokens = 4 * kPromptLimit;
    ScriptedLlm model;
    model.steps = {answer(kStop)};
    async::VirtualTime clock;
    async::WatchSender<bool> cancel(false);
    // The outbox is bounded at the wire capacity, while the steer channel is unbounded.
    auto [tx, rx] = async::make_bounded_channel<wire::WireMsg>(wire::kOutboxCapacity);
    auto [steer_tx, steer_rx] = async::make_unbounded_channel<SteerItem>();
    agent::RunCtx run{.config = config, .model = "m", .session_id = "s", .system_prompt = "sys", .llm = model,
                      .registry = std::make_shared<mcp::EmptyRegistry>(), .tx = tx,
                      .cancel_rx = cancel.subscribe(), .steer_rx = std::move(steer_rx), .clock = clock};
    // async_test::run drives the run coroutine on the virtual clock and returns its outcome.
    auto outcome = async_test::run(clock, [&]() {
      return run.run({wire::ContentBlock{wire::TextBlock{std::string(size, 'x')}}});
    });
    if (size == kPromptLimit) {
      EXPECT_TRUE(outcome);
      EXPECT_EQ(run.history.size(), 2u);
    } else {
      EXPECT_EQ(outcome.error().display(), "invalid params: prompt: exceeds 1048576 bytes");
      EXPECT_TRUE(run.history.empty());
      EXPECT_FALSE(run.task_text);
    }
  }
}

}  // namespace

namespace {

// A cancel sent while no run exists must not end the next run, which still finishes as end_turn.
// The two run announcements differ only in their generated run ids, so they are equal after
// fixed_ids.
TEST(AgentSessions, IdleCancelDoesNotReachTheNextRunAndRunIdsDiffer) {
  Agent agent;
  agent.model->steps = {answer(kStop), answer(kStop)};
  std::vector<std::string> first;
  std::vector<std::string> second;
  agent.run([&]() -> async::Task<void> {
    auto session = co_await agent.open_session();
    agent.send(json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session}}}});
    agent.prompt(session, "hi", 1);
    first = co_await agent.until_answer(1);
    agent.prompt(session, "again", 2);
    second = co_await agent.until_answer(2);
  });
  EXPECT_EQ(first.back(), R"({"id":1,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
  EXPECT_NE(first.front(), second.front());  // each run announces its own id
  EXPECT_EQ(fixed_ids(first.front()), fixed_ids(second.front()));
}

// The model asks for 70 calls, but only 64 are announced, kept in the assistant message and
// answered. The next request therefore holds system, user, assistant and 64 tool results, for 67
// messages.
TEST(AgentSessions, SeventyToolCallsAreCappedAtSixtyFour) {
  json calls = json::array();
  for (int i = 0; i < 70; ++i) {
    calls.push_back({{"id", "c" + std::to_string(i)}, {"function", {{"name", "t"}, {"arguments", "{}"}}}});
  }
  json many = {{"choices", {{{"message", {{"content", ""}, {"tool_calls", calls}}}, {"finish_reason", "tool_calls"}}}}};
  Agent agent;
  // parse_response turns the raw reply into a scripted step, the same way the other steps are made
  // from text.
  agent.model->steps = {Step{llm::parse_response(many)}, answer(kStop)};
  std::vector<std::string> lines;
  agent.run([&]() -> async::Task<void> {
    auto session = co_await agent.open_session();
    agent.prompt(session, "hi");
    lines = co_await agent.until_answer("p");
  });
  std::size_t announced = 0;
  for (const auto& l : lines) announced += l.find(R"("sessionUpdate":"tool_call",)") != std::string::npos;
  EXPECT_EQ(announced, 64u);
  const json& messages = agent.model->requests.at(1)["messages"];
  EXPECT_EQ(messages[2]["tool_calls"].size(), 64u);
  EXPECT_EQ(messages.size(), 3u + 64);
}

// Three steers reach a held run. The one with only whitespace and the one with only an image are
// dropped from history. Text and a resource_link are joined into one user message, with the link
// shown as "[resource: uri]" on its own line.
TEST(AgentSessions, BlankAndUnrenderableSteersAreDropped) {
  Agent agent;
  agent.model->steps = {answer(kCallUnknownTool, true), answer(kStop)};
  agent.run([&]() -> async::Task<void> {
    auto session = co_await agent.open_session();
    agent.prompt(session, "hi");
    auto run = (co_await agent.next())["params"]["update"]["_meta"]["agent"]["activeRunId"].get<std::string>();
    agent.send(steer(1, session, {{{"type", "text"}, {"text", " \n "}}}, run));
    agent.send(steer(2, session, {{{"type", "image"}, {"data", "x"}}}, run));
    agent.send(steer(3, session, {{{"type", "text"}, {"text", "a"}}, {{"type", "resource_link"}, {"uri", "file:///b"}}},
                     run));
    for (int i = 0; i < 6; ++i) (void)co_await agent.line();  // three answers, three updates
    agent.model->release();
    (void)co_await agent.until_answer("p");
  });
  const json& messages = agent.model->requests.at(1)["messages"];
  EXPECT_EQ(messages.back(), json::parse(R"({"content":"a\n[resource: file:///b]","role":"user"})"));
  // There are five messages: system, user, the tool call, its failure and the one kept steer.
  EXPECT_EQ(messages.size(), 5u);
}

}  // namespace
