// The option table of the harness and its parse into CliArgs.
//
// CLI11 parses values, checks the required key and the conflicting pairs.
// Around it this file adds what the table needs beyond CLI11's defaults:
//  - environment values are read once, when the table is built, and enter
//    the parse as if given once on the command line ("--name=value"), so
//    conflicts and the required key count them;
//  - list values are split at every comma with empty pieces kept;
//  - flags take no value on the command line and accept only "true" or
//    "false" from the environment;
//  - a single-valued option may occur once; a value word may not begin with
//    a hyphen (attach it with '=');
//  - numbers are plain decimal, enumerations match exactly;
//  - errors never echo a value of an unknown option (it could be a key).
#include "tessary_pruv_acp/config/options.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "config/text_util.hpp"
#include "platform/run_sync.hpp"

namespace tessary_pruv_acp::config {

namespace {

// ------------------------------------------------------------ enumerations

struct EnumValue {
  // Canonical spelling, which value_name returns and help lists. The row's position in its table
  // is the enum's numeric value.
  std::string_view name;
  std::string_view alias;  // empty: none
  // Printed only in long help, and only for enumerations whose EnumInfo sets
  // describe_in_long_help.
  std::string_view description;
};

// value_name and the parse_* functions cast between row index and enum value, so rows must stay in
// the enum's declaration order.
constexpr std::array<EnumValue, 3> kSubscribeValues{{
    {"mentions", "", ""},
    {"all", "", ""},
    {"config", "", ""},
}};
constexpr std::array<EnumValue, 2> kDedupValues{{
    {"drop", "", ""},
    {"queue", "", ""},
}};
constexpr std::array<EnumValue, 4> kMehValues{{
    {"queue", "",
     "Queue new events while a turn is in-flight. Deliver after current turn completes. Existing "
     "behavior — zero code change in this path"},
    {"steer", "",
     "Cancel the in-flight turn and re-dispatch a merged prompt that frames the new events as a "
     "**steering message** — one that arrived while the agent was working, to be woven into the "
     "in-progress task rather than treated as a replacement. Fires for any author the inbound "
     "author gate admits (owner ∪ allowlist ∪ siblings). This is the default mid-turn delivery "
     "path. Requires DedupMode::Queue"},
    {"interrupt", "",
     "Cancel the in-flight turn and re-dispatch a merged prompt combining the original events with "
     "the new ones, framed as a **supersede** (the new request replaces the old), for ANY new "
     "@mention. Requires DedupMode::Queue"},
    {"owner-interrupt", "",
     "Cancel the in-flight turn only when the new @mention is from the agent owner (resolved via "
     "owner_cache). All other authors queue normally. Requires DedupMode::Queue"},
}};
// The alias is the camelCase form. match_enum accepts either spelling, and
// text_form(PermissionMode) returns the alias, so bypass-permissions prints as bypassPermissions.
constexpr std::array<EnumValue, 5> kPermissionValues{{
    {"default", "default", "Agent default — permission requests per tool call"},
    {"accept-edits", "acceptEdits", "Auto-approve file edits, still ask for other tools"},
    {"bypass-permissions", "bypassPermissions", "Skip the permission flow entirely"},
    {"dont-ask", "dontAsk", "Never prompt; reject anything that would require permission"},
    {"plan", "plan", "Planning-only mode (no tool execution)"},
}};
constexpr std::array<EnumValue, 4> kRespondToValues{{
    {"owner-only", "", ""},
    {"allowlist", "", ""},
    {"anyone", "", ""},
    {"nobody", "", ""},
}};

struct EnumInfo {
  std::span<const EnumValue> values;
  // When true, --help lists each value with its description instead of the one-line
  // possible-values list; short help always uses the list.
  bool describe_in_long_help;
};
const EnumInfo kSubscribeEnum{kSubscribeValues, false};
const EnumInfo kDedupEnum{kDedupValues, false};
const EnumInfo kMehEnum{kMehValues, true};
const EnumInfo kPermissionEnum{kPermissionValues, true};
const EnumInfo kRespondToEnum{kRespondToValues, false};

// Index of the value whose name or alias equals `text` exactly.
std::optional<std::size_t> match_enum(std::span<const EnumValue> values, std::string_view text) {
  // Exact, case-sensitive comparison: "Queue" matches no dedup value. An empty alias is skipped,
  // so it never matches an empty text.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i].name == text || (!values[i].alias.empty() && values[i].alias == text)) return i;
  return std::nullopt;
}

std::string enum_names(std::span<const EnumValue> values) {
  // Names only, in table order and without aliases: "drop, queue".
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v.name;
  }
  return out;
}

// ------------------------------------------------------------ option table

enum class Kind { Text, OptText, TextList, NumList, Seconds, OptSeconds, U32, Flag, Enum };

struct Spec {
  // Snake-case key from which the long option, the value placeholder and the environment name are
  // all derived.
  std::string_view field;
  Kind kind;
  std::string_view default_text;  // shown in help and parsed like a given value
  // Used when neither the command line nor the environment gives the option. The reading lambdas
  // parse default_text like a given value, and help shows it only for non-flags with non-empty
  // text.
  bool has_default;
  std::string_view help;       // short help ("" = none)
  std::string_view long_help;  // "" = same as short
  // Inclusive bounds checked only for Kind::U32 rows, e.g. agents from 1 to 32.
  std::uint32_t lo = 0;
  std::uint32_t hi = UINT32_MAX;
  const EnumInfo* enumeration = nullptr;
  // Hidden rows parse normally but are left out of both help views.
  bool hidden = false;
  std::string_view conflicts_with{};  // field name
  // Becomes a CLI11 required option. The private key row is the only one set, and the
  // missing-option message names it directly.
  bool required = false;
};

constexpr std::string_view kMemoryLong =
    "Enable NIP-AE agent core memory injection.\n\nMemory injection is on by default. When "
    "enabled, the harness fetches the agent's per-session core engram and renders it as an "
    "`[Agent Memory — core]` prompt section (or renders the onboarding nudge when the relay "
    "confirms no core engram exists). The `tessary-pruv mem` CLI and the relay's acceptance of "
    "kind:30174 engrams are unaffected — this flag controls prompt-time injection in the ACP "
    "harness only. Pass `--no-memory` / `TESSARY_PRUV_ACP_NO_MEMORY=true` to disable.";
constexpr std::string_view kNoMemoryLong =
    "Disable NIP-AE agent core memory injection.\n\nMemory injection is on by default; set this "
    "flag/env var to opt out.";
constexpr std::string_view kPermissionShort =
    "Permission mode for agents that support `session/set_config_option` with `configId: "
    "\"mode\"`";
constexpr std::string_view kPermissionLong =
    "Permission mode for agents that support `session/set_config_option` with `configId: "
    "\"mode\"`.\n\nDefaults to `bypassPermissions` which skips the per-tool-call permission flow. "
    "Set to `default` to restore the agent's built-in behaviour.";

// Row order carries meaning: parse_cli_args reads results back by position, and index 1 must stay
// private_key because the wipe guards use options[1] and single[1]. A new row needs its read
// placed at the same position.
const std::array<Spec, 41> kSpecs{{
    {"relay_url", Kind::Text, "ws://localhost:3000", true, "", ""},
    {"private_key", Kind::Text, "", false, "", "", 0, UINT32_MAX, nullptr, false, {}, true},
    {"agent_owner", Kind::OptText, "", false,
     "Agent owner pubkey (64-char hex). Used for --respond-to=owner-only gate", ""},
    {"agent_command", Kind::Text, "tessary-pruv-agent", true, "", ""},
    {"agent_args", Kind::TextList, "", true, "", ""},
    {"mcp_command", Kind::Text, "", true, "", ""},
    {"idle_timeout", Kind::OptSeconds, "", false,
     "Idle timeout: max seconds of silence before killing a turn. Resets on any agent stdout "
     "activity",
     ""},
    {"max_turn_duration", Kind::Seconds, "7200", true,
     "Absolute wall-clock cap per turn (safety valve)", ""},
    {"turn_timeout", Kind::OptSeconds, "", false,
     "Deprecated: alias for --idle-timeout. If both set, --idle-timeout wins", "", 0, UINT32_MAX,
     nullptr, true},
    {"system_prompt", Kind::OptText, "", false, "", "", 0, UINT32_MAX, nullptr, false,
     "system_prompt_file"},
    {"system_prompt_file", Kind::OptText, "", false, "", "", 0, UINT32_MAX, nullptr, false,
     "system_prompt"},
    {"agents", Kind::U32, "1", true, "Number of parallel agent subprocesses", "", 1, 32},
    {"heartbeat_interval", Kind::Seconds, "0", true,
     "Seconds between heartbeat prompts. 0 = disabled", ""},
    {"turn_liveness_secs", Kind::Seconds, "10", true,
     "Seconds between per-turn liveness pings (the crash backstop signal — distinct from "
     "heartbeat self-prompting). 0 = disabled",
     ""},
    {"heartbeat_prompt", Kind::OptText, "", false,
     "Heartbeat prompt text. Conflicts with --heartbeat-prompt-file", "", 0, UINT32_MAX, nullptr,
     false, "heartbeat_prompt_file"},
    {"heartbeat_prompt_file", Kind::OptText, "", false, "Read heartbeat prompt from file", "", 0,
     UINT32_MAX, nullptr, false, "heartbeat_prompt"},
    {"initial_message", Kind::OptText, "", false, "", ""},
    {"subscribe", Kind::Enum, "mentions", true, "", "", 0, UINT32_MAX, &kSubscribeEnum},
    {"kinds", Kind::NumList, "", false, "", ""},
    {"channels", Kind::TextList, "", false, "", ""},
    {"no_mention_filter", Kind::Flag, "", false, "", ""},
    {"config", Kind::Text, "./tessary-pruv-acp.toml", true, "", ""},
    {"dedup", Kind::Enum, "queue", true, "", "", 0, UINT32_MAX, &kDedupEnum},
    {"multiple_event_handling", Kind::Enum, "steer", true,
     "How to handle new @mentions while a turn is already in-flight. steer (default): "
     "cancel+re-prompt, framing the new mention as a message that arrived mid-task — the agent "
     "keeps working and weaves it in. queue: events wait until the current turn completes. "
     "interrupt: cancel+re-prompt framed as a supersede (new replaces old). owner-interrupt: "
     "interrupt only for the agent owner's mentions",
     "", 0, UINT32_MAX, &kMehEnum},
    {"no_ignore_self", Kind::Flag, "", false, "", ""},
    {"context_message_limit", Kind::U32, "12", true,
     "Maximum number of context messages to include for thread replies and DMs. Set to 0 to "
     "disable automatic context fetching. Max 100",
     "", 0, 100},
    {"max_turns_per_session", Kind::U32, "0", true,
     "Maximum turns per session before proactive rotation. 0 = disabled (rotate only on MaxTokens "
     "/ MaxTurnRequests)",
     ""},
    {"no_presence", Kind::Flag, "", false, "Disable automatic presence (online/offline) status",
     ""},
    {"no_typing", Kind::Flag, "", false, "Disable typing indicators while agent is processing", ""},
    {"memory", Kind::Flag, "true", true, "Enable NIP-AE agent core memory injection", kMemoryLong,
     0, UINT32_MAX, nullptr, false, "no_memory"},
    {"no_memory", Kind::Flag, "", false, "Disable NIP-AE agent core memory injection",
     kNoMemoryLong, 0, UINT32_MAX, nullptr, false, "memory"},
    {"no_base_prompt", Kind::Flag, "", false,
     "Disable the [Base] platform-context section prepended to every prompt. When set, agents "
     "receive only the persona [System] prompt with no Tessary-Pruv orientation",
     ""},
    {"base_prompt_file", Kind::OptText, "", false,
     "Path to a custom base prompt file. Overrides the compiled-in default. Mutually exclusive "
     "with --no-base-prompt",
     "", 0, UINT32_MAX, nullptr, false, "no_base_prompt"},
    {"model", Kind::OptText, "", false,
     "Desired LLM model ID. Applied to every new ACP session after creation. Use "
     "`tessary-pruv-acp models` to discover available model IDs",
     ""},
    {"permission_mode", Kind::Enum, "bypass-permissions", true, kPermissionShort, kPermissionLong,
     0, UINT32_MAX, &kPermissionEnum},
    {"respond_to", Kind::Enum, "owner-only", true,
     "Inbound author gate: which authors' events the harness forwards. Modes: owner-only "
     "(default), allowlist, anyone, nobody",
     "", 0, UINT32_MAX, &kRespondToEnum},
    {"respond_to_allowlist", Kind::TextList, "", false,
     "Comma-separated 64-char hex pubkeys for allowlist mode. Owner pubkey is always implicitly "
     "included",
     ""},
    {"allowed_respond_to", Kind::TextList, "", false,
     "Comma-separated list of allowed `--respond-to` modes. When set, the harness rejects startup "
     "if `--respond-to` is not in this list. Modes: owner-only, allowlist, anyone, nobody. "
     "Default: empty (all modes allowed — no restriction). Example: "
     "`TESSARY_PRUV_ACP_ALLOWED_RESPOND_TO=owner-only,allowlist`",
     ""},
    {"team_instructions", Kind::OptText, "", false,
     "Team-owned instructions layered after `[System]` and before agent memory", ""},
    {"relay_observer", Kind::Flag, "false", true,
     "Publish encrypted ACP observer frames over the relay", ""},
    {"lazy_pool", Kind::Flag, "false", true,
     "Connect and subscribe before starting the ACP/LLM subprocess pool", ""},
}};

// List options may repeat on the command line; every occurrence adds to the list.
bool is_list(Kind k) { return k == Kind::TextList || k == Kind::NumList; }

std::string long_name(const Spec& s) {
  std::string out = "--";
  // heartbeat_prompt_file becomes --heartbeat-prompt-file.
  for (char c : s.field) out.push_back(c == '_' ? '-' : c);
  return out;
}

std::string value_name_of(const Spec& s) {
  std::string out;
  // Upper-cases the field and keeps underscores: idle_timeout becomes IDLE_TIMEOUT, used both as
  // the placeholder and in the environment name.
  for (char c : s.field) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

std::string env_name(const Spec& s) {
  // relay_url and private_key read the shared TESSARY_PRUV_ names. Every other row gets the
  // TESSARY_PRUV_ACP_ prefix, e.g. TESSARY_PRUV_ACP_CONTEXT_MESSAGE_LIMIT.
  if (s.field == "relay_url") return "TESSARY_PRUV_RELAY_URL";
  if (s.field == "private_key") return "TESSARY_PRUV_PRIVATE_KEY";
  return "TESSARY_PRUV_ACP_" + value_name_of(s);
}

std::string display_name(const Spec& s) {
  // Flags take no value, so only they appear without a placeholder: --no-typing against --agents
  // <AGENTS>.
  if (s.kind == Kind::Flag) return long_name(s);
  return long_name(s) + " <" + value_name_of(s) + ">";
}

const Spec* find_spec(std::string_view long_option) {
  // Linear match on the whole long name. The caller has already cut any "=value", so "--agents=3"
  // looks up "--agents".
  for (const auto& s : kSpecs)
    if (long_name(s) == long_option) return &s;
  return nullptr;
}

// Position of a row in kSpecs, used to index the arrays that run in parallel with it.
std::size_t spec_index(const Spec* s) { return static_cast<std::size_t>(s - kSpecs.data()); }

// Splits at every comma; empty pieces stay.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  // "1,,2" gives "1", "" and "2", and an empty text gives one empty piece, so a given list is
  // never empty.
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // Only ASCII digits pass, so signs, spaces and "" are refused before from_chars runs. from_chars
  // then rejects values too large for T, such as "4294967296" for uint32. Leading zeros are
  // allowed: "007" is 7.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ------------------------------------------------------------ errors and help

// A usage error raised by this file's own checks.
struct UsageError {
  std::string message;
};

std::string usage_line(const std::string& program) {
  // The private key is the one required option, so it is the only one the usage line names.
  return fmt::format("Usage: {} [OPTIONS] --private-key <PRIVATE_KEY>", program);
}

// Invalid UTF-8 in a shown value becomes U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  // At each position, tries prefixes of one to four bytes and copies the first that is valid
  // UTF-8. If none is valid, one byte becomes U+FFFD and the scan moves on by one byte, so a stray
  // byte between two letters keeps both letters.
  while (i < text.size()) {
    std::size_t n = 1;
    while (n <= 4 && i + n <= text.size() && !detail::is_valid_utf8(text.substr(i, n))) ++n;
    if (n <= 4 && i + n <= text.size()) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string render_error(const std::string& program, const std::string& message) {
  // usage_error returns this as stderr text with exit status 2. The message passes through
  // lossy_utf8 because it may quote a command-line or environment value.
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", lossy_utf8(message),
                     usage_line(program));
}

std::string indent_lines(std::string_view text, std::string_view pad) {
  std::string out;
  std::size_t start = 0;
  // Only non-empty lines get the pad, so blank lines in long help stay blank. A text that ends in
  // a newline yields one extra empty line.
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    const auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += pad;
      out += line;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Short help puts each option on one line with its env, default and possible values appended. Long
// help uses long_help when set, stacks these items on indented lines, and lists described
// enumerations value by value.
std::string render_help(const std::string& program, bool long_view) {
  std::string out;
  out += kAboutText;
  out += "\n\n";
  out += usage_line(program);
  out += "\n\nOptions:\n";
  for (const auto& s : kSpecs) {
    if (s.hidden) continue;
    const std::string env = env_name(s);
    std::string extras;
    if (s.kind != Kind::Flag && s.has_default && !s.default_text.empty())
      extras += fmt::format(" [default: {}]", s.default_text);
    // In the long view a self-describing enumeration gets its value list further down, so the
    // inline list is skipped here.
    if (s.enumeration != nullptr && !(long_view && s.enumeration->describe_in_long_help))
      extras += fmt::format(" [possible values: {}]", enum_names(s.enumeration->values));
    const std::string_view help =
        long_view && !s.long_help.empty() ? s.long_help : s.help;
    if (!long_view) {
      out += fmt::format("      {}", display_name(s));
      if (!help.empty()) out += fmt::format("  {}", help);
      out += fmt::format(" [env: {}]{}\n", env, extras);
      continue;
    }
    out += fmt::format("      {}\n", display_name(s));
    if (!help.empty()) out += indent_lines(help, "          ");
    out += fmt::format("          [env: {}]\n", env);
    if (s.kind != Kind::Flag && s.has_default && !s.default_text.empty())
      out += fmt::format("          [default: {}]\n", s.default_text);
    if (s.enumeration != nullptr) {
      if (s.enumeration->describe_in_long_help) {
        out += "\n          Possible values:\n";
        for (const auto& v : s.enumeration->values)
          out += fmt::format("          - {}: {}\n", v.name, v.description);
      } else {
        out += fmt::format("          [possible values: {}]\n", enum_names(s.enumeration->values));
      }
    }
    out += "\n";
  }
  if (long_view)
    out += "  -h, --help\n          Print help (see a summary with '-h')\n";
  else
    out += "  -h, --help  Print help (see more with '--help')\n";
  return out;
}

// ------------------------------------------------------------ value checks

CLI::Validator validator_for(const Spec& s) {
  const std::string shown = display_name(s);
  switch (s.kind) {
    case Kind::Seconds:
    case Kind::OptSeconds:
      return CLI::Validator(
          [shown](std::string& v) -> std::string {
            // Any decimal that fits in 64 bits passes; floors, caps and ceilings on seconds are
            // applied later in Config::from_args.
            if (parse_decimal<std::uint64_t>(v)) return {};
            return fmt::format("invalid value '{}' for '{}': expected a whole number of seconds "
                               "from 0 to 18446744073709551615",
                               v, shown);
          },
          "");
    case Kind::U32: {
      // The bounds come from the row: context_message_limit accepts 0 to 100, and 101 is rejected
      // here with both bounds in the message.
      const std::uint32_t lo = s.lo, hi = s.hi;
      return CLI::Validator(
          [shown, lo, hi](std::string& v) -> std::string {
            auto n = parse_decimal<std::uint32_t>(v);
            if (n && *n >= lo && *n <= hi) return {};
            return fmt::format("invalid value '{}' for '{}': expected a whole number from {} to {}",
                               v, shown, lo, hi);
          },
          "");
    }
    case Kind::NumList:
      return CLI::Validator(
          [shown](std::string& v) -> std::string {
            // Every comma piece must be a decimal uint32, so an empty piece from "1,,2" or a
            // trailing comma fails. The message quotes only the failing piece.
            for (const auto& piece : split_commas(v))
              if (!parse_decimal<std::uint32_t>(piece))
                return fmt::format("invalid value '{}' for '{}': expected a whole number from 0 "
                                   "to 4294967295",
                                   piece, shown);
            return {};
          },
          "");
    case Kind::Enum: {
      const EnumInfo* info = s.enumeration;
      return CLI::Validator(
          [shown, info](std::string& v) -> std::string {
            // Enumerations accept a name or an alias and nothing else; the error lists the names
            // only.
            if (match_enum(info->values, v)) return {};
            return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", v, shown,
                               enum_names(info->values));
          },
          "");
    }
    // Text, optional text and text-list rows take any value. Flags are refused a command-line
    // value by the scan instead.
    default: return CLI::Validator([](std::string&) { return std::string(); }, "");
  }
}

// CLI11 prefixes validation messages with the option name; ours already name
// the option with its value name.
std::string clean_cli11_message(const CLI::ParseError& e) {
  std::string text = e.what();
  for (const auto& s : kSpecs) {
    const std::string prefix = long_name(s) + ": invalid value ";
    // The prefix is the long name plus ": ", so cutting long_name.size() + 2 characters leaves the
    // "invalid value ..." text this file's own validators wrote.
    if (text.starts_with(prefix)) return text.substr(long_name(s).size() + 2);
  }
  return text;
}

// Wipes a text in place before it is released.
void wipe(std::string& s) {
  // Overwrites the bytes before clearing, so the released buffer no longer holds the text. Every
  // copy of argument or environment text passes through here.
  std::fill(s.begin(), s.end(), '0');
  s.clear();
}

}  // namespace

// ------------------------------------------------------------ enum texts

std::string_view value_name(SubscribeMode v) { return kSubscribeValues[static_cast<std::size_t>(v)].name; }
// Indexes the table by the enum's numeric value, relying on the row order kept in the tables.
std::string_view value_name(DedupMode v) { return kDedupValues[static_cast<std::size_t>(v)].name; }
std::string_view value_name(MultipleEventHandling v) { return kMehValues[static_cast<std::size_t>(v)].name; }
std::string_view value_name(PermissionMode v) { return kPermissionValues[static_cast<std::size_t>(v)].name; }
std::string_view value_name(RespondTo v) { return kRespondToValues[static_cast<std::size_t>(v)].name; }

// Capitalized names for the summary log line, in enum declaration order.
std::string_view summary_form(SubscribeMode v) {
  static constexpr std::array<std::string_view, 3> k{"Mentions", "All", "Config"};
  return k[static_cast<std::size_t>(v)];
}
std::string_view summary_form(DedupMode v) {
  static constexpr std::array<std::string_view, 2> k{"Drop", "Queue"};
  return k[static_cast<std::size_t>(v)];
}
std::string_view summary_form(MultipleEventHandling v) {
  static constexpr std::array<std::string_view, 4> k{"Queue", "Steer", "Interrupt", "OwnerInterrupt"};
  return k[static_cast<std::size_t>(v)];
}
// The camelCase alias, not the hyphenated name; the summary prints
// permission_mode=bypassPermissions for the default.
std::string_view text_form(PermissionMode v) { return kPermissionValues[static_cast<std::size_t>(v)].alias; }
std::string_view text_form(RespondTo v) { return value_name(v); }

std::optional<SubscribeMode> parse_subscribe_mode(std::string_view t) {
  // Each parse is an exact match_enum lookup cast to the enum, so the permission parse accepts
  // both accept-edits and acceptEdits.
  auto i = match_enum(kSubscribeValues, t);
  return i ? std::optional(static_cast<SubscribeMode>(*i)) : std::nullopt;
}
std::optional<DedupMode> parse_dedup_mode(std::string_view t) {
  auto i = match_enum(kDedupValues, t);
  return i ? std::optional(static_cast<DedupMode>(*i)) : std::nullopt;
}
std::optional<MultipleEventHandling> parse_multiple_event_handling(std::string_view t) {
  auto i = match_enum(kMehValues, t);
  return i ? std::optional(static_cast<MultipleEventHandling>(*i)) : std::nullopt;
}
std::optional<PermissionMode> parse_permission_mode(std::string_view t) {
  auto i = match_enum(kPermissionValues, t);
  return i ? std::optional(static_cast<PermissionMode>(*i)) : std::nullopt;
}
std::optional<RespondTo> parse_respond_to(std::string_view t) {
  auto i = match_enum(kRespondToValues, t);
  return i ? std::optional(static_cast<RespondTo>(*i)) : std::nullopt;
}

// ------------------------------------------------------------ parse

std::variant<CliArgs, CliExit> parse_cli_args(std::span<const std::string> args,
                                              const platform::Environment& env) {
  // Usage shows the last path component of args[0], falling back to kCommandName when args[0] is
  // missing or empty or ends in a slash.
  std::string program(kCommandName);
  if (!args.empty() && !args[0].empty()) {
    const auto slash = args[0].find_last_of('/');
    program = slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
    if (program.empty()) program = std::string(kCommandName);
  }
  // Usage errors print nothing to stdout, and the process exits with status 2.
  auto usage_error = [&](const std::string& message) {
    return CliExit{2, {}, render_error(program, message)};
  };

  // Environment values, read once while the table is built.
  std::array<std::optional<std::string>, kSpecs.size()> env_values;
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    // An environment variable set to the empty string counts as unset.
    auto v = env.get(env_name(kSpecs[i]));
    if (v && !v->empty()) env_values[i] = std::move(*v);
  }
  // Wipes each environment copy on every return path, since one of them may hold the private key.
  struct EnvGuard {
    std::array<std::optional<std::string>, kSpecs.size()>& values;
    ~EnvGuard() {
      for (auto& v : values)
        if (v) wipe(*v);
    }
  } env_guard{env_values};

  // Scan the command line: help, occurrences, attached values, stray words.
  std::array<std::size_t, kSpecs.size()> occurrences{};
  // -h selects short help and --help long help; --help wins when both appear.
  bool help = false, long_help = false;
  {
    bool after_double_dash = false;
    // This scan runs before CLI11 to count command-line occurrences, which decide whether an
    // environment value is added, and to refuse input outside the rules. An error anywhere in the
    // line is returned before help is shown.
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& tok = args[i];
      // Anything after "--" is a positional argument, and the command takes none.
      if (after_double_dash) return usage_error("unexpected argument after '--': this command takes no positional arguments");
      if (tok == "--") {
        after_double_dash = true;
        continue;
      }
      if (tok == "-h") {
        help = true;
        continue;
      }
      if (tok == "--help") {
        help = long_help = true;
        continue;
      }
      if (tok.starts_with("--")) {
        const auto eq = tok.find('=');
        const std::string name = tok.substr(0, eq);
        const Spec* spec = find_spec(name);
        // Only the part before '=' is quoted, so a value given to a mistyped option is never
        // echoed.
        if (spec == nullptr) return usage_error(fmt::format("unexpected argument '{}' found", name));
        const std::size_t idx = spec_index(spec);
        // A second occurrence of a single-valued option fails. List options may repeat, e.g.
        // --kinds 1 --kinds 7.
        if (++occurrences[idx] > 1 && !is_list(spec->kind))
          return usage_error(
              fmt::format("the argument '{}' cannot be used multiple times", display_name(*spec)));
        if (spec->kind == Kind::Flag) {
          if (eq != std::string::npos)
            return usage_error(fmt::format("unexpected value for '{}': the flag takes no value",
                                           display_name(*spec)));
          continue;
        }
        // The value is inside this token, so no next word is taken.
        if (eq != std::string::npos) continue;  // value attached
        if (i + 1 >= args.size())
          return usage_error(fmt::format("a value is required for '{}' but none was supplied",
                                         display_name(*spec)));
        // A separate value word that starts with '-' is refused even when it looks like a number,
        // so "--kinds -1" fails here while "--kinds=-1" reaches the validator.
        if (args[i + 1].starts_with("-"))
          return usage_error(fmt::format(
              "a value is required for '{}' but none was supplied; a value that begins with '-' "
              "must be attached with '=' ({}=<value>)",
              display_name(*spec), long_name(*spec)));
        // Skips the value word so the next pass of the loop does not take it for an option.
        ++i;  // the value word
        continue;
      }
      // A single-dash token other than -h is unknown; only its part before '=' is quoted.
      if (tok.starts_with("-")) return usage_error(fmt::format("unexpected argument '{}' found", tok.substr(0, tok.find('='))));
      return usage_error("unexpected argument: this command takes no positional arguments");
    }
  }
  // Help goes to stdout with status 0, and no option value is checked first.
  if (help) return CliExit{0, render_help(program, long_help), {}};

  // The arguments CLI11 sees: the command line, then every environment value
  // of an option the command line does not give.
  std::vector<std::string> argv_items(args.begin() + (args.empty() ? 0 : 1), args.end());
  // An environment value is added only for rows the command line never gave, so the command line
  // wins. It enters as --name=value and therefore counts for conflicts and the required key.
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    if (occurrences[i] > 0 || !env_values[i]) continue;
    const Spec& s = kSpecs[i];
    if (s.kind == Kind::Flag) {
      // Flags from the environment accept only these two words. "false" is read back in flag() and
      // turns the flag off, e.g. TESSARY_PRUV_ACP_MEMORY=false.
      if (*env_values[i] != "true" && *env_values[i] != "false")
        return usage_error(fmt::format("invalid value '{}' for '{}' from {}\n  [possible values: true, false]",
                                       *env_values[i], display_name(s), env_name(s)));
      argv_items.push_back(long_name(s) + "=" + *env_values[i]);
    } else {
      argv_items.push_back(long_name(s) + "=" + *env_values[i]);
    }
  }
  // argv_items may hold the key from either source, so it is wiped on every return.
  struct ArgvGuard {
    std::vector<std::string>& items;
    ~ArgvGuard() {
      for (auto& s : items) wipe(s);
    }
  } argv_guard{argv_items};

  CLI::App app{std::string(kAboutText), program};
  // Drops CLI11's own help flag, because the scan has already handled -h and --help.
  app.set_help_flag();
  std::array<CLI::Option*, kSpecs.size()> options{};
  std::array<std::string, kSpecs.size()> single{};
  std::array<std::vector<std::string>, kSpecs.size()> lists{};
  // Each row gets one CLI11 option in table order, storing into the single or lists slot at the
  // same index.
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    const Spec& s = kSpecs[i];
    CLI::Option* opt = nullptr;
    if (s.kind == Kind::Flag) {
      opt = app.add_flag(long_name(s));
    } else if (is_list(s.kind)) {
      // One value per occurrence, and TakeAll keeps every occurrence; the comma split happens
      // later in text_list, not in CLI11.
      opt = app.add_option(long_name(s), lists[i])
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      opt = app.add_option(long_name(s), single[i]);
    }
    opt->check(validator_for(s));
    if (s.required) opt->required();
    options[i] = opt;
  }
  // A row whose conflicts_with names another field excludes that option, e.g. --base-prompt-file
  // against --no-base-prompt.
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    if (kSpecs[i].conflicts_with.empty()) continue;
    for (std::size_t j = 0; j < kSpecs.size(); ++j)
      if (kSpecs[j].field == kSpecs[i].conflicts_with) options[i]->excludes(options[j]);
  }

  // CLI11's vector overload of parse takes the arguments in reverse order and consumes them from
  // the back, which is why the list is reversed; the reversed copy is wiped too.
  std::vector<std::string> reversed(argv_items.rbegin(), argv_items.rend());
  struct ReversedGuard {
    std::vector<std::string>& items;
    ~ReversedGuard() {
      for (auto& s : items) wipe(s);
    }
  } reversed_guard{reversed};
  // CLI11 keeps its own copies of the values; wipe the private key's.
  struct KeyResultsGuard {
    CLI::Option* opt;
    ~KeyResultsGuard() {
      if (opt == nullptr) return;
      // results() is const, and the cast lets the key strings that CLI11 stored be overwritten
      // when parsing ends.
      for (auto& s : const_cast<CLI::results_t&>(opt->results())) wipe(s);
    }
  } key_guard{options[1]};
  struct SingleGuard {
    std::string& key;
    // single[1] is the private key's storage slot, filled by the parse.
    ~SingleGuard() { wipe(key); }
  } single_guard{single[1]};

  try {
    // Validator failures, conflicts and the missing key surface as CLI11 exceptions, and each
    // becomes a usage error below.
    app.parse(reversed);
  } catch (const CLI::ExcludesError&) {
    // Names the first row, in table order, that is set together with its partner, e.g.
    // --system-prompt with --system-prompt-file, whether each came from the command line or the
    // environment.
    for (std::size_t i = 0; i < kSpecs.size(); ++i) {
      if (kSpecs[i].conflicts_with.empty() || options[i]->count() == 0) continue;
      for (std::size_t j = 0; j < kSpecs.size(); ++j)
        if (kSpecs[j].field == kSpecs[i].conflicts_with && options[j]->count() > 0)
          return usage_error(fmt::format("the argument '{}' cannot be used with '{}'",
                                         display_name(kSpecs[i]), display_name(kSpecs[j])));
    }
    return usage_error("conflicting arguments");
  } catch (const CLI::RequiredError&) {
    return usage_error("the following required arguments were not provided:\n  --private-key <PRIVATE_KEY>");
  } catch (const CLI::ParseError& e) {
    // Other CLI11 errors, including this file's validator messages, lose CLI11's option prefix
    // before they are shown.
    return usage_error(clean_cli11_message(e));
  }

  // Read the result into CliArgs, in table order.
  auto given = [&](std::size_t i) { return options[i]->count() > 0; };
  // An option that was not given reads its default text. The seconds, u32 and enum_index readers
  // dereference parse results because validated values and the table's defaults all parse.
  auto text = [&](std::size_t i) {
    return given(i) ? single[i] : std::string(kSpecs[i].default_text);
  };
  auto opt_text = [&](std::size_t i) -> std::optional<std::string> {
    if (!given(i)) return std::nullopt;
    return single[i];
  };
  auto seconds = [&](std::size_t i) -> std::uint64_t {
    return *parse_decimal<std::uint64_t>(text(i));
  };
  auto opt_seconds = [&](std::size_t i) -> std::optional<std::uint64_t> {
    if (!given(i)) return std::nullopt;
    return parse_decimal<std::uint64_t>(single[i]);
  };
  auto u32 = [&](std::size_t i) -> std::uint32_t { return *parse_decimal<std::uint32_t>(text(i)); };
  // Flattens every occurrence's comma pieces: --channels a,b --channels c gives a, b, c.
  auto text_list = [&](std::size_t i) -> std::optional<std::vector<std::string>> {
    if (!given(i)) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& occurrence : lists[i])
      for (auto& piece : split_commas(occurrence)) out.push_back(std::move(piece));
    return out;
  };
  // An absent flag takes its default. A given flag is on unless its last stored result is "false",
  // which only an environment value can supply, since the scan refuses '=' on command-line flags.
  auto flag = [&](std::size_t i) -> bool {
    if (!given(i)) return kSpecs[i].default_text == "true";
    const auto& results = options[i]->results();
    return results.empty() || results.back() != "false";
  };
  auto enum_index = [&](std::size_t i) -> std::size_t {
    return *match_enum(kSpecs[i].enumeration->values, text(i));
  };

  CliArgs a;
  // Reads in kSpecs order; each i++ must land on the row at that position.
  std::size_t i = 0;
  a.relay_url = text(i++);
  a.private_key = text(i++);
  a.agent_owner = opt_text(i++);
  a.agent_command = text(i++);
  // Absent agent_args become one empty piece, the same as an empty value; normalize_agent_args
  // later drops blank pieces.
  a.agent_args = text_list(i).value_or(std::vector<std::string>{""});
  ++i;
  a.mcp_command = text(i++);
  a.idle_timeout = opt_seconds(i++);
  a.max_turn_duration = seconds(i++);
  a.turn_timeout = opt_seconds(i++);
  a.system_prompt = opt_text(i++);
  a.system_prompt_file = opt_text(i++);
  a.agents = u32(i++);
  a.heartbeat_interval = seconds(i++);
  a.turn_liveness_secs = seconds(i++);
  a.heartbeat_prompt = opt_text(i++);
  a.heartbeat_prompt_file = opt_text(i++);
  a.initial_message = opt_text(i++);
  a.subscribe = static_cast<SubscribeMode>(enum_index(i++));
  if (auto pieces = text_list(i++)) {
    std::vector<std::uint32_t> kinds;
    // The NumList validator already accepted each piece, so every dereference here has a value.
    for (const auto& p : *pieces) kinds.push_back(*parse_decimal<std::uint32_t>(p));
    a.kinds = std::move(kinds);
  }
  a.channels = text_list(i++);
  a.no_mention_filter = flag(i++);
  a.config = text(i++);
  a.dedup = static_cast<DedupMode>(enum_index(i++));
  a.multiple_event_handling = static_cast<MultipleEventHandling>(enum_index(i++));
  a.no_ignore_self = flag(i++);
  a.context_message_limit = u32(i++);
  a.max_turns_per_session = u32(i++);
  a.no_presence = flag(i++);
  a.no_typing = flag(i++);
  // Both memory flags are read as given; Config::from_args combines them as memory && !no_memory.
  a.memory = flag(i++);
  a.no_memory = flag(i++);
  a.no_base_prompt = flag(i++);
  a.base_prompt_file = opt_text(i++);
  a.model = opt_text(i++);
  a.permission_mode = static_cast<PermissionMode>(enum_index(i++));
  a.respond_to = static_cast<RespondTo>(enum_index(i++));
  a.respond_to_allowlist = text_list(i++);
  a.allowed_respond_to = text_list(i++);
  a.team_instructions = opt_text(i++);
  a.relay_observer = flag(i++);
  a.lazy_pool = flag(i++);
  return a;
}

}  // namespace tessary_pruv_acp::config
