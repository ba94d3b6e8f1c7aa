// The rule filter language: grammar, functions, types, errors and limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary_pruv_acp/filter/expression.hpp"

namespace {

using namespace tessary_pruv_acp::filter;

// Shared context for the Values cases. The content is 29 bytes: "Please deploy the " takes 18,
// "café" takes 5 because its last letter is two bytes, and " build" takes 6. The `str_len(content)
// == 29` case checks exactly this.
const EvalContext kCtx{
    .content = "Please deploy the café build",  // "é" is two bytes
    .author = "ab12cd34",
    .kind = 9,
    .channel_id = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f",
    .timestamp = 1700000000,
};

// Compiles and then evaluates, so one call covers both stages. A compile failure is prefixed with
// "compile: ", which lets EvaluationErrors confirm that its cases fail only when evaluated. The
// compiled result is dereferenced twice: once to unwrap the expected, and once for the handle it
// holds.
std::expected<bool, std::string> eval(const std::string& text, const EvalContext& ctx = kCtx) {
  auto compiled = compile_expression(text);
  if (!compiled) return std::unexpected("compile: " + compiled.error());
  return evaluate_expression(**compiled, ctx);
}

// Every case must compile and yield a boolean. Some cases pin down semantics. Division by zero
// behind a `||` whose left side is true, or an `&&` whose left side is false, is never reached.
// `&&` binds tighter than `||`: in the last case the left operand is false, so the `&&` pair
// decides the result. Integer division truncates, so 7 / 2 is 3. Strings compare bytewise, so "B"
// sorts before "a". A minus sign lets -9223372036854775808 be written, although the bare
// 9223372036854775808 is rejected in CompileErrors.
TEST(RulesExpression, Values) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true},
      {"false", false},
      {R"(str_contains(content, "deploy"))", true},
      {R"(str_contains(content, "Deploy"))", false},  // byte-exact
      {R"(str_starts_with(author, "ab12"))", true},
      {R"(str_ends_with(channel_id, "4e5f"))", true},
      {R"(str_ends_with(channel_id, ""))", true},
      {"str_len(content) == 29", true},
      {R"(str_len("é") == 2 && str_len("\u{20AC}") == 3)", true},
      {"kind == 9 && timestamp > 1600000000", true},
      {"kind != 9 || timestamp >= 1700000000", true},
      {"!(kind == 9)", false},
      {"!!true", true},
      {"kind == 9 || 1 / 0 == 1", true},  // short-circuit
      {"kind != 9 && 1 / 0 == 1", false},
      {"1 + 2 * 3 == 7 && (1 + 2) * 3 == 9 && 7 % 3 == 1 && 7 / 2 == 3", true},
      {"-kind == -9 && - 5 < 0 && -9223372036854775808 < 0", true},
      {R"("abc" < "abd" && "a" < "ab" && "B" < "a")", true},
      {R"(author == "ab12cd34" && content != "")", true},
      {"true == true && false != true", true},
      {"\t(kind  ==\n9)\r", true},
      {R"(str_contains("a\"b\\c", "\"b\\"))", true},
      {R"(str_contains(content, "z") || str_starts_with(content, "Please") && kind < 10)", true},
  };
  // ASSERT stops at the first case that fails, because a missing value cannot be compared with the
  // expected one.
  for (const auto& [text, expected] : cases) {
    auto r = eval(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
  }
}

// Each of these texts compiles but fails at evaluation. Types, argument kinds and arithmetic
// faults are therefore checked against the values, not the grammar. Messages are matched as
// substrings, so a case may quote only the start of the message.
TEST(RulesExpression, EvaluationErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("text")", "expected a boolean result, got string"},
      {"kind", "expected a boolean result, got integer"},
      {R"(str_contains(content))", "`str_contains` expects a pair of two strings, got (string)"},
      {R"(str_contains(content, kind))", "`str_contains` expects a pair of two strings, got (string, integer)"},
      {R"(str_starts_with(content, "a", "b"))", "`str_starts_with` expects a pair of two strings"},
      {"str_len(kind) > 1", "`str_len` expects one string, got (integer)"},
      {"str_len() > 1", "`str_len` expects one string, got ()"},
      {R"(kind == "9")", "operator `==` cannot be applied to integer and string"},
      {"true < false", "operator `<` cannot be applied to boolean and boolean"},
      {"kind && true", "operator `&&` cannot be applied to integer"},
      {"!kind", "operator `!` cannot be applied to integer"},
      {R"(-"a" == 1)", "operator `-` cannot be applied to string"},
      {R"("a" + "b" == "ab")", "operator `+` cannot be applied to string and string"},
      {"1 / 0 == 1", "division by zero"},
      {"kind % 0 == 1", "division by zero"},
      {"9223372036854775807 + 1 > 0", "integer overflow in `+`"},
      {"-9223372036854775808 / -1 > 0", "integer overflow in `/`"},
      {"-(-9223372036854775808) > 0", "integer overflow in `-`"},
  };
  for (const auto& [text, message] : cases) {
    auto r = eval(text);
    ASSERT_FALSE(r) << text;
    // Any "compile: " prefix would mean the grammar rejected the text, which is the wrong stage
    // for these cases.
    EXPECT_FALSE(r.error().starts_with("compile: ")) << text << ": " << r.error();
    EXPECT_NE(r.error().find(message), std::string::npos) << text << ": " << r.error();
  }
}

// Byte positions count from zero. "kind ==" is 7 bytes long, so the end of the expression is
// reported at byte 7. In "kind = 9" the lone '=' sits at byte 5. The two five-argument cases show
// that argument count is checked at compile time, but only after variable names resolve.
TEST(RulesExpression, CompileErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"kind ==", "expected a value at byte 7, found end of expression"},
      {"kind = 9", "expected '==' at byte 5"},
      {"kind & 1", "expected '&&' at byte 5"},
      {"kind | 1", "expected '||' at byte 5"},
      {"(kind == 9", "expected ')' at byte 10"},
      {"kind == 9)", "unexpected ')' at byte 9"},
      {"kind == 9 true", "unexpected name `true` at byte 10"},
      {"1 < 2 < 3", "comparisons cannot be chained"},
      {R"("abc)", "unterminated string starting at byte 0"},
      {R"("a\qb")", "invalid escape at byte 2"},
      {R"("\u{D800}")", "invalid escape at byte 1"},
      {R"("\u{110000}")", "invalid escape at byte 1"},
      {"kind == 9223372036854775808", "integer literal out of range at byte 8"},
      {"12abc == 1", "invalid number at byte 0"},
      {"kinds == 9", "unknown variable `kinds` at byte 0"},
      {"lower(content)", "unknown function `lower` at byte 0"},
      {"kind # 1", "unexpected character '#' at byte 5"},
      {"kind == 9 \x01", "unexpected byte 0x01 at byte 10"},
      {"str_len(content,", "expected a value at byte 16"},
      {"str_len(content content)", "expected ')' or ',' at byte 16"},
      {"str_len(a, b, c, d, e)", "unknown variable `a`"},
      {R"(str_len("a", "b", "c", "d", "e") == 1)", "too many arguments to `str_len`"},
  };
  // This calls compile_expression directly, so no "compile: " prefix is involved.
  for (const auto& [text, message] : cases) {
    auto r = compile_expression(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(message), std::string::npos) << text << ": " << r.error();
  }
}

// The prefix `content == "` is 12 bytes and the closing quote adds 1. The 4083 'a' bytes therefore
// make exactly 4096, and one trailing space pushes the text over the limit.
TEST(RulesExpression, Limits) {
  // Length: 4096 bytes compile, 4097 do not.
  std::string at_limit = "content == \"" + std::string(4096 - 13, 'a') + "\"";
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_TRUE(compile_expression(at_limit));
  auto over = compile_expression(at_limit + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "expression too long (4097 bytes, max 4096)");

  // Depth: brackets, negations and operator chains are bounded, so neither
  // compilation nor evaluation can run out of stack.
  auto nested = [](std::size_t n) { return std::string(n, '(') + "true" + std::string(n, ')'); };
  // At 100 levels, bracket nesting is within the bound. At 2000 levels it is rejected with a depth
  // error rather than overflowing the stack.
  EXPECT_TRUE(compile_expression(nested(100)));
  auto deep = compile_expression(nested(2000));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nested too deeply"), std::string::npos);

  // Long runs of unary `!` and long `+` chains are rejected at compile time, just like deep
  // brackets.
  std::string nots(3000, '!');
  EXPECT_FALSE(compile_expression(nots + "true"));
  std::string chain = "kind";
  for (int i = 0; i < 1000; ++i) chain += "+1";
  chain += " > 0";
  EXPECT_FALSE(compile_expression(chain));

  // This is 101 comparisons joined by `||`. Each one is false because kind is 9, so the whole
  // expression evaluates to false without hitting a limit.
  std::string ok_chain = "kind == 1";
  for (int i = 0; i < 100; ++i) ok_chain += " || kind == 1";
  auto r = eval(ok_chain);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
}

// One compiled expression is evaluated against two contexts in turn. Evaluating b in between does
// not change a's answer, so evaluation keeps no state across calls.
TEST(RulesExpression, CompiledOnceEvaluatedMany) {
  auto compiled = compile_expression(R"(str_contains(content, "x") && kind == 1)");
  ASSERT_TRUE(compiled);
  // Fields left out of an EvalContext keep their default values.
  EvalContext a{.content = "xyz", .kind = 1};
  EvalContext b{.content = "abc", .kind = 1};
  EXPECT_EQ(evaluate_expression(**compiled, a), true);
  EXPECT_EQ(evaluate_expression(**compiled, b), false);
  EXPECT_EQ(evaluate_expression(**compiled, a), true);
}

}  // namespace
