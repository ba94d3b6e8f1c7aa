/*
 * Tests JSON-RPC line framing, strict UTF-8 checking, message classification and the message
 * builders. A `LineBuffer` is fed bytes with `append` and closed with `mark_eof` or `set_error`.
 * `take` then yields each buffered item in order, either a line or an error kind, and `ready`
 * tells whether a complete item is waiting. A table of chunkings checks splitting, CR stripping,
 * the length limit and UTF-8 rejection. Other tests check error order, readiness and that `work()`
 * stays linear in the input, and they compare the builders against exact dumped text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/jsonrpc.hpp"
#include "platform/utf8.hpp"

namespace rpc = platform::jsonrpc;

namespace {

// Feeds the chunks, then the end of the stream, and collects what comes out.
std::vector<std::string> drain(std::size_t max, const std::vector<std::string>& chunks) {
  // `max` is the per-line byte limit, applied before a trailing CR is stripped (see the "cr
  // counts" case).
  rpc::LineBuffer buf(max);
  std::vector<std::string> out;
  auto pull = [&] {
    // An empty optional from `take` means no complete item yet, so the loop stops until more input
    // arrives; otherwise the item holds either a line or an error.
    while (auto item = buf.take()) {
      if (item->has_value()) {
        out.push_back("line:" + **item);
      } else {
        // Eof and Io end the pull because nothing follows them, while TooLong and InvalidUtf8 only
        // leave the switch, so the lines after a bad one keep coming.
        switch (item->error().kind) {
          case rpc::LineErrorKind::Eof: out.push_back("eof"); return;
          case rpc::LineErrorKind::TooLong: out.push_back("too-long"); break;
          case rpc::LineErrorKind::InvalidUtf8: out.push_back("utf8"); break;
          case rpc::LineErrorKind::Io: out.push_back("io"); return;
        }
      }
    }
  };
  for (const auto& c : chunks) {
    buf.append(c);
    pull();
  }
  // Marking the end lets a last line without LF come out, as "x\ny" yields "line:y".
  buf.mark_eof();
  pull();
  return out;
}

struct FramingCase {
  std::string name;
  std::size_t max;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

TEST(JsonRpcFraming, Table) {
  // Worked limits: with max 5, "1234\r\n" is 5 bytes counting the CR and passes, while "12345\r\n"
  // is 6 and is too long. With max 4, "123"+"45" already exceeds the limit, so one too-long is
  // reported and the bytes through "9\n" are dropped before "next".
  const std::vector<FramingCase> cases = {
      {"split lines", 100, {"ab", "c\nde", "f\n"}, {"line:abc", "line:def", "eof"}},
      {"crlf", 100, {"a\r\nb\r\n"}, {"line:a", "line:b", "eof"}},
      {"only the last cr goes", 100, {"a\r\r\n"}, {"line:a\r", "eof"}},
      {"final line without lf", 100, {"x\ny"}, {"line:x", "line:y", "eof"}},
      {"empty lines are lines", 100, {"\n\n"}, {"line:", "line:", "eof"}},
      {"exactly the limit", 5, {"12345\n"}, {"line:12345", "eof"}},
      {"one byte over", 5, {"123456\nok\n"}, {"too-long", "line:ok", "eof"}},
      {"cr counts", 5, {"1234\r\n12345\r\n"}, {"line:1234", "too-long", "eof"}},
      {"over-long is skipped across chunks", 4, {"123", "45", "678", "9\nnext\n"},
       {"too-long", "line:next", "eof"}},
      {"over-long final line", 3, {"abcd"}, {"too-long", "eof"}},
      {"invalid utf8 is consumed", 100, {"\xff\xfe\nok\n"}, {"utf8", "line:ok", "eof"}},
      {"multibyte ok", 100, {"\xe2\x80\x94\n"}, {"line:\xe2\x80\x94", "eof"}},
      {"overlong encoding", 100, {"\xc0\xaf\n"}, {"utf8", "eof"}},
      {"surrogate", 100, {"\xed\xa0\x80\n"}, {"utf8", "eof"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drain(c.max, c.chunks), c.expected) << c.name;
  }
}

// Lines appended before a read error are still handed out first, and only then does the Io error
// appear.
TEST(JsonRpcFraming, ReadErrorIsReportedAfterBufferedLines) {
  rpc::LineBuffer buf(100);
  buf.append("a\n");
  buf.set_error(std::make_error_code(std::errc::io_error));
  EXPECT_EQ(buf.take()->value(), "a");
  auto err = buf.take();
  ASSERT_TRUE(err && !err->has_value());
  EXPECT_EQ(err->error().kind, rpc::LineErrorKind::Io);
}

TEST(JsonRpcFraming, NotReadyWithoutCompleteLine) {
  rpc::LineBuffer buf(100);
  buf.append("partial");
  EXPECT_FALSE(buf.ready());
  // A partial line without an end gives an empty optional, not an error item.
  EXPECT_FALSE(buf.take().has_value());
  buf.append(" line\n");
  EXPECT_TRUE(buf.ready());
  EXPECT_EQ(buf.take()->value(), "partial line");
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true},  // 2-, 3- and 4-byte forms
      {"\xF4\x8F\xBF\xBF", true},                          // U+10FFFF
      {"\xC0\x80", false},                                  // overlong NUL
      {"\xE0\x80\xAF", false},                              // overlong slash
      {"\xED\xA0\x80", false},                              // a surrogate
      {"\xF4\x90\x80\x80", false},                          // above U+10FFFF
      {"\xE2\x80", false},                                  // cut short at the end
      {"\x80", false},                                      // a lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    // Both validators must agree on every case, including the 4-byte top value U+10FFFF and the
    // rejected overlong, surrogate, truncated and stray forms.
    EXPECT_EQ(rpc::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(JsonRpcMessages, ClassifyAndBuild) {
  using platform::json;
  // A request needs both id and method, a notification has a method only, and a response has an id
  // with a result. A non-string method, a non-object value or a result without an id are all
  // Invalid.
  EXPECT_EQ(rpc::classify(json::parse(R"({"id":1,"method":"m"})")), rpc::MessageKind::Request);
  EXPECT_EQ(rpc::classify(json::parse(R"({"method":"m"})")), rpc::MessageKind::Notification);
  EXPECT_EQ(rpc::classify(json::parse(R"({"id":1,"result":null})")), rpc::MessageKind::Response);
  EXPECT_EQ(rpc::classify(json::parse(R"({"id":1,"method":3})")), rpc::MessageKind::Invalid);
  EXPECT_EQ(rpc::classify(json::parse(R"([1])")), rpc::MessageKind::Invalid);
  EXPECT_EQ(rpc::classify(json::parse(R"({"result":1})")), rpc::MessageKind::Invalid);

  // The dumped text has its keys in sorted order ("error", "id", "jsonrpc", ...), so these exact
  // strings depend on that ordering.
  EXPECT_EQ(platform::dump(rpc::make_request(0, "initialize", json::object())),
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{}})");
  // A null params argument leaves the "params" member out entirely.
  EXPECT_EQ(platform::dump(rpc::make_request(1, "ping", nullptr)), R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(platform::dump(rpc::make_notification("session/cancel", json{{"sessionId", "s"}})),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  EXPECT_EQ(platform::dump(rpc::make_error("x", rpc::kMethodNotFound, "Method not found: m")),
            R"({"error":{"code":-32601,"message":"Method not found: m"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_EQ(platform::dump(rpc::make_result(7, json{{"ok", true}})),
            R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})");
}

}  // namespace

namespace {

// Taking a line must not move the rest of the buffer, and no byte may be
// searched twice: the work stays linear in the input however the lines and
// chunks fall (moving the rest on every take made 10 MiB of empty lines cost
// seconds).
TEST(JsonRpcFraming, WorkIsLinearInTheInput) {
  struct Case {
    std::string name;
    std::string chunk;
    std::size_t chunks;
  } cases[] = {
      {"empty lines", std::string(64 * 1024, '\n'), 160},  // 10 MiB
      {"one long line in small pieces", std::string(4096, 'x'), 2000},
      {"short lines", std::string("{}\n{\"a\":1}\n"), 100'000},
  };
  for (const auto& c : cases) {
    // The limit is far above the longest line here (2000 × 4096 = 8,192,000 bytes), so no case
    // hits TooLong.
    rpc::LineBuffer buf(20'000'000);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      buf.append(c.chunk);
      while (buf.ready()) {
        auto line = buf.take();
        // Leaves the drain loop if `take` yields nothing even though `ready` said a line was
        // waiting.
        if (!line) break;
        ++lines;
      }
    }
    const std::size_t input = c.chunk.size() * c.chunks;
    // For the empty-lines case the input is 65536 × 160 = 10,485,760 bytes, so `work()` may reach
    // at most 31,457,280.
    EXPECT_LE(buf.work(), 3 * input) << c.name;
    // The long-line case never sees an LF, so `lines` stays 0 and the still-buffered bytes carry
    // this check.
    EXPECT_GT(lines + buf.buffered(), 0u) << c.name;
  }
}

}  // namespace
