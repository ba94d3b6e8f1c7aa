#pragma once
// The rule filter language: small boolean expressions over a few values of
// one relay event. An expression is compiled once (when the rules file is
// loaded) and then evaluated for every event that reaches its rule.
//
// Values are booleans, 64-bit signed integers and byte strings. The grammar,
// operators and functions are described in the README ("Harness rule
// filters"). Compilation rejects syntax errors, unknown names, literals out
// of range, over-long and over-deep expressions; evaluation reports type
// errors, arithmetic faults and wrong function arguments.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessary_pruv_acp::filter {

// Longest expression text accepted, in bytes.
inline constexpr std::size_t kMaxExpressionBytes = 4096;
// Deepest expression tree accepted (nesting of operators, calls, brackets).
inline constexpr std::size_t kMaxExpressionDepth = 128;

// The variables an expression may name, filled per event.
struct EvalContext {
  std::string_view content;
  std::string_view author;
  std::int64_t kind = 0;
  std::string_view channel_id;
  std::int64_t timestamp = 0;
};

class CompiledExpression;

// Compiles `text`; the error is a one-line message naming the byte offset
// where it applies.
std::expected<std::shared_ptr<const CompiledExpression>, std::string> compile_expression(
    std::string_view text);

// Evaluates a compiled expression; the result must be a boolean, anything
// else is an error ("expected a boolean result, got string").
std::expected<bool, std::string> evaluate_expression(const CompiledExpression& expression,
                                                     const EvalContext& context);

}  // namespace tessary_pruv_acp::filter
