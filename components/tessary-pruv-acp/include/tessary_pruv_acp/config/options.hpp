#pragma once
// The harness's command line: one flat command with 41 long options, each
// also read from an environment variable (command line over environment over
// default), parsed into CliArgs. Checks that need more than one option, a
// file or a key belong to Config::from_args (config.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {
class Environment;
}

namespace tessary_pruv_acp::config {

enum class SubscribeMode { Mentions, All, Config };
enum class DedupMode { Drop, Queue };
enum class MultipleEventHandling { Queue, Steer, Interrupt, OwnerInterrupt };
enum class PermissionMode { Default, AcceptEdits, BypassPermissions, DontAsk, Plan };
enum class RespondTo { OwnerOnly, Allowlist, Anyone, Nobody };

// Command-line value names ("mentions", "accept-edits", ...).
std::string_view value_name(SubscribeMode v);
std::string_view value_name(DedupMode v);
std::string_view value_name(MultipleEventHandling v);
std::string_view value_name(PermissionMode v);
std::string_view value_name(RespondTo v);

// Summary forms (Mentions, Drop, Steer, ...).
std::string_view summary_form(SubscribeMode v);
std::string_view summary_form(DedupMode v);
std::string_view summary_form(MultipleEventHandling v);

// Text forms: the ACP mode identifier ("acceptEdits") and the mode name
// ("owner-only").
std::string_view text_form(PermissionMode v);
std::string_view text_form(RespondTo v);

// Exact, case-sensitive matching of a name or alias.
std::optional<SubscribeMode> parse_subscribe_mode(std::string_view text);
std::optional<DedupMode> parse_dedup_mode(std::string_view text);
std::optional<MultipleEventHandling> parse_multiple_event_handling(std::string_view text);
std::optional<PermissionMode> parse_permission_mode(std::string_view text);
std::optional<RespondTo> parse_respond_to(std::string_view text);

struct CliArgs {
  std::string relay_url;
  std::string private_key;
  std::optional<std::string> agent_owner;
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::string mcp_command;
  std::optional<std::uint64_t> idle_timeout;
  std::uint64_t max_turn_duration = 0;
  std::optional<std::uint64_t> turn_timeout;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_file;
  std::uint32_t agents = 0;
  std::uint64_t heartbeat_interval = 0;
  std::uint64_t turn_liveness_secs = 0;
  std::optional<std::string> heartbeat_prompt;
  std::optional<std::string> heartbeat_prompt_file;
  std::optional<std::string> initial_message;
  SubscribeMode subscribe = SubscribeMode::Mentions;
  std::optional<std::vector<std::uint32_t>> kinds;
  std::optional<std::vector<std::string>> channels;
  bool no_mention_filter = false;
  std::string config;
  DedupMode dedup = DedupMode::Queue;
  MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;
  bool no_ignore_self = false;
  std::uint32_t context_message_limit = 0;
  std::uint32_t max_turns_per_session = 0;
  bool no_presence = false;
  bool no_typing = false;
  bool memory = true;
  bool no_memory = false;
  bool no_base_prompt = false;
  std::optional<std::string> base_prompt_file;
  std::optional<std::string> model;
  PermissionMode permission_mode = PermissionMode::BypassPermissions;
  RespondTo respond_to = RespondTo::OwnerOnly;
  std::optional<std::vector<std::string>> respond_to_allowlist;
  std::optional<std::vector<std::string>> allowed_respond_to;
  std::optional<std::string> team_instructions;
  bool relay_observer = false;
  bool lazy_pool = false;
};

// What the parser prints when it ends the process instead of producing
// CliArgs: the help (status 0) or a usage error (status 2).
struct CliExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses `args` (args[0] is the program path; its last component names the
// program in usage and error texts). The environment is read when the option
// table is built; an empty variable counts as unset.
std::variant<CliArgs, CliExit> parse_cli_args(std::span<const std::string> args,
                                              const platform::Environment& env);

// The about text of the command.
inline constexpr std::string_view kAboutText =
    "ACP harness that bridges Tessary-Pruv events to AI agents";
// The command's name in usage and help.
inline constexpr std::string_view kCommandName = "tessary-pruv-acp";

}  // namespace tessary_pruv_acp::config
