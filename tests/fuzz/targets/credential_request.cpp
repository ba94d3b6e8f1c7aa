// The request git writes to a credential helper: attribute lines, with the
// server's Nostr challenge among them.
// fuzz-link: git_credential_nostr
#include "fuzz_target.hpp"
#include "git_credential_nostr/credential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text(data, size);
  git_credential_nostr::CredRequest request;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (line.empty()) break;
    git_credential_nostr::apply_request_line(request, line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (request.nostr_challenge) (void)git_credential_nostr::challenge_method(*request.nostr_challenge);
  if (request.path) (void)git_credential_nostr::cut_path(*request.path);
  return 0;
}
