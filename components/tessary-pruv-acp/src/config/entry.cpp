/*
 * Runs as the process entry point: it copies legacy environment names to the current ones, answers
 * helper subcommands, then builds the Config and starts either setup-listener mode or the main
 * harness. run returns the process exit status, using 1 for every error it reports itself, and
 * wipes its copy of the arguments as it returns.
 */
#include "tessary_pruv_acp/config/entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "config/text_util.hpp"
#include "platform/run_sync.hpp"
#include "tessary_pruv_acp/config/config.hpp"
#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/config/setup_payload.hpp"
#include "tessary_pruv_acp/helpers/helper_commands.hpp"
#include "tessary_pruv_acp/main_loop/harness_main.hpp"
#include "tessary_pruv_acp/setup_mode/listener.hpp"

namespace tessary_pruv_acp::config {

namespace {

void copy_if_unset(const char* current, const char* legacy) {
  // A current value that is set and valid UTF-8 is kept. Otherwise a valid UTF-8 legacy value
  // replaces it, even one that is set but invalid.
  const char* have = std::getenv(current);
  if (have != nullptr && detail::is_valid_utf8(have)) return;
  const char* old = std::getenv(legacy);
  if (old == nullptr || !detail::is_valid_utf8(old)) return;
  ::setenv(current, old, 1);
}

int fail(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

void propagate_legacy_env_vars() {
  // run calls this first, so later environment reads see the current names.
  copy_if_unset("TESSARY_PRUV_PRIVATE_KEY", "TESSARY_PRUV_ACP_PRIVATE_KEY");
  copy_if_unset("TESSARY_PRUV_API_TOKEN", "TESSARY_PRUV_ACP_API_TOKEN");
}

bool is_subcommand(std::span<const std::string> args, std::string_view word) {
  // Only the first argument after the program name counts, and it must match exactly.
  return args.size() >= 2 && args[1] == word;
}

int run(int argc, char** argv) {
  propagate_legacy_env_vars();
  std::vector<std::string> args(argv, argv + argc);
  // Overwrites every argument copy when run returns, by any path.
  struct Wipe {
    std::vector<std::string>& items;
    ~Wipe() {
      for (auto& s : items) {
        std::fill(s.begin(), s.end(), '0');
        s.clear();
      }
    }
  } wipe{args};

  // Helper commands answer before the logger and the configuration exist.
  for (std::string_view helper : {"models", "auth-methods", "authenticate"})
    if (is_subcommand(args, helper)) return helpers::run_helper_command(args, helper);

  // The logger starts only after the helper commands, which answer without it.
  logging::init(platform::process_environment());

  auto config = Config::from_cli(args);
  if (!config) return fail(fmt::format("configuration error: {}", config.error().display()));

  // An attestation that is set but unreadable would silently drop the
  // owner's proof from every relay connection: stop instead.
  if (auto tag = setup_mode::read_auth_tag(platform::process_environment()); !tag)
    return fail(fmt::format("owner attestation error: {}", tag.error()));

  // A malformed payload fails, a present payload selects setup-listener mode with the config, and
  // an absent payload falls through to the harness.
  auto payload = SetupPayload::from_env(platform::process_environment());
  if (!payload) return fail(fmt::format("setup payload error: {}", payload.error()));
  if (*payload) {
    logging::info(logging::kTargetMain,
                  "tessary-pruv-acp: setup payload present, entering setup-listener mode",
                  {{"agent", (*payload)->agent_name}});
    auto status = main_loop::run_setup_mode(*config, **payload);
    if (!status) return fail(status.error());
    return *status;
  }

  logging::info(logging::kTargetMain, fmt::format("tessary-pruv-acp starting: {}", config->summary()));
  auto status = main_loop::run_harness(*config);
  if (!status) return fail(status.error());
  return *status;
}

}  // namespace tessary_pruv_acp::config
