/*
 * Runs `git config --get` as a child process and turns its output into a trimmed value.
 * config_options builds the run options both lookups share: the same argv, a filtered environment,
 * no stdin, no stderr and an output cap. git_config folds every failure into an empty result.
 * git_config_strict tells a missing key apart from spawn, read, wait, size, exit-status and
 * encoding errors.
 */
#include "git_sign_nostr/git_config.hpp"

#include "io_util.hpp"

namespace git_sign_nostr {
namespace {

platform::RunSyncOptions config_options(const platform::Environment& env, std::string_view key) {
  platform::RunSyncOptions opts;
  // The key is passed as one argv element, so no shell parses it.
  opts.argv = {"git", "config", "--get", std::string(key)};
  opts.env = git_child_environment(env);
  // git config never reads its input; the payload on ours must stay unread.
  opts.stdin_mode = platform::RunSyncOptions::Input::Null;
  // Git's own diagnostics are discarded; only the exit status and stdout are used.
  opts.stderr_mode = platform::RunSyncOptions::ErrorOutput::Null;
  // The strict lookup reports output past this cap through output_exceeded.
  opts.max_output = kMaxGitConfigOutput;
  return opts;
}

}  // namespace

// Passes filter_environment an allow-list of exact names plus the prefixes GIT_ and LC_, so git
// keeps its own settings and locale variables.
std::vector<std::string> git_child_environment(const platform::Environment& env) {
  return platform::filter_environment(
      env,
      {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "XDG_CONFIG_HOME",
       "PREFIX"},
      {"GIT_", "LC_"});
}

std::optional<std::string> git_config(const platform::Environment& env, std::string_view key) {
  auto res = platform::run_sync(config_options(env, key));
  // Any run error or unsuccessful exit is treated as an unset key here.
  if (!res || !res->success()) return std::nullopt;
  if (!detail::is_utf8(res->out)) return std::nullopt;
  auto value = detail::trim(res->out);
  // A value that is only whitespace counts as unset; for example, output "  \n" trims to empty.
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::expected<std::optional<std::string>, std::string> git_config_strict(
    const platform::Environment& env, std::string_view key) {
  auto res = platform::run_sync(config_options(env, key));
  if (!res) {
    switch (res.error().kind) {
      case platform::RunSyncError::Kind::Spawn:
        return std::unexpected("failed to spawn git: " + res.error().message);
      case platform::RunSyncError::Kind::Read:
        return std::unexpected("failed to read git config output: " + res.error().message);
      case platform::RunSyncError::Kind::Wait:
        return std::unexpected("failed to wait for git: " + res.error().message);
    }
  }
  if (res->output_exceeded) {
    return std::unexpected("git config output for " + std::string(key) + " exceeds size limit");
  }
  if (res->timed_out) {
    return std::unexpected("failed to wait for git: timed out");
  }
  // git config exits with 1 when the key is absent, and that case is returned as an empty value
  // rather than an error.
  if (res->exited && res->exit_code == 1) return std::optional<std::string>{};
  if (!res->exited || res->exit_code != 0) {
    return std::unexpected("git config --get " + std::string(key) + " failed with status " +
                           res->status_text());
  }
  if (!detail::is_utf8(res->out)) {
    return std::unexpected("git config " + std::string(key) + " is not valid UTF-8");
  }
  auto value = detail::trim(res->out);
  // Whitespace-only output is treated like an absent key, the same way git_config treats it.
  if (value.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(value));
}

}  // namespace git_sign_nostr
