// The git signature envelope: the armored block git hands the signing
// program to verify, and the JSON inside it.
// fuzz-link: git_sign_nostr
#include "fuzz_target.hpp"
#include "git_sign_nostr/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  if (auto inner = git_sign_nostr::unarmor(input)) (void)git_sign_nostr::parse_envelope(*inner);
  if (git_sign_nostr::parse_envelope(input)) FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  (void)git_sign_nostr::has_non_string_whitespace(input);
  (void)git_sign_nostr::extract_pk_best_effort(input);
  return 0;
}
