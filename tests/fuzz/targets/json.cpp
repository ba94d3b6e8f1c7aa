// The strict and lenient JSON readers every component uses.
// fuzz-link: platform
#include "fuzz_target.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  platform::JsonLimits limits{1 << 20, 64};
  auto strict = platform::parse_strict(input, limits);
  auto ordered = platform::parse_strict_ordered(input, limits);
  auto lenient = platform::parse(input, limits);
  FUZZ_CHECK(strict.has_value() == ordered.has_value());
  // Strictness only adds the refusal of duplicate keys.
  if (strict) FUZZ_CHECK(lenient && *lenient == *strict);
  // NUL is no JSON white space and cannot stand raw in a string.
  if (input.find('\0') != std::string_view::npos) FUZZ_CHECK(!lenient);
  if (lenient) {
    // What is written reads back as the same value.
    auto again = platform::parse(platform::dump(*lenient), limits);
    FUZZ_CHECK(again && *again == *lenient);
  }
  return 0;
}
