/*
 * Tests the agent's line-based JSON-RPC layer end to end, one table-driven test per stage. The
 * stages are: turning outgoing messages into compact lines with sorted keys, sorting parsed input
 * into request, notification, response or invalid, cutting byte chunks into lines with a length
 * and UTF-8 check, draining a bounded outbox into a pipe in order, and decoding method params into
 * typed records with field-level error text. The writer test runs coroutines through
 * async_test::run over a real pipe, so it also checks what happens when the read end goes away.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "async_test_support.hpp"
#include "tessary_pruv_agent/records.hpp"
#include "tessary_pruv_agent/wire.hpp"

namespace {

using namespace tessary_pruv_agent::wire;
using platform::json;

// Keys come out in sorted order at every level, not in insertion order: for an error, "error" is
// written before "id" and "jsonrpc".
TEST(AgentWire, MessagesAreSortedCompactLines) {
  struct Case {
    WireMsg message;
    const char* line;
  };
  // session_update_with_meta puts its third argument under update._meta.agent, and the update's
  // own "_meta" ({"x":1}) is not in the output. usage_update goes out as method "session/usage"
  // even though the update's tag is "usage_update".
  const Case cases[] = {
      {ok(7, json{{"stopReason", "end_turn"}}), R"({"id":7,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})"},
      {ok("a", nullptr), R"({"id":"a","jsonrpc":"2.0","result":null})"},
      {err(nullptr, -32600, "jsonrpc: missing method and id"),
       R"({"error":{"code":-32600,"message":"jsonrpc: missing method and id"},"id":null,"jsonrpc":"2.0"})"},
      {session_update("ses_1", json{{"sessionUpdate", "keepalive"}}),
       R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_1","update":{"sessionUpdate":"keepalive"}}})"},
      {session_update_with_meta("s", json{{"sessionUpdate", "session_info_update"}, {"_meta", {{"x", 1}}}},
                                json{{"activeRunId", "run_1"}}),
       R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"_meta":{"agent":{"activeRunId":"run_1"}},"sessionUpdate":"session_info_update"}}})"},
      {usage_update("s", json{{"sessionUpdate", "usage_update"},
                              {"used", 240},
                              {"contextLimit", 0},
                              {"accumulatedInputTokens", 200},
                              {"accumulatedOutputTokens", 40},
                              {"model", "m"}}),
       R"({"jsonrpc":"2.0","method":"session/usage","params":{"sessionId":"s","update":{"accumulatedInputTokens":200,"accumulatedOutputTokens":40,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":240}}})"},
      // Text goes out as UTF-8, not as escapes.
      {ok(1, json{{"t", "\xc3\xa9\n"}}), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"t\":\"\xc3\xa9\\n\"}}"},
  };
  // The match is byte for byte against the literal, so any whitespace, key reordering or escaping
  // difference fails.
  for (const auto& c : cases) EXPECT_EQ(serialize(c.message), c.line);
}

// The cases pin the order of the checks. The version is checked first: "jsonrpc" must be the
// string "2.0", so {"id":3} gets the version error, not the missing-method one. After that, an id
// with a string method is a request, and a string method without an id is a notification. Any
// other message that has an id is a response, including one whose method is not a string. With no
// id and no string method, the message is invalid. Every invalid case carries code -32600.
TEST(AgentWire, Classify) {
  auto parse = [](const char* text) { return json::parse(text); };
  struct Case {
    const char* input;
    const char* kind;  // request, notification, response, invalid
    // The expected id, checked only for request and invalid. An invalid message keeps the id it
    // had, for example "x" or 3. Non-objects and messages without an id get null.
    json id;
    const char* detail;  // method, or the invalid message
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1}})", "request", 1, "m"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", "request", nullptr, "m"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"m"})", "request", parse(R"({"k":[1]})"), "m"},
      {R"({"jsonrpc":"2.0","method":"m"})", "notification", nullptr, "m"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", "response", nullptr, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", "response", nullptr, ""},
      {R"({"jsonrpc":"2.0"})", "invalid", nullptr, "jsonrpc: missing method and id"},
      {R"({"jsonrpc":"2.0","method":5})", "invalid", nullptr, "jsonrpc: missing method and id"},
      {R"({"jsonrpc":"1.0","id":"x","method":"m"})", "invalid", "x", "jsonrpc: missing or invalid version"},
      {R"({"jsonrpc":2.0,"id":"x","method":"m"})", "invalid", "x", "jsonrpc: missing or invalid version"},
      {R"({"id":3})", "invalid", 3, "jsonrpc: missing or invalid version"},
      {R"([1,2])", "invalid", nullptr, "jsonrpc: missing or invalid version"},
      {R"("text")", "invalid", nullptr, "jsonrpc: missing or invalid version"},
      {R"(12)", "invalid", nullptr, "jsonrpc: missing or invalid version"},
  };
  for (const auto& c : cases) {
    auto got = classify(json::parse(c.input));
    if (std::string_view(c.kind) == "request") {
      // ASSERT rather than EXPECT, so that a wrong alternative ends the case before std::get would
      // throw bad_variant_access.
      ASSERT_TRUE(std::holds_alternative<Request>(got)) << c.input;
      EXPECT_EQ(std::get<Request>(got).id, c.id);
      EXPECT_EQ(std::get<Request>(got).method, c.detail);
    } else if (std::string_view(c.kind) == "notification") {
      ASSERT_TRUE(std::holds_alternative<Notification>(got)) << c.input;
      // With no "params" member, a notification's params is JSON null, not an empty object.
      EXPECT_TRUE(std::get<Notification>(got).params.is_null());
    } else if (std::string_view(c.kind) == "response") {
      // EXPECT is enough here because no std::get follows.
      EXPECT_TRUE(std::holds_alternative<Response>(got)) << c.input;
    } else {
      ASSERT_TRUE(std::holds_alternative<Invalid>(got)) << c.input;
      const auto& inv = std::get<Invalid>(got);
      EXPECT_EQ(inv.id, c.id) << c.input;
      EXPECT_EQ(inv.code, -32600);
      EXPECT_EQ(inv.message, c.detail);
    }
  }
  // Params are passed through as given. An array is accepted, not only an object.
  auto req = std::get<Request>(classify(parse(R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1]})")));
  EXPECT_EQ(req.params, parse("[1]"));
}

// FrameReader(1024) counts the line feed inside the limit. A trailing "\r" before "\n" is
// stripped, and a lone "\r" inside a line stays. Chunks join across calls, so "a","b","c\n" yield
// "abc". The limit applies before a line feed arrives: two 600-byte chunks fail at 1200 bytes with
// no newline. Lines already complete before a bad one, like "ok", are still delivered.
TEST(AgentWire, Frames) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;  // lines, then "!error" when reading must stop
    // What finish() must report for bytes left without a terminating line feed, for example 4 for
    // "tail".
    std::size_t dropped_at_end;
  };
  const std::string max_line = std::string(1023, 'x') + "\n";  // 1024 bytes with the line feed
  const Case cases[] = {
      {{"a\nb\r\n", "c\rd\n"}, {"a", "b", "c\rd"}, 0},
      {{"a", "b", "c\n", "tail"}, {"abc"}, 4},
      {{"\r\n", "  \n"}, {"", "  "}, 0},
      {{max_line}, {std::string(1023, 'x')}, 0},
      {{std::string(1024, 'x') + "\n"}, {"!io: line exceeds max (1024 bytes)"}, 0},
      {{std::string(600, 'x'), std::string(600, 'x')}, {"!io: line exceeds max (1024 bytes)"}, 0},
      {{"ok\n\xff\n"}, {"ok", "!io: frame contains invalid UTF-8"}, 0},
  };
  for (const auto& c : cases) {
    FrameReader reader(1024);
    std::vector<std::string> got;
    bool stopped = false;
    for (auto chunk : c.chunks) {
      std::string_view input = chunk;
      // This loop relies on take() shrinking `input` on every call. If a call returned nothing
      // without consuming input, the loop would never end.
      while (!input.empty() && !stopped) {
        auto out = reader.take(input);
        // An empty result means no complete line yet, and the rest of the chunk has been buffered.
        if (!out) continue;
        // The result holds either a line or an error string, and an error ends reading for the
        // case.
        if (*out) {
          got.push_back(**out);
        } else {
          got.push_back("!" + out->error());
          stopped = true;
        }
      }
    }
    EXPECT_EQ(got, c.want);
    // finish() is checked only when no error stopped reading. After an error the buffered state is
    // not meaningful for the test.
    if (!stopped) EXPECT_EQ(reader.finish(), c.dropped_at_end);
  }
}

// Checks two things: that queued messages reach the pipe in send order, each followed by "\n", and
// that the writer stops when the write side fails.
TEST(AgentWire, WriterKeepsOrderAndStopsWhenOutputCloses) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto written = async_test::run([&]() -> platform::async::Task<bool> {
    auto [tx, rx] = platform::async::make_bounded_channel<WireMsg>(kOutboxCapacity);
    for (int i = 0; i < 3; ++i) co_await send(tx, ok(i, nullptr));
    // Replacing tx with an empty Outbox drops the only sender. The channel then closes, and
    // writer_task can return once it has written the three queued messages. Without this line the
    // await below would never finish.
    tx = Outbox{};
    co_return co_await writer_task(std::move(rx), fds[1]);
  });
  EXPECT_TRUE(written);  // the writer closed its end
  std::string out(4096, '\0');
  // One read is enough: the writer has already finished, and the three short lines sit in the pipe
  // buffer, well under 4096 bytes.
  out.resize(static_cast<std::size_t>(::read(fds[0], out.data(), out.size())));
  EXPECT_EQ(out,
            "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":null}\n"
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":null}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":null}\n");
  ::close(fds[0]);

  // A reader that went away: the writer ends with false and the queue closes,
  // so a producer's send returns at once instead of waiting forever.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored above, so writing to a pipe with no reader fails with an error instead of
  // killing the test process.
  auto result = async_test::run([&]() -> platform::async::Task<bool> {
    auto [tx, rx] = platform::async::make_bounded_channel<WireMsg>(kOutboxCapacity);
    co_await send(tx, ok(1, nullptr));
    // tx is still alive here, so writer_task must return on the failed write rather than wait for
    // the channel to close.
    bool ok_written = co_await writer_task(std::move(rx), fds[1]);
    for (int i = 0; i < 100; ++i) co_await send(tx, ok(i, nullptr));
    co_return ok_written;
  });
  EXPECT_FALSE(result);
}

// decode<T>(params, method) returns either the record or an error string prefixed with "method: ".
// protocolVersion must be an integer from 0 to 4294967295; 1.0 and "1" are refused. A null list
// field is refused where the field can be left out, as with mcpServers and steer's prompt, while
// systemPrompt accepts null. The mcpServers entry is checked before the missing cwd is reported.
TEST(AgentRecords, ReadingAndRefusals) {
  struct Case {
    const char* method;
    const char* params;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"initialize", R"({"protocolVersion":4294967295})", ""},
      {"initialize", R"({"protocolVersion":1,"clientCapabilities":null,"_meta":{}})", ""},
      {"initialize", "null", "initialize: invalid type: null, expected struct InitializeParams"},
      {"initialize", "{}", "initialize: missing field `protocolVersion`"},
      {"initialize", R"({"protocolVersion":-1})", "initialize: invalid value: integer `-1`, expected u32"},
      {"initialize", R"({"protocolVersion":1.5})", "initialize: invalid type: floating point `1.5`, expected u32"},
      {"initialize", R"({"protocolVersion":1.0})", "initialize: invalid type: floating point `1.0`, expected u32"},
      {"initialize", R"({"protocolVersion":"1"})", "initialize: invalid type: string \"1\", expected u32"},
      {"initialize", R"({"protocolVersion":4294967296})",
       "initialize: invalid value: integer `4294967296`, expected u32"},
      {"session/new", R"({"cwd":"/w","mcpServers":[{"name":"a","command":"c"}],"systemPrompt":null})", ""},
      {"session/new", R"({"cwd":"/w","mcpServers":null})",
       "session/new: invalid type: null, expected a sequence"},
      {"session/new", R"({"cwd":"/w","mcpServers":[{"name":"a","command":"c","args":[1]}]})",
       "session/new: invalid type: integer `1`, expected a string"},
      {"session/new", R"({"cwd":"/w","mcpServers":[{"name":"a","command":"c","env":[{"name":"x"}]}]})",
       "session/new: missing field `value`"},
      {"session/new", R"({"mcpServers":[{"command":"c"}]})", "session/new: missing field `name`"},
      {"session/prompt", R"({"sessionId":"s","prompt":[{"text":"x"}]})", "session/prompt: missing field `type`"},
      {"session/prompt", R"({"sessionId":"s","prompt":[{"type":"text"}]})", "session/prompt: missing field `text`"},
      {"session/prompt", R"({"sessionId":"s","prompt":[{"type":1}]})",
       "session/prompt: invalid type: integer `1`, expected a string"},
      {"session/prompt", R"({"sessionId":"s"})", "session/prompt: missing field `prompt`"},
      {"session/prompt", R"({"prompt":[]})", "session/prompt: missing field `sessionId`"},
      {"session/steer", R"({"sessionId":"s","expectedRunId":"r"})", ""},
      {"session/steer", R"({"sessionId":"s","prompt":null,"expectedRunId":"r"})",
       "session/steer: invalid type: null, expected a sequence"},
      {"session/set_model", R"({"sessionId":"s"})", "session/set_model: missing field `modelId`"},
  };
  for (const auto& c : cases) {
    auto params = json::parse(c.params);
    std::string method = c.method;
    std::optional<std::string> error;
    // Only a failed decode sets `error`. A method no branch names leaves it empty and would pass
    // as accepted.
    auto check = [&](auto r) {
      if (!r) error = r.error();
    };
    if (method == "initialize") check(decode<InitializeParams>(params, method));
    if (method == "session/new") check(decode<SessionNewParams>(params, method));
    if (method == "session/prompt") check(decode<SessionPromptParams>(params, method));
    if (method == "session/steer") check(decode<SessionSteerParams>(params, method));
    if (method == "session/set_model") check(decode<SessionSetModelParams>(params, method));
    EXPECT_EQ(error.value_or(""), c.error) << c.params;
  }

  // Block types are matched case-sensitively. Unknown types such as "image" and "Text" decode to
  // UnsupportedBlock instead of failing the whole prompt.
  auto p = decode<SessionPromptParams>(json::parse(R"({"sessionId":"s","prompt":[
      {"type":"text","text":"a"},{"type":"resource_link","uri":"file:///x","name":"n","mimeType":"t"},
      {"type":"image","data":"..."},{"type":"Text","text":"b"}]})"),
                                       "session/prompt");
  ASSERT_TRUE(p) << p.error();
  std::vector<ContentBlock> want = {{TextBlock{"a"}}, {ResourceLinkBlock{"file:///x"}}, {UnsupportedBlock{}},
                                    {UnsupportedBlock{}}};
  EXPECT_EQ(p->prompt, want);
  auto n = decode<SessionNewParams>(json::parse(R"({"cwd":"/w","mcpServers":[{"name":"a","command":"c"}]})"),
                                    "session/new");
  ASSERT_TRUE(n);
  // A server without "args" gets an empty list, and an absent systemPrompt leaves the optional
  // empty.
  EXPECT_TRUE(n->mcp_servers.at(0).args.empty());
  EXPECT_FALSE(n->system_prompt);
}

}  // namespace
