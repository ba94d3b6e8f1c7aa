#pragma once
// Matching an event against the ordered rules. The filter language has no
// loops: an evaluation costs at most about the expression's size times the
// event's content size. Where that product is small (every ordinary
// message) the filter is evaluated inline on the calling task, with no
// hand-off, no timer and no exception. Larger ones are evaluated off the
// calling task: on a pool for blocking work, under one process-wide
// semaphore of kFilterEvalPermits, each evaluation bounded by a wait for a
// permit and a wait for its result. Filters fail closed: a time-out, an
// error or a disabled rule ends the whole match with no match.
//
// The calling coroutine must run on a single-threaded context (the harness's
// main task), and the arguments must outlive the returned task: co_await it
// directly.
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"
#include "platform/async/semaphore.hpp"
#include "tessary_pruv_acp/filter/rule.hpp"

namespace tessary_pruv_acp::filter {

inline constexpr std::size_t kFilterEvalPermits = 4;
inline constexpr std::chrono::milliseconds kFilterPermitTimeout{100};
inline constexpr std::chrono::milliseconds kFilterEvalTimeout{100};
// Expression bytes times content bytes up to which a filter is evaluated
// inline (a few milliseconds in the worst case, microseconds in practice).
inline constexpr std::size_t kInlineEvalBudget = std::size_t{1} << 22;
// Log target of the rule filter.
inline constexpr std::string_view kFilterLogTarget = "tessary_pruv_acp::filter";

// The process-wide evaluation semaphore, created on first use.
platform::async::Semaphore& filter_eval_semaphore();

struct FilterRuntime {
  // Where evaluations run (a pool for blocking work).
  platform::async::Executor blocking;
  // Copies share one pool of permits; tests may pass their own.
  platform::async::Semaphore semaphore = filter_eval_semaphore();
  std::chrono::milliseconds permit_timeout = kFilterPermitTimeout;
  std::chrono::milliseconds eval_timeout = kFilterEvalTimeout;
  std::size_t inline_budget = kInlineEvalBudget;  // 0: never inline
  // The clock both waits run on.
  platform::async::TimeSource* clock = &platform::async::system_time();
};

// Whether the rule's filter is evaluated inline for this content.
bool evaluates_inline(const SubscriptionRule& rule, std::size_t content_bytes, const FilterRuntime& runtime);

// One rule's filter for one event (a rule without a filter matches).
platform::async::Task<FilterOutcome> evaluate_filter(const SubscriptionRule& rule,
                                                     std::shared_ptr<const FilterContext> context,
                                                     const FilterRuntime& runtime);

// The first rule that accepts the event, with its tag and position.
platform::async::Task<std::optional<RuleMatch>> match_event(const nostr::Event& event,
                                                            const std::vector<SubscriptionRule>& rules,
                                                            std::string_view agent_pubkey_hex,
                                                            std::string_view channel_uuid,
                                                            const FilterRuntime& runtime);

}  // namespace tessary_pruv_acp::filter
