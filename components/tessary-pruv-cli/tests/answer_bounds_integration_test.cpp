// Bounds on what a relay can make the client read: the size of one answer
// and the length of a paged walk, against the dev relay's scripted answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli_runner.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/client.hpp"

namespace tessary_pruv_cli {
namespace {

using namespace std::chrono_literals;
using platform::json;

class IntegrationAnswerBounds : public cli_test::RelayTest {
 protected:
  TessaryPruvClient client(const std::function<void(ClientOptions&)>& adjust) {
    ClientOptions options;
    options.timeout = 2s;
    options.connect_timeout = 2s;
    options.hooks.sleep = [](std::chrono::nanoseconds) {};
    options.hooks.uniform = [] { return 0.5; };
    adjust(options);
    return TessaryPruvClient::create(relay_->http_url(), nostr::Keys::generate(), std::nullopt, std::nullopt, options)
        .value();
  }
  std::size_t queries() {
    std::size_t n = 0;
    for (const auto& r : relay_->requests()) n += r["path"] == "/query";
    return n;
  }
  // A full page whose last event moves the cursor back by one second.
  static json full_page(int number) {
    json page = json::array();
    for (int i = 0; i < 500; ++i)
      page.push_back({{"content", ""}, {"created_at", 1700000000 - number},
                      {"id", fmt::format("{:064x}", number * 1000 + i + 1)}, {"kind", 9},
                      {"pubkey", std::string(64, 'a')}, {"sig", std::string(128, '0')}, {"tags", json::array()}});
    return json{{"status", 200}, {"body", page}};
  }
};

// A relay that keeps answering full pages with an advancing cursor would
// keep an unbounded walk reading forever.
TEST_F(IntegrationAnswerBounds, PagedWalkStopsAtItsBounds) {
  struct Case {
    std::uint32_t max_pages;
    std::uint64_t max_events;
    std::size_t queries;
    std::string message;
  } cases[] = {
      {2, QUERY_MAX_EVENTS, 2,
       "query paging stopped after 2 pages (1000 events): the relay kept answering full pages"},
      {QUERY_MAX_PAGES, 700, 2, "query paging stopped after 1000 events: more than the bound of 700"},
  };
  for (const auto& c : cases) {
    relay_->reset();
    relay_->script("/query", json::array({full_page(1), full_page(2), full_page(3), full_page(4)}));
    auto walk = client([&](ClientOptions& o) {
                  o.max_query_pages = c.max_pages;
                  o.max_query_events = c.max_events;
                }).query_pages(json{{"kinds", {9}}}, std::nullopt);
    ASSERT_FALSE(walk) << c.message;
    EXPECT_EQ(walk.error().display(), c.message);
    EXPECT_EQ(walk.error().exit_code(), 4);
    EXPECT_EQ(queries(), c.queries) << c.message;
  }
  // A walk with a maximum within the bounds ends at the maximum.
  relay_->reset();
  relay_->script("/query", json::array({full_page(1), full_page(2)}));
  auto capped = client([](ClientOptions& o) { o.max_query_pages = 2; }).query_pages(json{{"kinds", {9}}}, 1000);
  ASSERT_TRUE(capped) << capped.error().display();
  EXPECT_EQ(capped->size(), 1000u);
}

// An answer over the size bound would be the same answer again: it is not
// fetched a second time, and the error does not call itself retryable.
TEST_F(IntegrationAnswerBounds, TooLargeAnswerIsNotRetried) {
  json big = {{"status", 200}, {"body", std::string(5000, 'x')}};
  relay_->script("/query", json::array({big, big, big}));
  auto answer = client([](ClientOptions& o) { o.max_answer_bytes = 1000; }).query_multi({json{{"kinds", {9}}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(queries(), 1u);
  EXPECT_FALSE(answer.error().is_retryable());
  EXPECT_NE(answer.error().display().find("exceeds 1000 bytes"), std::string::npos) << answer.error().display();
}

}  // namespace
}  // namespace tessary_pruv_cli
