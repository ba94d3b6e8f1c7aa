/*
 * Runs one invocation of the helper. For the get action it reads the request, and only when git
 * announces the authtype capability and sends a Nostr challenge with a supported method does it
 * build the URL, load the key and optional tag, sign a NIP-98 event and write it as the
 * credential. Other actions, and requests it does not handle, end with status 0.
 */
#include "git_credential_nostr/run.hpp"

#include <unistd.h>

#include <cerrno>

#include "git_credential_nostr/credential.hpp"
#include "nostr/auth_events.hpp"
#include "nostr/base64.hpp"
#include "nostr/keys.hpp"
#include "nostr/util.hpp"
#include "platform/fd_io.hpp"
#include "url.hpp"

namespace git_credential_nostr {
namespace {

bool write_all(int fd, std::string_view data) { return platform::write_all(fd, data) == 0; }

}  // namespace

int run(std::span<const std::string> argv, const Streams& io) {
  // Every error is written as one "error: ..." line on the error stream, and the run ends with
  // status 1.
  auto fail = [&](std::string_view message) {
    std::string line = "error: ";
    line += message;
    line += '\n';
    (void)write_all(io.err, line);
    return 1;
  };
  // Without an action argument it answers as for get; store, erase and any other action do
  // nothing.
  if (argv.size() >= 2 && argv[1] != "get") return 0;

  CredRequest request = read_request(io.in);
  // A client without the authtype capability gets a lone empty line, an answer with no attributes.
  if (!request.authtype_capability) {
    (void)write_all(io.out, "\n");
    return 0;
  }
  if (!request.nostr_challenge) return 0;
  auto method = challenge_method(*request.nostr_challenge);
  if (!method) return 0;
  if (!request.protocol) return fail("missing protocol in credential request");
  if (!request.host) return fail("missing host in credential request");
  if (!request.path) return fail("credential.useHttpPath must be true for NIP-98 auth");
  std::string raw_url = *request.protocol + "://" + *request.host + "/" + cut_path(*request.path);

  platform::Environment& env = io.environment();
  auto key_text = load_key(env);
  if (!key_text) return fail(key_text.error());
  auto secret = nostr::SecretKey::parse(*key_text);
  // The key text is wiped right after parsing, whether or not parsing succeeded, before any later
  // error path can return.
  nostr::secure_wipe(key_text->data(), key_text->size());
  if (!secret) return fail("invalid nostr private key: " + secret.error().message);
  nostr::Keys keys(*secret);

  auto url = normalize_url(raw_url);
  if (!url) return fail("invalid URL " + nostr::quoted(raw_url) + ": " + url.error());

  auto tag = load_auth_tag(env);
  if (!tag) return fail(tag.error());

  nostr::UnsignedEvent unsigned_event = nostr::build_http_auth_event(*url, *method, std::nullopt);
  // The attestation tag goes after the u and method tags that the builder adds.
  if (*tag) unsigned_event.tags.push_back(**tag);
  std::string event_json;
  try {
    nostr::Event event = nostr::sign_event(unsigned_event, keys, nostr::unix_now());
    event_json = event.to_json();
  } catch (const std::exception& e) {
    return fail(std::string("failed to sign NIP-98 event: ") + e.what());
  }

  std::string answer = "capability[]=authtype\nauthtype=Nostr\ncredential=";
  answer += nostr::base64_encode(event_json);
  answer += "\nephemeral=true\nquit=true\n\n";
  if (!write_all(io.out, answer)) return fail("failed to write credential answer to stdout");
  return 0;
}

}  // namespace git_credential_nostr
