#include <csignal>
#include <string>
#include <vector>

#include "git_credential_nostr/run.hpp"

int main(int argc, char** argv) {
  // A closed output pipe is reported as a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return git_credential_nostr::run(args);
}
