/*
 * Holds the per-rule checks that run before a filter expression: channel scope, event kind and
 * mention. It also converts a nostr event to a FilterContext and then to the evaluator's
 * EvalContext, and evaluates synchronously, compiling the expression when no compiled form is
 * supplied.
 */
#include "tessary_pruv_acp/filter/rule.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessary_pruv_acp::filter {

bool ChannelScope::is_all() const {
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && *text == "all";
}

// A string scope matches every channel only when it is exactly "all"; any other string matches
// none. A list matches by exact equality with one of its entries.
bool ChannelScope::matches(std::string_view channel_uuid) const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text == "all";
  const auto& list = std::get<std::vector<std::string>>(value);
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return entry == channel_uuid; });
}

FilterContext FilterContext::from_event(const nostr::Event& event, std::string_view channel_uuid) {
  FilterContext ctx;
  ctx.content = event.content;
  ctx.author = event.pubkey.to_hex();
  ctx.kind = event.kind;
  ctx.channel_id = std::string(channel_uuid);
  // A negative creation time clamps to 0 instead of wrapping to a huge unsigned value.
  ctx.timestamp = event.created_at < 0 ? 0 : static_cast<std::uint64_t>(event.created_at);
  return ctx;
}

EvalContext build_eval_context(const FilterContext& context) {
  EvalContext ctx;
  ctx.content = context.content;
  ctx.author = context.author;
  ctx.kind = context.kind;
  ctx.channel_id = context.channel_id;
  // Timestamps beyond the signed range do not occur in practice; clamp rather
  // than wrap so comparisons stay ordered.
  ctx.timestamp = context.timestamp > static_cast<std::uint64_t>(INT64_MAX)
                      ? INT64_MAX
                      : static_cast<std::int64_t>(context.timestamp);
  return ctx;
}

FilterOutcome evaluate_filter_now(const SubscriptionRule& rule, const EvalContext& context) {
  if (!rule.filter) return FilterOutcome::matched();
  return evaluate_filter_now(*rule.filter, rule.compiled_filter, context);
}

// Uses the precompiled form when one is given and otherwise compiles the text for this call only.
// Compile and evaluation failures both come back as failed outcomes with an "evaluation error"
// prefix, and a true result maps to matched.
FilterOutcome evaluate_filter_now(std::string_view text,
                                  const std::shared_ptr<const CompiledExpression>& given,
                                  const EvalContext& context) {
  if (text.size() > kMaxExpressionBytes)
    return FilterOutcome::failed(
        fmt::format("expression too long ({} bytes, max {})", text.size(), kMaxExpressionBytes));
  std::shared_ptr<const CompiledExpression> compiled = given;
  if (!compiled) {
    auto fresh = compile_expression(text);
    if (!fresh) return FilterOutcome::failed(fmt::format("evaluation error: {}", fresh.error()));
    compiled = std::move(*fresh);
  }
  auto result = evaluate_expression(*compiled, context);
  if (!result) return FilterOutcome::failed(fmt::format("evaluation error: {}", result.error()));
  return *result ? FilterOutcome::matched() : FilterOutcome::not_matched();
}

bool rule_admits(const SubscriptionRule& rule, const nostr::Event& event,
                 std::string_view agent_pubkey_hex, std::string_view channel_uuid) {
  if (!rule.channels.matches(channel_uuid)) return false;
  // An empty kinds list admits every kind.
  if (!rule.kinds.empty() &&
      std::find(rule.kinds.begin(), rule.kinds.end(), static_cast<std::uint32_t>(event.kind)) ==
          rule.kinds.end())
    return false;
  if (rule.require_mention) {
    // A mention is a tag whose first value is "p" and whose second value equals the agent key
    // exactly, so a key that differs only in letter case does not count.
    const bool mentioned = std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& t) {
      return t.values.size() >= 2 && t.values[0] == "p" && t.values[1] == agent_pubkey_hex;
    });
    if (!mentioned) return false;
  }
  return true;
}

}  // namespace tessary_pruv_acp::filter
