// A language model's chat-completions answer as the built-in agent reads
// it; the first byte picks the HTTP status.
// fuzz-link: tessary_pruv_agent
#include "fuzz_target.hpp"
#include "tessary_pruv_agent/llm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int statuses[] = {200, 200, 200, 400, 401, 429, 500, 503};
  (void)tessary_pruv_agent::llm::interpret_answer(statuses[data[0] % 8], fuzz::text(data + 1, size - 1));
  return 0;
}
