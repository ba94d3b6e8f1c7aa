// The agent program as a process: exit statuses, standard streams that are
// plain files, and the log lines of its failures.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "testsupport/program_runner.hpp"

namespace {

// Runs the built agent once per case with only the given environment and stdin, then checks the
// exit status, the exact stdout and that stderr contains the expected text.
TEST(IntegrationAgentProgram, StatusesAndStreams) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string input;
    int status;
    std::string out;
    std::string err;  // a text the log must hold
  };
  // A complete initialize request; the expected reply below carries protocolVersion 2 although the
  // request asks for 9.
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":9}})";
  const std::string answer =
      R"({"id":1,"jsonrpc":"2.0","result":{"agentCapabilities":{"loadSession":false,"mcpCapabilities":{"http":false,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"agentInfo":{"name":"tessary-pruv-agent","version":"0.1.0"},"protocolVersion":2}})";
  // Configuration failures exit with 2 and write nothing, even with a valid request queued. The
  // truncated second frame is the 5 bytes of {"jso after the answered initialize, and the run
  // still exits 0. A 2000-space line over the 1024-byte limit stops reading, so the initialize
  // after it gets no reply.
  const std::vector<Case> cases = {
      {{}, init + "\n", 2, "", "ERROR tessary_pruv_agent: config: TESSARY_ROUTE_API_KEY required"},
      {{{"TESSARY_ROUTE_API_KEY", "k"}, {"TESSARY_PRUV_AGENT_MAX_ROUNDS", "-1"}}, "", 2, "",
       "config: invalid TESSARY_PRUV_AGENT_MAX_ROUNDS"},
      {{{"TESSARY_ROUTE_API_KEY", "k"}, {"TESSARY_PRUV_AGENT_SYSTEM_PROMPT_FILE", "/nonexistent/p"}}, "", 2, "",
       "config: read /nonexistent/p: No such file or directory"},
      {{{"TESSARY_ROUTE_API_KEY", "k"}}, init + "\n{\"jso", 0, answer + "\n",
       "ERROR tessary_pruv_agent::wire: io: unterminated frame at EOF (5 bytes dropped)"},
      {{{"TESSARY_ROUTE_API_KEY", "k"}, {"TESSARY_PRUV_AGENT_MAX_LINE_BYTES", "1024"}},
       std::string(2000, ' ') + "\n" + init + "\n", 0, "",
       "ERROR tessary_pruv_agent: io: reader: io: line exceeds max (1024 bytes)"},
  };
  // One temporary directory serves as the working directory for every run.
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    auto r = testsupport::run_program(
        {.program = testsupport::bin_dir() / "tessary-agent", .env = c.env, .stdin_data = c.input}, dir.path());
    // The expected log text labels each failure so the failing case can be identified.
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.out, c.out) << c.err;
    // Only a substring check, since the log may hold other lines.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// The sessions' MCP servers and whatever they started end with the agent.
TEST(IntegrationAgentProgram, NoServerProcessOutlivesTheAgent) {
  testsupport::TempDir dir;
  const auto fake = (testsupport::source_dir() / "tests/support/fake-mcp/fake-mcp.mjs").string();
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})" "\n";
  std::vector<std::string> pid_files;
  // Two sessions with servers a and b give four pid files: a0, b0, a1, b1.
  for (int session = 0; session < 2; ++session) {
    std::string servers;
    for (const char* name : {"a", "b"}) {
      pid_files.push_back((dir.path() / (std::string(name) + std::to_string(session))).string());
      const std::string script = R"({"tools":[{"name":"t","behavior":"echo"}],"pidFile":")" + pid_files.back() + R"("})";
      // dump() turns the script config into a quoted, escaped JSON string, so it reaches the fake
      // server as one argument.
      servers += std::string(servers.empty() ? "" : ",") + R"({"name":")" + name + R"(","command":"node","args":[")" +
                 fake + R"(",)" + nlohmann::json(script).dump() + R"(],"env":[]})";
    }
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(2 + session) + R"(,"method":"session/new","params":{"cwd":")" +
             dir.path().string() + R"(","mcpServers":[)" + servers + "]}}\n";
  }
  // PATH is passed so the command "node" can be found; otherwise only the API key is set.
  auto r = testsupport::run_program({.program = testsupport::bin_dir() / "tessary-agent",
                                     .env = {{"TESSARY_ROUTE_API_KEY", "k"}, {"PATH", std::getenv("PATH")}},
                                     .stdin_data = input},
                                    dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // One reply line each for initialize and the two session/new requests.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  for (const auto& file : pid_files) {
    std::ifstream in(file);
    int grandchild = 0, server = 0;
    // Each fake server writes the pid of its own child first, then its own pid.
    ASSERT_TRUE(in >> grandchild >> server) << file;
    for (int pid : {grandchild, server}) {
      // Gone, or at most a zombie waiting for its parent. A SIGKILL is
      // delivered at once but the kernel may still be tearing the process
      // down on a busy machine: give it a few seconds to finish.
      std::string line;
      // Up to 250 polls of 20 ms, about five seconds.
      for (int tries = 0; tries < 250; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows ") " after the command name; rfind copes with a ')' inside the
        // name. A missing stat file means the process is gone.
        if (!std::getline(stat, line) || line[line.rfind(')') + 2] == 'Z') {
          line.clear();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Left non-empty only if the process was still alive after the last poll.
      EXPECT_TRUE(line.empty()) << file << ": " << line;
    }
  }
}

}  // namespace
