// A persona pack's manifest (strict JSON with its own field rules).
// fuzz-link: tessary_pruv_persona
#include "fuzz_target.hpp"
#include "tessary_pruv_persona/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  if (auto manifest = tessary_pruv_persona::parse_manifest(input); manifest)
    FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  return 0;
}
