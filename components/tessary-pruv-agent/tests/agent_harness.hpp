#pragma once
// An agent served over real pipes on virtual time, with the model played by
// a script: each call takes the next scripted answer, optionally held until
// the test releases it. Requests are recorded as the bodies the HTTP client
// would send.
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async_test_support.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/ndjson.hpp"
#include "tessary_pruv_agent/app.hpp"

namespace agent_test {

namespace asio = boost::asio;
namespace async = platform::async;
using platform::json;
using namespace tessary_pruv_agent;

struct Step {
  llm::LlmResult result;
  bool hold = false;  // wait for release() before answering
};

inline Step answer(const char* choice_json, bool hold = false) {
  return Step{llm::parse_response(json::parse(choice_json)), hold};
}

class ScriptedLlm : public llm::Llm {
 public:
  std::deque<Step> steps;
  std::vector<json> requests;

  void release() { release_.send(release_.borrow() + 1); }

  async::Task<llm::LlmResult> complete(const config::Config& config, std::string_view system,
                                       const types::History& history, const std::vector<types::ToolDef>& tools,
                                       std::string_view model) override {
    requests.push_back(llm::request_body(config, system, history, tools, model));
    if (steps.empty()) co_return std::unexpected(types::AgentError::llm("no scripted answer"));
    Step step = std::move(steps.front());
    steps.pop_front();
    if (step.hold) {
      auto rx = release_.subscribe();
      (void)co_await rx.changed();
    }
    co_return std::move(step.result);
  }

 private:
  async::WatchSender<int> release_{0};
};

inline config::Config test_config() {
  config::Config c;
  c.api_key = "k";
  c.model = "m";
  c.system_prompt = "sys";
  // The machine's own notes and skills stay out of the tests; the tests of
  // hints turn them on over a tree of their own.
  c.hints = false;
  return c;
}

class Agent {
 public:
  explicit Agent(config::Config config = test_config()) {
    if (::pipe(to_agent_) != 0 || ::pipe(from_agent_) != 0) throw std::runtime_error("pipe");
    // Tests write whole requests at once from the thread that also runs the
    // agent, so the pipe must hold the largest request.
    ::fcntl(to_agent_[1], F_SETPIPE_SZ, 1 << 20);
    app = std::make_shared<App>(App{std::move(config), model, &clock, {}});
    app->env = &env;
    out_ = std::make_unique<async::LineReader>(io.get_executor(), from_agent_[0]);
  }
  ~Agent() {
    for (int fd : {to_agent_[0], to_agent_[1], from_agent_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Runs `scenario` while the agent serves; the agent's input ends when the
  // scenario calls close_input() (or when the scenario ends).
  template <class F>
  void run(F&& scenario) {
    asio::co_spawn(io, serve(app, to_agent_[0], from_agent_[1]), [this](std::exception_ptr e) {
      served = true;
      if (e) std::rethrow_exception(e);
    });
    to_agent_[0] = from_agent_[1] = -1;  // the agent owns them now
    async_test::run_on(io, [&]() -> async::Task<void> {
      co_await scenario();
      close_input();
    }, [&](const bool& finished) {
      ASSERT_TRUE(clock.run_until(io, [&] { return finished && served; }));
    });
  }

  void send(const std::string& line) { send_raw(line + "\n"); }
  void send_raw(std::string_view bytes) {
    ASSERT_EQ(::write(to_agent_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void send(const json& message) { send(platform::dump(message)); }
  void close_input() {
    if (to_agent_[1] >= 0) ::close(to_agent_[1]);
    to_agent_[1] = -1;
  }
  // The reader of the agent's output goes away.
  void close_output() { out_->close(); }
  // The next line the agent wrote; "" at the end of its output.
  async::Task<std::string> line() {
    auto l = co_await out_->next();
    co_return l ? *l : std::string();
  }
  async::Task<json> next() {
    auto l = co_await line();
    co_return l.empty() ? json() : json::parse(l);
  }
  // Every line until the agent's output ends.
  async::Task<std::vector<std::string>> rest() {
    std::vector<std::string> lines;
    for (;;) {
      auto l = co_await line();
      if (l.empty()) co_return lines;
      lines.push_back(std::move(l));
    }
  }

  // Lines up to and including the answer with that id.
  async::Task<std::vector<std::string>> until_answer(json id) {
    std::vector<std::string> lines;
    for (;;) {
      auto l = co_await line();
      if (l.empty()) co_return lines;
      lines.push_back(l);
      auto message = json::parse(l);
      if (message.contains("id") && message["id"] == id) co_return lines;
    }
  }

  // initialize + session/new; the session id.
  async::Task<std::string> open_session(json extra = json::object()) {
    json params = {{"cwd", "/work"}};
    params.update(extra);
    send(json{{"jsonrpc", "2.0"}, {"id", "new"}, {"method", "session/new"}, {"params", params}});
    auto answer = co_await next();
    co_return answer["result"]["sessionId"].get<std::string>();
  }
  void prompt(const std::string& session, const std::string& text, json id = "p") {
    send(json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "session/prompt"},
              {"params", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", text}}}}}}});
  }

  asio::io_context io;
  async::VirtualTime clock;
  std::shared_ptr<ScriptedLlm> model = std::make_shared<ScriptedLlm>();
  platform::MapEnvironment env;  // HOME unset unless a test sets it
  std::shared_ptr<App> app;
  bool served = false;

 private:
  int to_agent_[2] = {-1, -1};
  int from_agent_[2] = {-1, -1};
  std::unique_ptr<async::LineReader> out_;
};

// Ids made of random hex are replaced by a fixed text, so lines compare.
inline std::string fixed_ids(std::string line) {
  static const std::regex ids("(ses|run|steer)_[0-9a-f]{16}");
  return std::regex_replace(line, ids, "$1_ID");
}

}  // namespace agent_test
