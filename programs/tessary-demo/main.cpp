// A short demonstration of the event library: a fresh key signs a text note,
// which is printed as its relay JSON with the author's npub. The secret key
// is never printed.
#include <cstdio>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"

int main() {
  const nostr::Keys keys = nostr::Keys::generate();
  const nostr::UnsignedEvent note{1, {nostr::Tag{"t", "demo"}}, "Hello from Tessary Pruv \xf0\x9f\x91\x8b"};
  const nostr::Event event = nostr::sign_event(note, keys, nostr::unix_now());
  if (!event.verify()) {
    std::fputs("the signed event did not verify\n", stderr);
    return 1;
  }
  std::printf("npub: %s\n", keys.public_key().to_npub().c_str());
  std::printf("%s\n", event.to_json().c_str());
  return 0;
}
