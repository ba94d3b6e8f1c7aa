// URLs and hosts by the WHATWG host rules (relay URLs, media URLs, the
// credential helper's `u` tag).
// fuzz-link: platform
#include <string>

#include "fuzz_target.hpp"
#include "platform/url.hpp"

namespace {

// The host parser percent-decodes before IDNA; a decoded NUL (a forbidden
// domain code point) must be refused, never cut the label.
bool decodes_to_nul(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return true;
  return host.find("%00") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  if (auto url = platform::parse_url(input); url && url->host) {
    FUZZ_CHECK(url->host->find('\0') == std::string::npos);
    (void)url->authority();
  }
  (void)platform::relay_base_url_problem(input);
  for (bool special : {true, false}) {
    auto host = platform::parse_host(input, special);
    if (!host) continue;
    if (special) {
      FUZZ_CHECK(!decodes_to_nul(input));
      // A serialized host parses to itself.
      auto again = platform::parse_host(*host, true);
      FUZZ_CHECK(again && *again == *host);
    }
  }
  return 0;
}
