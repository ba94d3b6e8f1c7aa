/*
 * Checks how each CliError variant turns into a category, a retry mark, an exit code and a
 * one-line JSON report, and how network errors build their text. Relay errors take all four from
 * the HTTP status. Network errors take their retry mark from the transport kind and always exit
 * with 2. print_error writes the same report as to_json and ends it with a line feed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "tessary_pruv_cli/error.hpp"

namespace tessary_pruv_cli {
namespace {

using platform::http::TransportError;
using platform::http::TransportKind;

// One row per relay status: the category, retry mark and exit code expected for it.
struct RelayCase {
  std::uint16_t status;
  const char* category;
  bool retryable;
  int exit_code;
};

// 401 and 403 become auth_error with exit 3, and every other status stays relay_error with exit 2.
// Of those, only 429 and 502 to 504 are retryable, so a plain 500 is not retried while 503 is.
TEST(CliErrorTest, RelayStatusDecidesCategoryRetryAndExit) {
  const RelayCase cases[] = {
      {401, "auth_error", false, 3}, {403, "auth_error", false, 3},
      {400, "relay_error", false, 2}, {404, "relay_error", false, 2},
      {409, "relay_error", false, 2}, {500, "relay_error", false, 2},
      {429, "relay_error", true, 2},  {502, "relay_error", true, 2},
      {503, "relay_error", true, 2},  {504, "relay_error", true, 2},
  };
  for (const auto& c : cases) {
    // The message has "relay error <status>: " put in front of it whatever the category, so a 401
    // still reads "relay error 401: nope".
    auto e = CliError::relay(c.status, "nope");
    EXPECT_EQ(e.category(), c.category) << c.status;
    EXPECT_EQ(e.is_retryable(), c.retryable) << c.status;
    EXPECT_EQ(exit_code_for(e), c.exit_code) << c.status;
    EXPECT_EQ(e.display(), fmt::format("relay error {}: nope", c.status));
  }
}

// In each report the members are error, message and retryable, in that order. user_error and
// not_found keep the message bare and exit 1, while the others add a prefix such as "auth error:
// ". Exit codes are 3 for auth and key, 5 for conflict and 4 for other. Quotes in the message are
// escaped and non-ASCII text like ü is written unescaped.
TEST(CliErrorTest, JsonReportOfEachVariant) {
  struct Case {
    CliError error;
    const char* json;
    int exit_code;
  };
  const Case cases[] = {
      {CliError::user("bad id"), R"({"error":"user_error","message":"bad id","retryable":false})", 1},
      {CliError::relay(404, "no such thing"),
       R"({"error":"relay_error","message":"relay error 404: no such thing","retryable":false})", 2},
      {CliError::auth("no key"), R"({"error":"auth_error","message":"auth error: no key","retryable":false})", 3},
      {CliError::key("bad nsec"), R"({"error":"key_error","message":"key error: bad nsec","retryable":false})", 3},
      {CliError::conflict("duplicate: have it"),
       R"({"error":"conflict","message":"conflict: duplicate: have it","retryable":false})", 5},
      {CliError::not_found("channel gone"),
       R"({"error":"not_found","message":"channel gone","retryable":false})", 1},
      {CliError::delivery_unknown("maybe"),
       R"({"error":"delivery_unknown","message":"delivery unknown: maybe","retryable":false})", 2},
      {CliError::other("weird \"x\" ü"), R"({"error":"error","message":"weird \"x\" ü","retryable":false})", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_json(), c.json);
    EXPECT_EQ(c.error.exit_code(), c.exit_code) << c.json;
  }
}

TEST(CliErrorTest, PrintErrorWritesOneLine) {
  std::ostringstream out;
  // 503 is retryable, so the printed report carries true.
  print_error(CliError::relay(503, "busy"), out);
  EXPECT_EQ(out.str(), "{\"error\":\"relay_error\",\"message\":\"relay error 503: busy\",\"retryable\":true}\n");
}

// Connect, Timeout, Send, BodyRead and Decode are retryable, while Build, Redirect and Other are
// not. Every one of them exits 2.
TEST(CliErrorTest, NetworkRetryMarkFollowsTransportKind) {
  const std::pair<TransportKind, bool> cases[] = {
      {TransportKind::Connect, true},  {TransportKind::Timeout, true}, {TransportKind::Send, true},
      {TransportKind::BodyRead, true}, {TransportKind::Decode, true},  {TransportKind::Build, false},
      {TransportKind::Redirect, false}, {TransportKind::Other, false},
  };
  for (auto [kind, retryable] : cases) {
    TransportError t;
    t.kind = kind;
    t.message = "boom";
    auto e = CliError::network(t);
    EXPECT_EQ(e.category(), "network_error");
    EXPECT_EQ(e.is_retryable(), retryable) << platform::http::kind_name(kind);
    EXPECT_EQ(e.exit_code(), 2);
  }
}

// Traced on this case, the text is the message followed by the causes, joined with ": ".
// "Connection refused" and "connection failed" are dropped because each already appears in the
// text before them. "Connection refused (os error 111)" is kept because that whole string does not
// appear earlier.
TEST(CliErrorTest, NetworkTextSkipsRepeatedCauses) {
  TransportError t;
  t.kind = TransportKind::Connect;
  t.message = "connection failed (http://x)";
  t.causes = {"Failed to connect: Connection refused", "Connection refused", "connection failed",
              "Connection refused (os error 111)"};
  EXPECT_EQ(CliError::network(t).display(),
            "network error: connection failed (http://x): Failed to connect: Connection refused: "
            "Connection refused (os error 111)");
}

}  // namespace
}  // namespace tessary_pruv_cli
