/*
 * Decides which subscription rule, if any, an incoming event matches by running admitted rules'
 * filter expressions, either inline on the calling coroutine or on a blocking executor.
 * match_event walks the rules in order, builds one shared FilterContext lazily, and uses
 * evaluates_inline to pick a path for each rule. evaluate_filter handles the off-thread path: it
 * takes a semaphore permit, posts a job and awaits the job's result through a oneshot channel.
 * Both waits are bounded by FilterRuntime timeouts, and each rule's atomic consecutive_timeouts
 * counter persists across calls.
 */
#include "tessary_pruv_acp/filter/match.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "platform/async/oneshot.hpp"
#include "platform/async/timeout.hpp"
#include "tessary_pruv_acp/config/logging.hpp"

namespace tessary_pruv_acp::filter {

namespace asio = boost::asio;
using platform::async::Task;

// Process-wide permit pool sized by kFilterEvalPermits; the function-local static is built on the
// first call, and C++ runs that initialization once even with concurrent callers.
platform::async::Semaphore& filter_eval_semaphore() {
  static platform::async::Semaphore semaphore(kFilterEvalPermits);
  return semaphore;
}

// True only when the filter is present, precompiled and within the size limit, and the content
// fits the budget divided by the expression length. For example, a budget of 10000 with a 100-byte
// expression allows content up to 100 bytes inline; the max with 1 keeps an empty expression from
// dividing by zero.
bool evaluates_inline(const SubscriptionRule& rule, std::size_t content_bytes, const FilterRuntime& runtime) {
  if (runtime.inline_budget == 0 || !rule.filter || !rule.compiled_filter || rule.filter->size() > kMaxExpressionBytes)
    return false;
  const std::size_t expression = std::max<std::size_t>(rule.filter->size(), 1);
  return content_bytes <= runtime.inline_budget / expression;
}

Task<FilterOutcome> evaluate_filter(const SubscriptionRule& rule,
                                    std::shared_ptr<const FilterContext> context,
                                    const FilterRuntime& runtime) {
  if (!rule.filter) co_return FilterOutcome::matched();
  if (rule.filter->size() > kMaxExpressionBytes)
    co_return FilterOutcome::failed(fmt::format("expression too long ({} bytes, max {})",
                                                rule.filter->size(), kMaxExpressionBytes));

  auto semaphore = runtime.semaphore;
  // The outer optional is empty when permit_timeout elapses before a permit is granted; the inner
  // one is empty when the semaphore was closed.
  auto permit = co_await platform::async::timeout(*runtime.clock, runtime.permit_timeout, semaphore.acquire());
  if (!permit) co_return FilterOutcome::timed_out();
  if (!*permit) co_return FilterOutcome::failed("semaphore closed: the evaluation semaphore is closed");

  // The job owns everything it reads: a job that outlives its wait keeps its
  // permit until it finishes, so no more than the permits run at once.
  auto [tx, rx] = platform::async::make_oneshot<FilterOutcome>();
  auto job = [permit = std::move(**permit), tx = std::move(tx), context, text = *rule.filter,
              compiled = rule.compiled_filter]() mutable {
    FilterOutcome outcome;
    // Every exception from evaluation becomes a failed outcome inside the job, so the job reaches
    // tx.send whatever evaluation throws.
    try {
      outcome = evaluate_filter_now(text, compiled, build_eval_context(*context));
    } catch (const std::exception& e) {
      outcome = FilterOutcome::failed(fmt::format("eval task panicked: {}", e.what()));
    } catch (...) {
      outcome = FilterOutcome::failed("eval task panicked: unknown exception");
    }
    tx.send(std::move(outcome));
  };
  if (!runtime.blocking) co_return FilterOutcome::failed("eval task panicked: no pool for blocking work");
  try {
    asio::post(runtime.blocking, std::move(job));
  } catch (const std::exception& e) {
    co_return FilterOutcome::failed(fmt::format("eval task panicked: {}", e.what()));
  }

  // Waits up to eval_timeout; on timeout this coroutine returns while the posted job keeps its
  // permit and runs on. An empty inner value is reported as a dropped job.
  auto result = co_await platform::async::timeout(*runtime.clock, runtime.eval_timeout, rx.recv());
  if (!result) co_return FilterOutcome::timed_out();
  if (!*result) co_return FilterOutcome::failed("eval task panicked: the evaluation job was dropped");
  co_return std::move(**result);
}

// Returns the first rule by position that is admitted and whose filter matches, together with its
// index; a rule without a filter matches as soon as it is admitted. Any timeout or error in an
// admitted rule's filter returns no match at once, so later rules are not tried.
Task<std::optional<RuleMatch>> match_event(const nostr::Event& event,
                                           const std::vector<SubscriptionRule>& rules,
                                           std::string_view agent_pubkey_hex,
                                           std::string_view channel_uuid,
                                           const FilterRuntime& runtime) {
  std::shared_ptr<const FilterContext> context;
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const SubscriptionRule& rule = rules[index];
    if (!rule_admits(rule, event, agent_pubkey_hex, channel_uuid)) continue;
    if (!rule.filter) co_return RuleMatch{rule.tag(), index};

    // With a limit of N, this check trips after N+1 timeouts in a row. Once it does, this function
    // returns before evaluating the rule, so nothing here resets the count.
    const std::uint32_t timeouts = rule.consecutive_timeouts->load(std::memory_order_relaxed);
    if (timeouts > kMaxConsecutiveTimeouts) {
      logging::error(kFilterLogTarget,
                     "filter rule disabled after too many consecutive timeouts; failing closed (no "
                     "match for any rule)",
                     {{"rule", rule.name},
                      {"rule_index", std::to_string(index)},
                      {"timeouts", std::to_string(timeouts)}});
      co_return std::nullopt;
    }
    // Built once per event, on the first rule that has a filter, and shared by later rules and by
    // any posted jobs.
    if (!context)
      context = std::make_shared<const FilterContext>(FilterContext::from_event(event, channel_uuid));
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    FilterOutcome outcome;
    // Inline evaluation runs on this coroutine with no permit and no timeout.
    if (evaluates_inline(rule, context->content.size(), runtime)) {
      outcome = evaluate_filter_now(*rule.filter, rule.compiled_filter, build_eval_context(*context));
    } else {
      outcome = co_await evaluate_filter(rule, context, runtime);
    }
    switch (outcome.kind) {
      // A definite answer, match or not, clears the timeout streak; an error leaves the streak
      // unchanged.
      case FilterOutcome::Kind::Matched:
        rule.consecutive_timeouts->store(0, std::memory_order_relaxed);
        co_return RuleMatch{rule.tag(), index};
      case FilterOutcome::Kind::NotMatched:
        rule.consecutive_timeouts->store(0, std::memory_order_relaxed);
        continue;
      case FilterOutcome::Kind::TimedOut: {
        // fetch_add returns the old value, so now counts this timeout too.
        const auto now = rule.consecutive_timeouts->fetch_add(1, std::memory_order_relaxed) + 1;
        logging::warn(kFilterLogTarget,
                      "filter expression timed out; failing closed (no match for any rule)",
                      {{"rule", rule.name},
                       {"rule_index", std::to_string(index)},
                       {"consecutive_timeouts", std::to_string(now)}});
        co_return std::nullopt;
      }
      case FilterOutcome::Kind::Error:
        logging::warn(kFilterLogTarget,
                      "filter expression error; failing closed (no match for any rule)",
                      {{"rule", rule.name}, {"rule_index", std::to_string(index)}, {"error", outcome.error}});
        co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

}  // namespace tessary_pruv_acp::filter
