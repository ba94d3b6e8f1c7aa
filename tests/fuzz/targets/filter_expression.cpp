// The harness's rule filter language: compilation, then evaluation against
// an event whose content is the input itself.
// fuzz-link: tessary_pruv_acp
#include "fuzz_target.hpp"
#include "tessary_pruv_acp/filter/expression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto compiled = tessary_pruv_acp::filter::compile_expression(input);
  if (!compiled) return 0;
  tessary_pruv_acp::filter::EvalContext context{input, "ab12", 9, "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d",
                                                1700000000};
  (void)tessary_pruv_acp::filter::evaluate_expression(**compiled, context);
  return 0;
}
