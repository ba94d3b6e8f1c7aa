// Rule filter costs: compiling a typical filter once, evaluating it per
// event, and the synchronous part of a rule check (scope, kind, mention and
// the filter on the calling thread).
#include <benchmark/benchmark.h>

#include <string>

#include "tessary_pruv_acp/filter/expression.hpp"
#include "tessary_pruv_acp/filter/rule.hpp"

namespace {

using namespace tessary_pruv_acp::filter;

// Two string functions and a comparison.
constexpr const char* kTypical =
    R"(str_contains(content, "deploy") && str_starts_with(author, "ab") && kind == 9)";

EvalContext context(const std::string& content, const std::string& author) {
  return EvalContext{.content = content,
                     .author = author,
                     .kind = 9,
                     .channel_id = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f",
                     .timestamp = 1700000000};
}

void BM_CompileTypicalFilter(benchmark::State& state) {
  for (auto _ : state) {
    auto compiled = compile_expression(kTypical);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_CompileTypicalFilter);

void BM_EvaluateTypicalFilter(benchmark::State& state) {
  auto compiled = compile_expression(kTypical);
  const std::string content =
      "Could someone look at the staging pipeline? The deploy step fails after the cache warm-up "
      "and I would like a second pair of eyes before the release.";
  const std::string author = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  const EvalContext ctx = context(content, author);
  for (auto _ : state) {
    auto r = evaluate_expression(**compiled, ctx);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateTypicalFilter);

void BM_EvaluateFilterOnEventContext(benchmark::State& state) {
  SubscriptionRule rule;
  rule.name = "deploys";
  rule.channels = ChannelScope::all();
  rule.filter = kTypical;
  rule.compiled_filter = *compile_expression(kTypical);
  FilterContext fc;
  fc.content = std::string(2000, 'x') + " deploy";
  fc.author = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  fc.kind = 9;
  fc.channel_id = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
  fc.timestamp = 1700000000;
  for (auto _ : state) {
    auto outcome = evaluate_filter_now(rule, build_eval_context(fc));
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateFilterOnEventContext);

}  // namespace

BENCHMARK_MAIN();
