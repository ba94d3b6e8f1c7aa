#pragma once
// Shared helpers of the agent client tests: running a coroutine to completion,
// a recording observer and the scripted fake agent.
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "acp/client_state.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/client.hpp"
#include "testsupport/paths.hpp"

#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }

namespace acp_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::json;
namespace acp = tessary_pruv_acp::acp;

// Runs the coroutine made by `make(executor)` on a private io_context; a test
// that would hang fails after `guard`.
template <class F>
void run(F&& make, std::chrono::milliseconds guard = 20s) {
  asio::io_context io;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  io.run_for(guard);
  if (!finished) throw std::runtime_error("coroutine did not finish in time");
  if (error) std::rethrow_exception(error);
}

// The client's turn state, which only tests look at.
inline acp::detail::ClientState& state(acp::AcpClient& client) { return acp::detail::ClientAccess::state(client); }
inline std::uint64_t next_id(const acp::AcpClient& client) { return acp::detail::ClientAccess::next_id(client); }

// Runs `io` until `done()` holds, waiting for real events (an agent's
// output) for at most `guard`; virtual time does not move meanwhile.
template <class Done>
bool run_io_until(asio::io_context& io, Done done, std::chrono::milliseconds guard = 10s) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.run_one_for(10ms);
  }
  return true;
}

class RecordingObserver : public acp::ObserverSink {
 public:
  struct Event {
    std::string kind;
    std::optional<std::uint32_t> agent_index;
    acp::ObserverContext context;
    json payload;
  };
  void emit(std::string_view kind, std::optional<std::uint32_t> agent_index, const acp::ObserverContext& context,
            json payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(kind), agent_index, context, std::move(payload)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Messages the client has taken from the agent: read or refused as not JSON.
  std::size_t agent_lines() const { return of_kind("acp_read").size() + of_kind("acp_parse_error").size(); }
  std::vector<Event> of_kind(const std::string& kind) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The scripted ACP agent of tests/support/fake-agent, with a temporary folder
// for its script and its record of received messages.
class FakeAgent {
 public:
  explicit FakeAgent(json script) {
    script["record"] = record_path().string();
    // `"groupChildPidFile": true` asks for a child in the agent's group whose
    // pid lands in this agent's folder.
    if (script.contains("groupChildPidFile")) script["groupChildPidFile"] = child_pid_path().string();
    std::ofstream(script_path()) << platform::dump(script);
  }
  static bool available() { return std::filesystem::exists("/usr/bin/node") || std::system("command -v node >/dev/null 2>&1") == 0; }

  std::filesystem::path script_path() const { return dir_.path() / "script.json"; }
  std::filesystem::path record_path() const { return dir_.path() / "record.jsonl"; }
  std::filesystem::path child_pid_path() const { return dir_.path() / "child.pid"; }

  acp::AcpResult<acp::AcpClient> spawn(const asio::any_io_executor& ex, acp::AcpLimits limits = {},
                                       platform::async::TimeSource& clock = platform::async::system_time()) const {
    const auto agent = testsupport::source_dir() / "tests/support/fake-agent/fake-agent.mjs";
    return acp::AcpClient::spawn(ex, "node", {agent.string()},
                                 {{"FAKE_AGENT_SCRIPT_FILE", script_path().string()}}, limits, clock);
  }

  // Every message the agent received, in order.
  std::vector<json> received() const {
    std::vector<json> out;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> received(const std::string& method) const {
    std::vector<json> out;
    for (auto& m : received())
      if (m["method"] == method) out.push_back(m);
    return out;
  }

 private:
  testsupport::TempDir dir_;
};

// True while the process exists and is not a zombie.
inline bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

inline bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !process_alive(pid);
}

inline int wait_for_pid_file(const std::filesystem::path& path, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

}  // namespace acp_test
