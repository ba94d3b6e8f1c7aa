#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../platform/tests/async_test_support.hpp"
#include "test_env.hpp"
#include "testsupport/paths.hpp"
#include "testsupport/program_runner.hpp"
#include "tessary_pruv_dev_mcp/router.hpp"

namespace tessary_pruv_dev_mcp {
namespace {

class Router : public ::testing::Test {
 protected:
  // dir is declared before server, so it is built first and its path is valid when
  // SharedState::create runs.
  Router() : server(*SharedState::create(dir.path(), Shim{}, env_of())) {}

  Answer call(std::string_view method, json params) {
    platform::async::WatchSender<bool> cancel(false);
    return async_test::run([&] { return server.handle(method, params, cancel.subscribe()); });
  }
  // Leaving arguments out omits the "arguments" key altogether, which differs from sending an
  // empty object.
  Answer tool(std::string_view name, std::optional<json> arguments = {}) {
    json params = {{"name", name}};
    if (arguments) params["arguments"] = *arguments;
    return call("tools/call", params);
  }
  static std::string text_of(const Answer& a) { return (*a)["content"][0]["text"]; }

  testsupport::TempDir dir;
  DevMcp server;
};

TEST_F(Router, InitializeNegotiatesTheProtocol) {
  struct Case {
    json asked;
    std::string answered;
  };
  // Known versions are echoed back, while an unknown or null version gets "2025-11-25".
  for (const auto& c : {Case{"2025-06-18", "2025-06-18"}, Case{"2024-11-05", "2024-11-05"},
                        Case{"2099-01-01", "2025-11-25"}, Case{nullptr, "2025-11-25"}}) {
    auto a = call("initialize", {{"protocolVersion", c.asked}, {"capabilities", json::object()}});
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["protocolVersion"], c.answered);
    EXPECT_EQ((*a)["capabilities"], ordered_json({{"tools", ordered_json::object()}}));
    EXPECT_EQ((*a)["serverInfo"], ordered_json({{"name", "tessary-pruv-dev-mcp"}, {"version", "0.1.0"}}));
    EXPECT_EQ((*a)["instructions"], server.state().instructions());
  }
  EXPECT_EQ(call("nothing/here", json::object()).error(), (ToolError{-32601, "Method not found"}));
}

TEST_F(Router, ListsTwelveToolsByName) {
  auto a = call("tools/list", json::object());
  ASSERT_TRUE(a);
  std::vector<std::string> names;
  for (const auto& t : (*a)["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_EQ(t["inputSchema"]["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_TRUE(t["description"].is_string());
    for (auto absent : {"title", "annotations", "outputSchema"}) EXPECT_FALSE(t.contains(absent));
  }
  // Names come back in byte order, so the underscore hooks sort first and read_file is index 4.
  EXPECT_EQ(names, (std::vector<std::string>{"_PostCompact", "_Stop", "create_spreadsheet", "current_time",
                                             "read_file", "shell", "str_replace", "todo", "view_image", "web_fetch",
                                             "web_search", "write_file"}));
  // Properties keep their declared order.
  const auto& read = (*a)["tools"][4]["inputSchema"]["properties"];
  // Iterating the ordered object keeps the schema's declared property order.
  std::vector<std::string> props;
  for (auto it = read.begin(); it != read.end(); ++it) props.push_back(it.key());
  EXPECT_EQ(props, (std::vector<std::string>{"path", "offset", "limit", "workdir"}));
}

TEST_F(Router, RefusedCallsAreProtocolErrors) {
  struct Case {
    std::string name;
    std::optional<json> arguments;
    std::string message;
  };
  const std::string bad = "failed to deserialize parameters: ";
  // Tool names are case-sensitive, so "Shell" is not found. Missing, mistyped, out-of-range and
  // unknown fields each fail with the same prefix and code -32602. Absent arguments count as
  // missing fields.
  const std::vector<Case> cases = {
      {"Shell", json::object(), "tool not found"},
      {"shell", std::nullopt, bad + "missing field `command`"},
      {"shell", json{{"command", 5}}, bad + "invalid type: integer `5`, expected a string"},
      {"shell", json{{"command", "true"}, {"timeout_ms", "100"}}, bad + "invalid type: string \"100\", expected u64"},
      {"read_file", json{{"path", "a"}, {"limit", 10.0}}, bad + "invalid type: floating point `10.0`, expected u64"},
      {"read_file", json{{"path", "a"}, {"offset", -1}}, bad + "invalid value: integer `-1`, expected u64"},
      {"todo", json{{"todos", json::array()}, {"note", 1}}, bad + "unknown field `note`, expected `todos`"},
      {"todo", json{{"todos", {{{"text", "a"}, {"state", 1}}}}},
       bad + "unknown field `state`, expected `text` or `done`"},
      {"_Stop", json{{"x", 1}}, bad + "unknown field `x`, there are no fields"},
      {"str_replace", json{{"path", "a"}, {"old_str", "x"}, {"new_str", "y"}, {"replace_all", nullptr}},
       bad + "invalid type: null, expected a boolean"},
      {"web_search", json{{"query", "q"}, {"max_results", 300}}, bad + "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) {
    auto a = tool(c.name, c.arguments);
    ASSERT_FALSE(a.has_value()) << c.name;
    EXPECT_EQ(a.error().code, -32602) << c.name;
    EXPECT_EQ(a.error().message, c.message);
  }
  // A request carrying a "task" member is refused before the tool runs.
  auto task = call("tools/call", {{"name", "todo"}, {"task", json::object()}});
  EXPECT_EQ(task.error().message, "Tool does not support task-based invocation");
}

TEST_F(Router, TodoAndHooksAnswerAsToolResults) {
  auto stop = tool("_Stop", json::object());
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, text_result(""));
  EXPECT_EQ(*tool("_PostCompact"), text_result(""));

  json items = json::array();
  // 51 items, one over the maximum of 50. The refusal is a tool result flagged as an error, not a
  // protocol error.
  for (int i = 0; i < 51; ++i) items.push_back({{"text", "t" + std::to_string(i)}});
  auto refused = tool("todo", json{{"todos", items}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, text_result("Error: too many items (max 50)", true));
  EXPECT_EQ(*tool("todo"), text_result("(todo list is empty)"));

  // Items by position, and a null list reads.
  EXPECT_EQ(*tool("todo", json{{"todos", {{"a", false}, {{"text", "b"}, {"done", true}}}}}),
            text_result("[ ] 1. a  \u2190 next\n[x] 2. b\n"));
  // An item may be a [text, done] pair or an object, and the first open item is marked next. A
  // null list reads like an absent one, leaving both items in place.
  EXPECT_EQ(*tool("todo", json{{"todos", nullptr}}), text_result("[ ] 1. a  \u2190 next\n[x] 2. b\n"));
  // While items are open, _Stop answers with a prompt to keep working followed by the list.
  EXPECT_EQ(text_of(tool("_Stop")), "You have open todo items. Keep working.\n\n[ ] 1. a  \u2190 next\n[x] 2. b\n");
}

TEST_F(Router, FileToolsAnswerTextOrErrors) {
  auto wrote = tool("write_file", json{{"path", "n.txt"}, {"content", "one\ntwo\n"}, {"ignored", true}});
  ASSERT_TRUE(wrote);
  EXPECT_EQ(text_of(wrote), "Wrote " + (std::filesystem::canonical(dir.path()) / "n.txt").string() + " (8 bytes).");
  EXPECT_EQ(text_of(tool("read_file", json{{"path", "n.txt"}, {"offset", nullptr}})),
            "n.txt (lines 1-2 of 2)\n1:one\n2:two\n");
  auto missing = tool("read_file", json{{"path", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32602);
  EXPECT_TRUE(missing.error().message.starts_with("path not accessible: "));

  // The zone by its name; the offset is +01:00 or +02:00 depending on the date.
  const char* saved_tz = std::getenv("TZ");
  // TZ is set only around the call and then restored or unset, so later tests see the old zone.
  const std::string saved = saved_tz ? saved_tz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  auto time = tool("current_time", json{{"anything", 1}});
  saved_tz ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ASSERT_TRUE(time);
  EXPECT_TRUE(text_of(time).starts_with("Authoritative runtime time\nUTC: ")) << text_of(time);
  EXPECT_NE(text_of(time).find("\nTimezone: Europe/Berlin (UTC offset +0"), std::string::npos) << text_of(time);

  // The image tool refuses a missing file as bad input.
  auto image = tool("view_image", json{{"source", "missing.png"}});
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().code, -32602);
}

TEST(ArgumentRecords, NestedRecordsAndDefaults) {
  // Sheets are read from positional arrays of name and headers, and rows default to empty.
  auto sheet = CreateSpreadsheetParams::read(json{{"path", "a.xlsx"}, {"sheets", json::array({json::array({"S", json::array({"h1", "h2"})})})}});
  ASSERT_TRUE(sheet) << sheet.error();
  EXPECT_EQ(sheet->sheets[0].name, "S");
  EXPECT_EQ(sheet->sheets[0].headers.size(), 2u);
  EXPECT_TRUE(sheet->sheets[0].rows.empty());

  auto search = WebSearchParams::read(json{{"query", "q"}, {"recency_days", nullptr}});
  ASSERT_TRUE(search);
  EXPECT_TRUE(search->domains.empty());
  EXPECT_FALSE(search->recency_days);

  struct Refusal {
    std::expected<bool, std::string> result;
    std::string reason;
  };
  // Converting each result to expected<bool, string> lets differently typed records share one
  // table.
  auto ok = [](auto r) -> std::expected<bool, std::string> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  for (const auto& c : std::vector<Refusal>{
           {ok(WebSearchParams::read(json{{"query", "q"}, {"domains", nullptr}})),
            "invalid type: null, expected a sequence"},
           {ok(TodoParams::read(json{{"todos", {{"a", false, 1}}}})), "invalid length 3, expected fewer elements in array"},
           {ok(WebSearchParams::read(json{{"query", "q"}, {"recency_days", 70000}})),
            "invalid value: integer `70000`, expected u16"},
       }) {
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), c.reason);
  }
}

}  // namespace
}  // namespace tessary_pruv_dev_mcp
