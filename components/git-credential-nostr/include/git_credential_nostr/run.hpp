#pragma once
// git-credential-nostr: git's credential helper that answers a git server's
// Nostr challenge with a signed HTTP authorization event (NIP-98).
#include <span>
#include <string>

#include "platform/run_sync.hpp"

namespace git_credential_nostr {

// What one run may touch: its three streams and its environment. A run
// never exits the process and keeps no state between calls.
struct Streams {
  int in = 0;
  int out = 1;
  int err = 2;
  // nullptr: the process environment.
  platform::Environment* env = nullptr;

  platform::Environment& environment() const {
    return env != nullptr ? *env : platform::process_environment();
  }
};

// argv[0] is the invoked name, argv[1] the action; returns the exit status.
int run(std::span<const std::string> argv, const Streams& streams = {});

}  // namespace git_credential_nostr
