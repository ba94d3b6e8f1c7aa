// Channel rows, metadata objects, name matching and the lifetime check.
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/channels.hpp"

namespace tessary_pruv_cli::commands::channels {
namespace {

using platform::json;

// A bare event carrying only the given tags and a created_at of 7.
json event_with(const char* tags) { return json{{"tags", json::parse(tags)}, {"created_at", 7}}; }

TEST(ChannelSummary, RowFromTags) {
  auto row = ChannelSummary::from_event(event_with(R"([["d","c1"],["name","General"],["public"],["archived","true"]])"));
  ASSERT_TRUE(row);
  // Without a t tag the channel_type is null. A bare ["public"] marker sets the visibility.
  // archived is true only for the exact value "true".
  EXPECT_EQ(platform::dump(row->to_json()),
            R"({"channel_id":"c1","name":"General","channel_type":null,"visibility":"public","archived":true,)"
            R"("about":null,"topic":null,"purpose":null})");

  auto full = ChannelSummary::from_event(event_with(
      R"([["d","c2"],["name","x"],["t","forum"],["about","a"],["topic","t"],["purpose","p"],["private","ignored"]])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->channel_type, "forum");
  EXPECT_EQ(full->about, "a");
  EXPECT_EQ(full->topic, "t");
  EXPECT_EQ(full->purpose, "p");
  EXPECT_EQ(full->visibility, "private");
}

TEST(ChannelSummary, LaterTagsWinAndOddTagsAreSkipped) {
  struct Case {
    const char* tags;
    bool has_row;
    std::string name;
    std::optional<std::string> visibility;
    bool archived;
  };
  // A row needs both a d tag and a name. Later tags override earlier ones, and a later name tag
  // without a value unsets the name and so drops the row. A later archived value can reset it to
  // false. Tags that are not arrays, or whose first element is not a string, are skipped.
  const Case cases[] = {
      {R"([["d","c"]])", false, "", std::nullopt, false},
      {R"([["d","c"],["name"]])", false, "", std::nullopt, false},
      {R"([["name","n"]])", false, "", std::nullopt, false},
      {R"([["d","c"],["name","n"],["name"]])", false, "", std::nullopt, false},  // a later tag unsets
      {R"([["d","c"],["name","A"],["name","B"]])", true, "B", std::nullopt, false},
      {R"([["d","c"],["name","n"],["public"],["private"]])", true, "n", "private", false},
      {R"([["d","c"],["name","n"],["archived","TRUE"]])", true, "n", std::nullopt, false},
      {R"([["d","c"],["name","n"],["archived"]])", true, "n", std::nullopt, false},
      {R"([["d","c"],["name","n"],["archived","true"],["archived","false"]])", true, "n", std::nullopt, false},
      {R"([[1,"x"],[],"odd",["d","c"],["name","n"],[2,"public"]])", true, "n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    auto row = ChannelSummary::from_event(event_with(c.tags));
    ASSERT_EQ(row.has_value(), c.has_row);
    if (!row) continue;
    EXPECT_EQ(row->name, c.name);
    EXPECT_EQ(row->visibility, c.visibility);
    EXPECT_EQ(row->archived, c.archived);
  }
  // A tags field that is not an array, an event without tags, and an event that is an array all
  // yield no row.
  EXPECT_FALSE(ChannelSummary::from_event(json{{"tags", "x"}}));
  EXPECT_FALSE(ChannelSummary::from_event(json::object()));
  EXPECT_FALSE(ChannelSummary::from_event(json::array()));
}

TEST(ChannelMetadata, FirstTagOfEachNameAndCreationTime) {
  // Unlike the summary row, metadata keeps the first tag of each name, so "A" and "x" win over "B"
  // and "y".
  json event = event_with(R"([["d","c"],["name","A"],["name","B"],["about","x"],["about","y"]])");
  EXPECT_EQ(platform::dump(extract_channel_metadata(event)),
            R"({"channel_id":"c","created_at":7,"description":"x","name":"A"})");

  // created_at must be a non-negative integer. Negative, fractional, exponent-written, string and
  // null values all become 0.
  for (const char* created_at : {"-1", "1.5", "1e3", "\"5\"", "null"}) {
    json e = json::parse(std::string(R"({"tags":[],"created_at":)") + created_at + "}");
    EXPECT_EQ(extract_channel_metadata(e)["created_at"], 0) << created_at;
  }
  EXPECT_EQ(platform::dump(extract_channel_metadata(json::object())),
            R"({"channel_id":"","created_at":0,"description":"","name":""})");
  // The largest unsigned 64-bit value passes through unchanged rather than reading as 0.
  EXPECT_EQ(extract_channel_metadata(json::parse(R"({"created_at":18446744073709551615})"))["created_at"],
            json::parse("18446744073709551615"));
}

TEST(ChannelNameMatch, FoldsAsciiOnly) {
  struct Case {
    std::string_view name, query;
    bool exact, matches;
  };
  // The name is folded to lowercase but the query is not, so "Dev" misses "Dev-Ops" here. An empty
  // query matches any name unless the match is exact, and then it matches only an empty name.
  const Case cases[] = {
      {"Dev-Ops", "dev", false, true},     {"Dev-Ops", "Dev", false, false}, {"Dev-Ops", "dev-ops", true, true},
      {"Dev-Ops", "dev", true, false},     {"Dev-Ops", "", false, true},     {"Dev-Ops", "", true, false},
      {"", "", true, true},                {"Équipe", "équipe", false, false}, {"Équipe", "quipe", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_matches(c.name, c.query, c.exact), c.matches) << c.name << " / " << c.query << " " << c.exact;
}

TEST(ChannelTtl, RangeOfOneToInt32Max) {
  // The accepted range is 1 to 2147483647. Values outside it on either side, down to INT64_MIN,
  // are user errors.
  EXPECT_EQ(validate_ttl_seconds(1).value(), 1);
  EXPECT_EQ(validate_ttl_seconds(2147483647).value(), 2147483647);
  EXPECT_EQ(validate_ttl_seconds(0).error().message(), "--ttl must be a positive number of seconds (got: 0)");
  EXPECT_EQ(validate_ttl_seconds(-3).error().message(), "--ttl must be a positive number of seconds (got: -3)");
  auto large = validate_ttl_seconds(2147483648);
  EXPECT_EQ(large.error().kind(), CliError::Kind::User);
  EXPECT_EQ(large.error().message(), "--ttl is too large (max 2147483647 seconds)");
  EXPECT_EQ(validate_ttl_seconds(INT64_MIN).error().kind(), CliError::Kind::User);
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::channels
