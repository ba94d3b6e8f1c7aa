// JSON-RPC round trips through two of our peers joined by a pair of pipes:
// one request at a time (latency) and 64 in flight (throughput), with both
// peers on one io thread or each on its own (as two programs would be). The
// requests are the shapes of an MCP ping and tool call.
// bench/jsonrpc_roundtrip.sh runs this beside the MCP SDK's own client and
// server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/jsonrpc_peer.hpp"

namespace {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace rpc = platform::jsonrpc;
using platform::json;

rpc::Reply add(const json& args) {
  const auto sum = args["a"].get<long long>() + args["b"].get<long long>();
  json text = json::object();
  text["type"] = "text";
  text["text"] = std::to_string(sum);
  json result = json::object();
  result["content"] = json::array();
  result["content"].push_back(std::move(text));
  return rpc::Reply::result(std::move(result));
}

struct Pair {
  asio::io_context io;
  asio::io_context server_io;  // used when the server has a thread of its own
  std::unique_ptr<rpc::Peer> client, server;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> server_work;
  std::thread server_thread;

  explicit Pair(bool own_thread) {
    int ab[2], ba[2];
    if (::pipe2(ab, O_CLOEXEC) != 0 || ::pipe2(ba, O_CLOEXEC) != 0) std::abort();
    client = std::make_unique<rpc::Peer>(io.get_executor(), ba[0], ab[1]);
    server = std::make_unique<rpc::Peer>(own_thread ? server_io.get_executor() : io.get_executor(), ab[0], ba[1]);
    server->on_request("ping", [](json) -> pa::Task<rpc::Reply> { co_return rpc::Reply::result(json::object()); });
    server->on_request("tools/call", [](json m) -> pa::Task<rpc::Reply> { co_return add(m["params"]["arguments"]); });
    client->start();
    server->start();
    if (own_thread) {
      server_work.emplace(server_io.get_executor());
      server_thread = std::thread([this] { server_io.run(); });
    }
  }
  ~Pair() {
    client.reset();
    io.poll();
    if (server_thread.joinable()) {
      asio::post(server_io, [this] { server.reset(); });
      server_work.reset();
      server_thread.join();
    } else {
      server.reset();
      io.poll();
    }
  }
};

json params_of(const std::string& method) {
  if (method == "ping") return nullptr;
  return json::parse(R"({"name":"add","arguments":{"a":2,"b":40}})");
}

// `in_flight` callers, each sending requests one after the other; an
// iteration is one round trip.
void round_trips(benchmark::State& state, const std::string& method) {
  Pair p(state.range(1) != 0);
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const json params = params_of(method);
  constexpr std::size_t kBatch = 1000;
  std::size_t left = 0;
  std::size_t running = 0;
  bool failed = false;
  auto caller = [&]() -> pa::Task<void> {
    while (left > 0) {
      --left;
      auto r = co_await p.client->request(method, params);
      if (!r) failed = true;
    }
    --running;
  };
  while (state.KeepRunningBatch(kBatch)) {
    left = kBatch;
    running = in_flight;
    for (std::size_t i = 0; i < in_flight; ++i) asio::co_spawn(p.io, caller(), asio::detached);
    while (running > 0) p.io.run_one();
  }
  if (failed) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_PeerPing(benchmark::State& state) { round_trips(state, "ping"); }
void BM_PeerToolCall(benchmark::State& state) { round_trips(state, "tools/call"); }

// Arguments: requests in flight; whether the server has a thread of its own.
// Rates are per second of wall time, as the SDK's are.
BENCHMARK(BM_PeerPing)->ArgsProduct({{1, 64}, {0, 1}})->UseRealTime();
BENCHMARK(BM_PeerToolCall)->ArgsProduct({{1, 64}, {0, 1}})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
