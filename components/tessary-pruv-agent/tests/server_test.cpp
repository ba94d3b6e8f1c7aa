// The agent over real pipes: dispatch, sessions, session control and the
// drain at the end of input. Every line it writes is compared whole.
#include <gtest/gtest.h>

#include "agent_harness.hpp"

namespace {

using namespace agent_test;

// Every case is sent before anything is read. Then a line that is not JSON is sent, the input is
// closed, and rest() gathers everything the agent wrote up to its end. A case with an empty answer
// is one the agent writes nothing for: a response, a non-string method, notifications and blank
// lines. The two initialize cases show that a request for version 1 is answered with 1, and a
// request for 3 is answered with 2.
TEST(AgentServer, DispatchAnswers) {
  struct Case {
    std::string input;
    std::string answer;  // "" when nothing is answered
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"agentCapabilities":{"loadSession":false,"mcpCapabilities":{"http":false,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"agentInfo":{"name":"tessary-pruv-agent","version":"0.1.0"},"protocolVersion":1}})"},
      {R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":3,"clientCapabilities":{"fs":{}}}})",
       R"({"id":"i","jsonrpc":"2.0","result":{"agentCapabilities":{"loadSession":false,"mcpCapabilities":{"http":false,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"agentInfo":{"name":"tessary-pruv-agent","version":"0.1.0"},"protocolVersion":2}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize"})",
       R"({"error":{"code":-32602,"message":"initialize: invalid type: null, expected struct InitializeParams"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})",
       R"({"error":{"code":-32602,"message":"initialize: missing field `protocolVersion`"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"session/set_system_prompt","params":{}})",
       R"({"error":{"code":-32601,"message":"jsonrpc: method not found: session/set_system_prompt"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{"k":1},"method":"authenticate"})",
       R"({"error":{"code":-32601,"message":"jsonrpc: method not found: authenticate"},"id":{"k":1},"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":"x","method":"initialize"})",
       R"({"error":{"code":-32600,"message":"jsonrpc: missing or invalid version"},"id":"x","jsonrpc":"2.0"})"},
      {R"([1,2])", R"({"error":{"code":-32600,"message":"jsonrpc: missing or invalid version"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0"})", R"({"error":{"code":-32600,"message":"jsonrpc: missing method and id"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", ""},
      {R"({"jsonrpc":"2.0","method":"session/prompt","params":{"sessionId":"s","prompt":[]}})", ""},
      {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"nope"}})", ""},
      {R"({"jsonrpc":"2.0","id":8,"method":"session/cancel","params":5})", R"({"id":8,"jsonrpc":"2.0","result":null})"},
      {"   ", ""},
      {"\r", ""},
      // Duplicate members: the last one counts.
      {R"({"jsonrpc":"2.0","id":9,"id":10,"method":"session/cancel"})", R"({"id":10,"jsonrpc":"2.0","result":null})"},
  };
  Agent agent;
  std::vector<std::string> got;
  agent.run([&]() -> async::Task<void> {
    // Answers must come back in the order the requests went in, because the checks below pair them
    // by index.
    for (const auto& c : cases) agent.send(c.input);
    // This line goes last so that its parse error is the last line written.
    agent.send(std::string("{not json"));
    agent.close_input();
    got = co_await agent.rest();
  });
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (!c.answer.empty()) want.push_back(c.answer);
  }
  // The extra line is the parse error for the broken line.
  ASSERT_EQ(got.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  // Only the start and the end of the parse error are fixed, because the text between them comes
  // from the JSON parser.
  EXPECT_TRUE(got.back().starts_with(R"({"error":{"code":-32700,"message":"jsonrpc: parse: )")) << got.back();
  EXPECT_TRUE(got.back().ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << got.back();
}

TEST(AgentServer, InputEndsOnAnOverlongOrBrokenFrame) {
  config::Config c = test_config();
  // A line longer than 1024 bytes, its line feed counted, ends the input.
  c.max_line_bytes = 1024;
  // A frame of exactly the maximum (line feed included) is read.
  std::string at_max = R"({"jsonrpc":"2.0","id":1,"method":"session/cancel","pad":")";
  // The pad is 1023 minus the prefix length minus 2 x's, and the closing quote and brace add the
  // last 2 bytes. That gives 1023 bytes, and with its line feed the frame is exactly 1024.
  at_max += std::string(1023 - at_max.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_max.size(), 1023u);
  // There are three ways the input can end after the first frame. One is the same frame with one
  // more byte, which is 1024 bytes before its line feed. Another is a line holding the single byte
  // 0xff, which is not valid UTF-8. The last is a frame that has no line feed before the input
  // closes. In each case the request with id 2 is never answered.
  for (const std::string tail : {at_max + "x\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/cancel\"}\n",
                                 std::string("\xff\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/cancel\"}\n"),
                                 std::string(R"({"jsonrpc":"2.0","id":2,"method":"session/cancel"})")}) {
    Agent agent(c);
    std::vector<std::string> got;
    agent.run([&]() -> async::Task<void> {
      agent.send(at_max);
      // send_raw writes the tail exactly as given, so only its own line feeds mark where frames
      // end.
      agent.send_raw(tail);
      agent.close_input();
      got = co_await agent.rest();
    });
    // Only the first frame is answered; the agent then drains and ends.
    EXPECT_EQ(got, std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":null})"});
    // served is set once the agent has ended, which the closed-output test also relies on.
    EXPECT_TRUE(agent.served);
  }
}

}  // namespace
