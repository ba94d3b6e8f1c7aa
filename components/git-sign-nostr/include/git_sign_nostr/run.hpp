#pragma once
// git-sign-nostr: the program git runs in place of gpg to sign commits and
// tags with the agent's Nostr key and to verify such signatures.
#include <span>
#include <string>

#include "platform/run_sync.hpp"

namespace git_sign_nostr {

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

// argv[0] is the invoked name; returns the exit status (0 or 1).
int run(std::span<const std::string> argv, const Streams& streams = {});

}  // namespace git_sign_nostr
