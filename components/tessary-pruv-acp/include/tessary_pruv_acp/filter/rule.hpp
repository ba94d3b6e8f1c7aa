#pragma once
// Subscription rules: which channel events become work for the agent. A rule
// names its channels, optionally event kinds, a mention requirement and a
// filter expression; the first rule that accepts an event decides, and its
// tag travels with the queued event into the prompt.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/event.hpp"
#include "tessary_pruv_acp/filter/expression.hpp"

namespace tessary_pruv_acp::filter {

// The channels a rule covers: a text (only "all" covers anything: every
// channel) or a list of channel identifiers in canonical lower-case
// hyphenated UUID form.
struct ChannelScope {
  std::variant<std::string, std::vector<std::string>> value;

  static ChannelScope all() { return ChannelScope{std::string("all")}; }
  bool is_all() const;
  // Byte-exact comparison with the channel's canonical UUID text.
  bool matches(std::string_view channel_uuid) const;
};

struct SubscriptionRule {
  std::string name;
  ChannelScope channels;
  std::vector<std::uint32_t> kinds;  // empty: every kind
  bool require_mention = false;
  std::optional<std::string> filter;
  std::optional<std::string> prompt_tag;
  // Shared by every copy of the rule.
  std::shared_ptr<std::atomic<std::uint32_t>> consecutive_timeouts =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<const CompiledExpression> compiled_filter;

  // The tag handed on with a matched event: prompt_tag, else the name.
  const std::string& tag() const { return prompt_tag ? *prompt_tag : name; }
};

// A rule with more consecutive filter time-outs than this is disabled.
inline constexpr std::uint32_t kMaxConsecutiveTimeouts = 4;

// The values of one event that a filter sees, computed once per event.
struct FilterContext {
  std::string content;
  std::string author;  // 64 lower-case hexadecimal characters
  std::uint16_t kind = 0;
  std::string channel_id;  // canonical UUID text
  std::uint64_t timestamp = 0;

  static FilterContext from_event(const nostr::Event& event, std::string_view channel_uuid);
};

EvalContext build_eval_context(const FilterContext& context);

// The result of one filter evaluation.
struct FilterOutcome {
  enum class Kind { Matched, NotMatched, TimedOut, Error };
  Kind kind = Kind::NotMatched;
  std::string error;  // for Error: "expression too long (...)", "evaluation error: ..." and so on

  static FilterOutcome matched() { return {Kind::Matched, {}}; }
  static FilterOutcome not_matched() { return {Kind::NotMatched, {}}; }
  static FilterOutcome timed_out() { return {Kind::TimedOut, {}}; }
  static FilterOutcome failed(std::string text) { return {Kind::Error, std::move(text)}; }
};

// Text of a time-out when one is displayed.
inline constexpr std::string_view kEvaluationTimedOut = "evaluation timed out";

// Evaluates the rule's filter on the calling thread: length check, the
// compiled expression (or a fresh compilation of the text when the rule has
// none) and a boolean result. Never returns TimedOut.
FilterOutcome evaluate_filter_now(const SubscriptionRule& rule, const EvalContext& context);
FilterOutcome evaluate_filter_now(std::string_view text,
                                  const std::shared_ptr<const CompiledExpression>& compiled,
                                  const EvalContext& context);

struct RuleMatch {
  std::string tag;
  std::size_t index = 0;  // position of the rule in the list
  bool operator==(const RuleMatch&) const = default;
};

// Scope, kind and mention tests of one rule (everything but the filter).
bool rule_admits(const SubscriptionRule& rule, const nostr::Event& event,
                 std::string_view agent_pubkey_hex, std::string_view channel_uuid);

}  // namespace tessary_pruv_acp::filter
