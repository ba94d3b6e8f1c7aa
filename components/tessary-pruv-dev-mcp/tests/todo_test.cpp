#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary_pruv_dev_mcp/todo.hpp"

namespace tessary_pruv_dev_mcp {
namespace {

TodoParams set(std::vector<TodoItem> items) { return TodoParams{std::move(items)}; }

TEST(Todo, ReplacementRenderingAndHooks) {
  TodoState todo;
  EXPECT_EQ(*todo.handle_todo({}), "(todo list is empty)");
  EXPECT_EQ(todo.stop_objection(), "");
  EXPECT_EQ(todo.post_compact(), "");

  EXPECT_EQ(*todo.handle_todo(set({{"a"}, {"b"}})), "[ ] 1. a  \u2190 next\n[ ] 2. b\n");
  EXPECT_EQ(todo.stop_objection(),
            "You have open todo items. Keep working.\n\n[ ] 1. a  \u2190 next\n[ ] 2. b\n");

  // Text is trimmed, so "  a " becomes "a". b was open and is now gone, so it is listed in the
  // warning.
  EXPECT_EQ(*todo.handle_todo(set({{"  a ", true}})),
            "[x] 1. a\n\n\u26a0\ufe0f 1 open item was removed from the list:\n  - \"b\"\n"
            "If accidental, re-add them. If they are complete, prefer marking items done before removing.");
  EXPECT_EQ(todo.stop_objection(), "");
  EXPECT_EQ(todo.post_compact(), "# Todo List\n[x] 1. a\n");

  ASSERT_TRUE(todo.handle_todo(set({{"c"}, {"d", true}, {"e"}})));
  EXPECT_EQ(*todo.handle_todo({}), "[ ] 1. c  \u2190 next\n[x] 2. d\n[ ] 3. e\n");
  // Two open items use the plural wording; the done item d is not listed.
  EXPECT_EQ(*todo.handle_todo(set({})),
            "(todo list is empty)\n\u26a0\ufe0f 2 open items were removed from the list:\n  - \"c\"\n  - \"e\"\n"
            "If accidental, re-add them. If they are complete, prefer marking items done before removing.");
}

TEST(Todo, RefusalsLeaveTheListUnchanged) {
  const std::string accented_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\u00e9";
    return s;
  }();
  // 51 items fail on count before the whitespace-only texts are checked.
  std::vector<TodoItem> fifty_one(51, TodoItem{"\t"});
  struct Case {
    std::vector<TodoItem> items;
    std::string error;  // empty: accepted
  };
  // Text length counts characters: 200 'é' (400 bytes) pass, while 201 'x' do not. A tab, no-break
  // space, zero-width space or byte-order mark anywhere is refused. Duplicates are found after
  // trimming, case-sensitively, and name the later item and its earlier match.
  const std::vector<Case> cases = {
      {fifty_one, "too many items (max 50)"},
      {{{"ok"}, {" \t\n"}}, "item 2: text is empty"},
      {{{std::string(201, 'x')}}, "item 1: text exceeds 200 characters"},
      {{{accented_200}}, ""},
      {{{std::string(200, 'x')}}, ""},
      {{{"a\tb"}}, "item 1: text contains invalid characters"},
      {{{"a\u00a0b"}}, "item 1: text contains invalid characters"},
      {{{"a\u200bb"}}, "item 1: text contains invalid characters"},
      {{{"\ufeffa"}}, "item 1: text contains invalid characters"},
      {{{"x"}, {" a"}, {"a "}}, "item 3: duplicate text (matches item 2)"},
      {{{"a"}, {"A"}}, ""},
  };
  for (const auto& c : cases) {
    TodoState todo;
    // The seeded "keep" item shows whether a refused call left the list unchanged.
    ASSERT_TRUE(todo.handle_todo(set({{"keep"}})));
    auto r = todo.handle_todo(set(c.items));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(*todo.handle_todo({}), "[ ] 1. keep  \u2190 next\n");
    }
  }
}

}  // namespace
}  // namespace tessary_pruv_dev_mcp
