// The JSON-RPC peer over real pipes: two peers talking to each other, and a
// peer fed raw bytes for the malformed cases.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async_test_support.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/ndjson.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/timeout.hpp"
#include "platform/jsonrpc_peer.hpp"

namespace {

namespace pa = platform::async;
namespace rpc = platform::jsonrpc;
using platform::json;
using namespace std::chrono_literals;

// A close-on-exec pipe whose ends are kept as plain descriptors; construction throws when pipe2
// fails.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
};

// Two peers joined by two pipes.
struct Pair {
  // Declared before the peers, so both pipes exist when a and b are built from their descriptors;
  // members are always initialised in declaration order.
  Pipe ab, ba;
  rpc::Peer a, b;
  // a reads what b writes on ba and writes to b on ab; b is the mirror image.
  explicit Pair(const pa::Executor& ex)
      : a(ex, ba.read, ab.write, {.name = "a"}), b(ex, ab.read, ba.write, {.name = "b"}) {}
  // Handlers must already be registered on both peers when this runs.
  void start() {
    a.start();
    b.start();
  }
};

// Answers with the request's params, or null when there are none, as the malformed-input cases
// show.
pa::Task<rpc::Reply> echo(json m) { co_return rpc::Reply::result(m["params"]); }

TEST(JsonRpcPeer, RequestsNotificationsAndErrorsBothWays) {
  async_test::run([]() -> pa::Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    Pair p(ex);
    std::vector<std::string> seen;  // notifications and answers, in order of arrival
    p.b.on_request("echo", echo);
    // An error reply with a custom code and data, which the caller sees as a Remote call error.
    p.b.on_request("fail", [](json) -> pa::Task<rpc::Reply> {
      co_return rpc::Reply::error(-32000, "no luck", json{{"why", "test"}});
    });
    // The throw escapes the handler, and the peer turns it into an internal-error reply; the
    // unreachable co_return is there only to make the lambda a coroutine.
    p.b.on_request("throw", [](json) -> pa::Task<rpc::Reply> {
      throw std::runtime_error("boom");
      co_return rpc::Reply::none();
    });
    p.b.on_notification("note", [&](const json& m) { seen.push_back("note " + m["params"]["n"].dump()); });
    p.a.on_request("echo", echo);
    p.start();

    // Queued without awaiting, yet written before the echo request below, so b has handled it by
    // the time the echo answer comes back.
    p.a.post_notification("note", json::parse(R"({"n":1})"));
    auto r = co_await p.a.request("echo", json::parse(R"({"x":"caf\u00e9"})"));
    CO_ASSERT_TRUE(r);
    EXPECT_EQ((*r)["x"], "caf\xC3\xA9");
    auto back = co_await p.b.request("echo", json::parse("[1,2]"));
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, json::array({1, 2}));

    auto failed = co_await p.a.request("fail", json::object());
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().kind, rpc::CallError::Kind::Remote);
    EXPECT_EQ(failed.error().code(), -32000);
    EXPECT_EQ(failed.error().text(), "no luck");
    EXPECT_EQ(failed.error().error["data"]["why"], "test");

    auto missing = co_await p.a.request("nope", json::object());
    CO_ASSERT_TRUE(!missing);
    EXPECT_EQ(missing.error().code(), rpc::kMethodNotFound);
    EXPECT_EQ(missing.error().text(), "Method not found: nope");

    auto thrown = co_await p.a.request("throw", json::object());
    CO_ASSERT_TRUE(!thrown);
    EXPECT_EQ(thrown.error().code(), rpc::kInternalError);

    EXPECT_EQ(seen, std::vector<std::string>{"note 1"});
    // a has sent four requests (echo, fail, nope, throw), and ids start at 0, so the next one is
    // 4.
    EXPECT_EQ(p.a.next_id(), 4u);
    // Every answered request leaves the table of pending ids.
    EXPECT_EQ(p.a.pending(), 0u);
  });
}

TEST(JsonRpcPeer, HandlersRunConcurrently) {
  async_test::run([]() -> pa::Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    Pair p(ex);
    // The channel makes the "wait" answer depend on the "release" request being handled.
    auto [tx, rx] = pa::make_unbounded_channel<int>();
    // "wait" answers only once "release" has run: with handlers run one at a
    // time this would never finish.
    p.b.on_request("wait", [&rx](json) -> pa::Task<rpc::Reply> {
      auto v = co_await rx.recv();
      co_return rpc::Reply::result(v ? *v : -1);
    });
    p.b.on_request("release", [&tx](json) -> pa::Task<rpc::Reply> {
      tx.try_send(7);
      co_return rpc::Reply::result("released");
    });
    p.start();
    using namespace boost::asio::experimental::awaitable_operators;
    // Both requests are in flight at once, and b must run "release" while "wait" is still
    // suspended.
    auto [waited, released] = co_await (p.a.request("wait", nullptr) && p.a.request("release", nullptr));
    CO_ASSERT_TRUE(waited && released);
    EXPECT_EQ(*waited, 7);
    EXPECT_EQ(*released, "released");
  });
}

TEST(JsonRpcPeer, ConcurrentLargeWritesNeverInterleave) {
  async_test::run([]() -> pa::Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    Pair p(ex);
    p.b.on_request("len", [](json m) -> pa::Task<rpc::Reply> {
      co_return rpc::Reply::result(m["params"]["s"].get<std::string>().size());
    });
    p.start();
    // Each line is larger than a pipe's buffer, so every write is split.
    constexpr int kCallers = 12;
    auto [tx, rx] = pa::make_unbounded_channel<bool>();
    for (int i = 0; i < kCallers; ++i) {
      boost::asio::co_spawn(
          ex,
          [&, i, tx = tx]() mutable -> pa::Task<void> {
            // Lengths differ by caller and each uses its own letter; caller 3, for example, sends
            // 100003 'd's and must get 100003 back, so a line spliced with another caller's would
            // not match.
            const std::string s(100'000 + i, static_cast<char>('a' + i));
            json params = json::object();
            params["s"] = s;
            auto r = co_await p.a.request("len", std::move(params));
            // Sends true only when the request succeeded and the length came back unchanged.
            tx.try_send(r && *r == s.size());
          },
          boost::asio::detached);
    }
    // Collects exactly one result per caller; the order in which they finish does not matter.
    for (int i = 0; i < kCallers; ++i) {
      auto ok = co_await rx.recv();
      EXPECT_TRUE(ok && *ok) << i;
    }
  });
}

TEST(JsonRpcPeer, AbandonedRequestsAndAbortedHandlers) {
  async_test::run([]() -> pa::Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    Pair p(ex);
    // The sender is moved out of the pair and held for the whole test body and never used, so the
    // handler's receive is never answered.
    pa::OneshotSender<int> never_tx;
    auto [ntx, nrx] = pa::make_oneshot<int>();
    never_tx = std::move(ntx);
    bool handler_ended = false;
    p.b.on_request("hang", [&nrx, &handler_ended](json) -> pa::Task<rpc::Reply> {
      // Its destructor runs when the handler's coroutine frame is destroyed, which marks that the
      // handler was aborted.
      struct Mark {
        bool& ended;
        ~Mark() { ended = true; }
      } mark{handler_ended};
      co_await nrx.recv();  // never answered; only cancellation ends this
      co_return rpc::Reply::result("late");
    });
    // The cancel notification aborts the handler still running for that id; abort_incoming must
    // find it.
    p.b.on_notification("cancel", [&](const json& m) { EXPECT_TRUE(p.b.abort_incoming(m["params"]["id"])); });
    std::vector<std::uint64_t> abandoned;
    // Called with the id of a request whose caller stopped waiting, and relays a cancel to b.
    p.a.on_abandon([&](std::uint64_t id) {
      abandoned.push_back(id);
      p.a.post_notification("cancel", json{{"id", id}});
    });
    p.start();

    // The caller gives up: the id leaves the table and the other side is told.
    auto r = co_await pa::timeout(10ms, p.a.request("hang", nullptr));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(p.a.pending(), 0u);
    EXPECT_EQ(abandoned, std::vector<std::uint64_t>{0});
    // The peer still works, and the aborted handler never answered.
    auto after = co_await p.a.request("nope", nullptr);
    CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error().code(), rpc::kMethodNotFound);
    EXPECT_TRUE(handler_ended);
  });
}

// A peer reading `input` (then the end of the stream), with its answers
// collected from its output.
struct Fed {
  // Each fault the peer reported, in order.
  std::vector<rpc::Fault> faults;
  // Raw lines the peer wrote back, compared as text; the dumped keys come out sorted.
  std::vector<std::string> answers;
  // Every message seen by the on_message tap.
  std::vector<json> tapped;
};

// Runs one peer over a fresh pair of pipes with max_line as its line limit. The input is written
// as one line and the input pipe is closed; the peer's answers are read only after it has finished
// writing, so they must fit in the pipe buffer, which these short cases do.
Fed feed(const std::string& input, std::size_t max_line = 1000) {
  Fed out;
  async_test::run([&]() -> pa::Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    Pipe in, answers;
    // log_faults is off so the expected faults are only collected, not logged.
    rpc::Peer peer(ex, in.read, answers.write, {.max_line = max_line, .log_faults = false});
    peer.on_fault([&](const rpc::Fault& f) { out.faults.push_back(f); });
    peer.on_message([&](const json& m) { out.tapped.push_back(m); });
    peer.on_request("echo", echo);
    peer.start();
    pa::LineWriter writer(ex, in.write);
    co_await writer.write_line(input);
    writer.close();
    // The peer closes after reaching end of input; finish_writes then ends its output so the
    // reader below reaches end-of-file.
    co_await peer.closed();
    co_await peer.finish_writes();
    pa::LineReader reader(ex, answers.read);
    for (;;) {
      auto line = co_await reader.next();
      if (!line) break;
      out.answers.push_back(*line);
    }
  });
  return out;
}

TEST(JsonRpcPeer, MalformedInputIsAnsweredOrReportedNeverFatal) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> answers;
    std::vector<rpc::Fault::Kind> faults;
  };
  using K = rpc::Fault::Kind;
  // Each case lists the exact answer lines and fault kinds. Ids of the wrong type, batches, stray
  // answers and unknown notifications get no answer at all, and a 1001-byte line exceeds the
  // 1000-byte limit but does not stop the request after it.
  const std::vector<Case> cases = {
      {"not json, then a request", "{\n{\"id\":1,\"method\":\"echo\",\"params\":[1]}",
       {R"({"id":1,"jsonrpc":"2.0","result":[1]})"}, {K::NotJson}},
      {"blank and unicode-space lines are skipped", "   \n\xC2\xA0\n\t{\"id\":2,\"method\":\"echo\"}\xE3\x80\x80",
       {R"({"id":2,"jsonrpc":"2.0","result":null})"}, {}},
      {"method that is not text, with an id", R"({"id":"x","method":3})",
       {R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"x","jsonrpc":"2.0"})"}, {K::Invalid}},
      {"params that are not structured", R"({"id":4,"method":"echo","params":5})",
       {R"({"error":{"code":-32600,"message":"Invalid Request"},"id":4,"jsonrpc":"2.0"})"}, {K::Invalid}},
      {"an id of the wrong type is not answered", R"({"id":{},"method":"echo"})", {}, {K::Invalid}},
      {"batches are refused", R"([{"id":1,"method":"echo"}])", {}, {K::Invalid}},
      {"neither method nor id", R"({"jsonrpc":"2.0"})", {}, {K::Invalid}},
      {"unknown request", R"({"id":5,"method":"x/y"})",
       {R"({"error":{"code":-32601,"message":"Method not found: x/y"},"id":5,"jsonrpc":"2.0"})"}, {}},
      {"unknown notification and stray answer", "{\"method\":\"x/y\"}\n{\"id\":9,\"result\":1}", {}, {}},
      {"over-long line, then a request", std::string(1001, 'x') + "\n{\"id\":6,\"method\":\"echo\"}",
       {R"({"id":6,"jsonrpc":"2.0","result":null})"}, {K::TooLong}},
      {"invalid utf-8", "\"\xFF\"\n{\"id\":7,\"method\":\"echo\"}", {R"({"id":7,"jsonrpc":"2.0","result":null})"},
       {K::InvalidUtf8}},
  };
  // Each case gets a fresh peer, so faults and answers never carry over between cases.
  for (const auto& c : cases) {
    auto out = feed(c.input);
    EXPECT_EQ(out.answers, c.answers) << c.name;
    std::vector<K> kinds;
    for (const auto& f : out.faults) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, c.faults) << c.name;
  }
  // The tap sees every line that parses, invalid messages included.
  EXPECT_EQ(feed("5\n{\"method\":\"a\"}").tapped, (std::vector<json>{5, json{{"method", "a"}}}));
  // A fault carries the offending line's text.
  EXPECT_EQ(feed("{").faults.at(0).line, "{");
}

TEST(JsonRpcPeer, AnswersMatchOnlyNumericIdsAndTheEndFailsPendingRequests) {
  async_test::run([]() -> pa::Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    Pipe to_peer, from_peer;
    // Default options; the test plays the other side by hand with raw lines.
    rpc::Peer peer(ex, to_peer.read, from_peer.write);
    peer.start();
    pa::LineReader requests(ex, from_peer.read);
    pa::LineWriter answers(ex, to_peer.write);
    std::vector<rpc::CallResult> results;
    // Results are appended in the order calls finish, not the order they were made.
    auto call = [&](std::string method) -> pa::Task<void> {
      results.push_back(co_await peer.request(method, json::object()));
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto other_side = [&]() -> pa::Task<void> {
      auto first = co_await requests.next();
      auto second = co_await requests.next();
      CO_ASSERT_TRUE(first && second);
      // A text id does not answer request 0; a bare id with neither result
      // nor error answers request 1 with null.
      co_await answers.write_line(R"({"jsonrpc":"2.0","id":"0","result":{}})");
      co_await answers.write_line(R"({"jsonrpc":"2.0","id":1})");
      // Closing our end ends the peer's input, which fails the request still waiting on id 0.
      answers.close();
    };
    // "zero" takes id 0 and "one" takes id 1, and other_side reads both requests before answering.
    co_await (call("zero") && call("one") && other_side());
    CO_ASSERT_TRUE(results.size() == 2u);
    // The second call finished first, with null.
    CO_ASSERT_TRUE(results[0]);
    EXPECT_TRUE(results[0]->is_null());
    CO_ASSERT_TRUE(!results[1]);
    EXPECT_EQ(results[1].error().kind, rpc::CallError::Kind::Closed);
    EXPECT_TRUE(peer.is_closed());
    // Once closed, requests fail at once.
    auto late = co_await peer.request("x", nullptr);
    CO_ASSERT_TRUE(!late);
    EXPECT_EQ(late.error().kind, rpc::CallError::Kind::Closed);
  });
}

TEST(JsonRpcPeer, PreSerialisedLinesKeepTheirOrderAndFailedWritesFailTheRequest) {
  async_test::run([]() -> pa::Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    Pair p(ex);
    p.b.on_request("m", [](json m) -> pa::Task<rpc::Reply> { co_return rpc::Reply::result(m["params"]); });
    p.start();
    platform::ordered_json ordered;
    // Reserves an id so it can be placed in a line serialised by the caller.
    const auto id = p.a.take_id();
    ordered["jsonrpc"] = "2.0";
    ordered["method"] = "m";
    // ordered_json keeps "z" ahead of "a"; request_line sends the text as given and matches the
    // answer by id.
    ordered["params"] = platform::ordered_json{{"z", 1}, {"a", 2}};
    ordered["id"] = id;
    auto r = co_await p.a.request_line(id, platform::dump(ordered));
    CO_ASSERT_TRUE(r);
    EXPECT_EQ((*r)["z"], 1);

    // The other side goes away: a request that cannot be written fails.
    p.b.close();
    auto failed = co_await p.a.request("m", nullptr);
    CO_ASSERT_TRUE(!failed);
    EXPECT_TRUE(failed.error().kind == rpc::CallError::Kind::Write ||
                failed.error().kind == rpc::CallError::Kind::Closed)
        << failed.error().message;
    // A raw line cannot be sent either once the other side has gone.
    auto sent = co_await p.a.send_line("{}");
    EXPECT_FALSE(sent.has_value());
  });
}

}  // namespace

namespace {

// A socket carries both directions on one descriptor; completions registered
// with expect() run in arrival order with notifications.
TEST(JsonRpcPeer, OneDescriptorAndCompletionsInArrivalOrder) {
  async_test::run([]() -> pa::Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    int sv[2];
    // A stream socket pair: each end carries both reads and writes.
    CO_ASSERT_TRUE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    // Each peer gets the same descriptor to read from and to write to.
    rpc::Peer a(ex, sv[0], sv[0]), b(ex, sv[1], sv[1]);
    std::vector<std::string> order;
    // The progress notification is posted before the handler returns, so it is written ahead of
    // the answer.
    b.on_request("work", [&b](json) -> pa::Task<rpc::Reply> {
      b.post_notification("progress", nullptr);
      co_return rpc::Reply::result("done");
    });
    a.on_notification("progress", [&](const json&) { order.push_back("progress"); });
    a.start();
    b.start();
    auto [tx, rx] = pa::make_oneshot<bool>();
    // expect registers a completion callback for the id instead of awaiting a request, and
    // post_line sends the request as a raw line.
    const auto id = a.take_id();
    // The callback records the result text, or "error", then signals the oneshot so the test can
    // go on.
    a.expect(id, [&order, tx = std::make_shared<pa::OneshotSender<bool>>(std::move(tx))](rpc::CallResult r) {
      order.push_back(r ? r->get<std::string>() : "error");
      tx->send(true);
    });
    a.post_line(platform::dump(rpc::make_request(id, "work", nullptr)));
    co_await rx.recv();
    // The notification and the completion run in the order their lines arrived.
    EXPECT_EQ(order, (std::vector<std::string>{"progress", "done"}));
  });
}

}  // namespace
