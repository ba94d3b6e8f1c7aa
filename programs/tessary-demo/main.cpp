// A short demonstration of the event library: hex round trip.
#include <cstdio>

#include "nostr/hex.hpp"

int main() {
  const unsigned char bytes[] = {0xde, 0xad, 0xbe, 0xef};
  std::printf("%s\n", nostr::to_hex(bytes).c_str());
  return 0;
}
