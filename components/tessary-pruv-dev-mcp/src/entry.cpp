#include "tessary_pruv_dev_mcp/entry.hpp"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>

#include "git_credential_nostr/run.hpp"
#include "git_sign_nostr/run.hpp"
#include "tessary_pruv_cli/run.hpp"
#include "platform/environment.hpp"
#include "platform/run_sync.hpp"
#include "tessary_pruv_dev_mcp/rg.hpp"
#include "tessary_pruv_dev_mcp/tree.hpp"
#include "tessary_pruv_dev_mcp/server.hpp"

namespace tessary_pruv_dev_mcp {

std::string program_stem(std::string_view argv0) {
  std::filesystem::path p{std::string(argv0)};
  if (!p.has_filename()) return {};
  std::string stem = p.stem().string();
  for (char& c : stem)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return stem;
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string stem = program_stem(args.empty() ? std::string_view() : std::string_view(args[0]));
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  platform::Environment& env = platform::process_environment();

  // The helpers are entered at once: no logging, no shim, no runtime.
  if (stem == "rg") return rg::run(rest, env);
  if (stem == "tree") return tree::run(rest, env);
  if (stem == "git-sign-nostr" || stem == "git-credential-nostr") {
    // A closed status or output pipe is reported as a write error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    return stem == "git-sign-nostr" ? git_sign_nostr::run(args) : git_credential_nostr::run(args);
  }
  if (stem == "tessary-pruv") {
    std::ios::sync_with_stdio(false);
    tessary_pruv_cli::Io io{std::cin, std::cout, std::cerr};
    int code = tessary_pruv_cli::run_from_args(args, io, env);
    std::cout.flush();
    std::cerr.flush();
    return code;
  }

  int signal_number = 0;
  auto served = run_server(signal_number, env);
  if (!served) {
    std::string line = "Error: " + served.error() + "\n";
    (void)!::write(2, line.data(), line.size());
    return 1;
  }
  if (signal_number != 0) {
    // Clean-up is done; end the way the signal would have ended us.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
  }
  return 0;
}

}  // namespace tessary_pruv_dev_mcp
