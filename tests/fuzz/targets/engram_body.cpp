// The decrypted body of an engram (agent memory) event.
// fuzz-link: tessary_pruv_core
#include "fuzz_target.hpp"
#include "tessary_pruv_core/engram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  if (auto body = tessary_pruv_core::engram::Body::from_json_bytes(input)) {
    FUZZ_CHECK(input.find('\0') == std::string_view::npos);
    auto again = tessary_pruv_core::engram::Body::from_json_bytes(body->to_json_bytes());
    FUZZ_CHECK(again.has_value());
  }
  return 0;
}
