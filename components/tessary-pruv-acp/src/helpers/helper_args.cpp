// The helper commands' small option parser. Four options do not need a
// parsing library; the forms accepted are `--name value`, `--name=value`, the
// switch `--json`, and `-h`/`--help`. Errors name the option and show the
// command's usage line, with status 2.
#include <fmt/format.h>

#include <optional>

#include "platform/environment.hpp"
#include "tessary_pruv_acp/helpers/helper_commands.hpp"

namespace tessary_pruv_acp::helpers {

namespace {

// Used only as the models command's --help text; -h and the other two commands show the short
// about line instead.
constexpr std::string_view kModelsLongAbout =
    "CLI args for `tessary-pruv-acp models` — query available models from an agent.\n\n"
    "This is a standalone `Parser` (not a subcommand variant) because the `models` path must bypass "
    "`Config::from_cli()` entirely — no relay, no private key, no harness setup.";

// Selects each command's third option: the --json switch or the required --method-id.
enum class Extra { Json, MethodId };

struct Command {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;  // empty: the about text
  Extra extra;
};

constexpr Command kModels{"tessary-pruv-acp models", "Query available models from the configured agent",
                          kModelsLongAbout, Extra::Json};
constexpr Command kAuthMethods{"tessary-pruv-acp auth-methods",
                               "Query adapter-advertised ACP authentication methods", "", Extra::Json};
constexpr Command kAuthenticate{"tessary-pruv-acp authenticate",
                                "Start an adapter-owned ACP authentication flow", "", Extra::MethodId};

std::string usage_line(const Command& c) {
  return c.extra == Extra::MethodId ? fmt::format("Usage: {} [OPTIONS] --method-id <METHOD_ID>", c.name)
                                    : fmt::format("Usage: {} [OPTIONS]", c.name);
}

// Exit status 2, with the message in the third field and the second left empty; help instead puts
// its text in the second field with status 0.
HelperExit usage_error(const Command& c, const std::string& message) {
  return HelperExit{2, {},
                    fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(c))};
}

// --help picks the long text when the command has one, and -h always picks the short about.
// env_note shows each variable's current value, or nothing after '=' when the variable is unset.
HelperExit help(const Command& c, bool long_form, const platform::Environment& env) {
  auto env_note = [&](std::string_view var) {
    auto v = env.get(var);
    return fmt::format("[env: {}={}]", var, v.value_or(""));
  };
  std::string out(long_form && !c.long_about.empty() ? c.long_about : c.about);
  out += fmt::format("\n\n{}\n\nOptions:\n", usage_line(c));
  out += fmt::format("      --agent-command <AGENT_COMMAND>  Agent binary to spawn {} [default: tessary-pruv-agent]\n",
                     env_note("TESSARY_PRUV_ACP_AGENT_COMMAND"));
  out += fmt::format("      --agent-args <AGENT_ARGS>        Arguments passed to the agent binary {} [default: ]\n",
                     env_note("TESSARY_PRUV_ACP_AGENT_ARGS"));
  if (c.extra == Extra::Json)
    out += "      --json                           Output structured JSON instead of human-readable text\n";
  else
    out += "      --method-id <METHOD_ID>          Adapter-advertised auth method id to invoke\n";
  out += "  -h, --help                           Print help\n";
  return HelperExit{0, std::move(out), {}};
}

// Splits on every comma and keeps empty pieces: "a,,b" gives "a", "", "b", and an empty value
// gives one empty string.
void append_split(std::vector<std::string>& out, std::string_view value) {
  for (;;) {
    auto comma = value.find(',');
    out.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

struct Parsed {
  AuthAgentArgs agent;
  bool json = false;
  std::string method_id;
};

// Scanning starts at index 1, so args[0] is taken as the command name. Tokens are handled in
// order, so a help flag wins only over errors in the tokens after it.
std::variant<Parsed, HelperExit> parse(const Command& c, std::span<const std::string> args,
                                       const platform::Environment& env) {
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> agent_args;
  std::optional<std::string> method_id;
  bool json = false;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& tok = args[i];
    if (tok == "-h" || tok == "--help") return help(c, tok == "--help", env);
    std::string_view name = tok;
    std::optional<std::string> inline_value;
    // Only tokens starting with "--" split, at the first '=': "--agent-command=x=y" yields the
    // name "--agent-command" and the value "x=y".
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Without an inline value this consumes the next token whatever it looks like, so
    // "--agent-command --json" sets the command to "--json".
    auto value = [&](std::string_view shown) -> std::variant<std::string, HelperExit> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size())
        return usage_error(c, fmt::format("a value is required for '{}' but none was supplied", shown));
      return args[++i];
    };
    auto once = [&](bool seen, std::string_view shown) -> std::optional<HelperExit> {
      if (!seen) return std::nullopt;
      return usage_error(c, fmt::format("the argument '{}' cannot be used multiple times", shown));
    };
    if (name == "--agent-command") {
      constexpr std::string_view shown = "--agent-command <AGENT_COMMAND>";
      if (auto e = once(command.has_value(), shown)) return *e;
      auto v = value(shown);
      if (auto* e = std::get_if<HelperExit>(&v)) return *e;
      command = std::get<std::string>(v);
    } else if (name == "--agent-args") {
      auto v = value("--agent-args <AGENT_ARGS>");
      if (auto* e = std::get_if<HelperExit>(&v)) return *e;
      if (!agent_args) agent_args.emplace();
      append_split(*agent_args, std::get<std::string>(v));
    } else if (c.extra == Extra::Json && name == "--json" && !inline_value) {
      if (auto e = once(json, "--json")) return *e;
      json = true;
    } else if (c.extra == Extra::MethodId && name == "--method-id") {
      constexpr std::string_view shown = "--method-id <METHOD_ID>";
      if (auto e = once(method_id.has_value(), shown)) return *e;
      auto v = value(shown);
      if (auto* e = std::get_if<HelperExit>(&v)) return *e;
      method_id = std::get<std::string>(v);
    } else {
      return usage_error(c, fmt::format("unexpected argument '{}' found", tok));
    }
  }
  // Checked after the loop, so a missing --method-id is reported only when every token has parsed.
  if (c.extra == Extra::MethodId && !method_id)
    return usage_error(c, "the following required arguments were not provided:\n  --method-id <METHOD_ID>");

  Parsed p;
  // A command-line value beats the environment variable; with neither, agent_command keeps
  // whatever value AuthAgentArgs starts with.
  if (command)
    p.agent.agent_command = *command;
  else if (auto v = env.get("TESSARY_PRUV_ACP_AGENT_COMMAND"))
    p.agent.agent_command = *v;
  if (agent_args) {
    p.agent.agent_args = std::move(*agent_args);
  } else if (auto v = env.get("TESSARY_PRUV_ACP_AGENT_ARGS")) {
    // The environment list replaces the starting list rather than extending it; a variable that is
    // set but empty yields a single empty argument.
    p.agent.agent_args.clear();
    append_split(p.agent.agent_args, *v);
  }
  p.json = json;
  // Empty for the two commands that take no --method-id.
  p.method_id = method_id.value_or("");
  return p;
}

// Moves the shared agent settings into Out's AuthAgentArgs base, then sets json and method_id only
// when Out declares those members, so one template serves all three result types.
template <class Out>
std::variant<Out, HelperExit> finish(std::variant<Parsed, HelperExit> parsed) {
  if (auto* e = std::get_if<HelperExit>(&parsed)) return std::move(*e);
  auto& p = std::get<Parsed>(parsed);
  Out out;
  static_cast<AuthAgentArgs&>(out) = std::move(p.agent);
  if constexpr (requires { out.json; }) out.json = p.json;
  if constexpr (requires { out.method_id; }) out.method_id = std::move(p.method_id);
  return out;
}

}  // namespace

// Each entry point pairs one Command description with parse and finish, and the entry points
// differ only in the Command passed and the result type.
std::variant<ModelsArgs, HelperExit> parse_models_args(std::span<const std::string> args,
                                                       const platform::Environment& env) {
  return finish<ModelsArgs>(parse(kModels, args, env));
}

std::variant<AuthMethodsArgs, HelperExit> parse_auth_methods_args(std::span<const std::string> args,
                                                                  const platform::Environment& env) {
  return finish<AuthMethodsArgs>(parse(kAuthMethods, args, env));
}

std::variant<AuthenticateArgs, HelperExit> parse_authenticate_args(std::span<const std::string> args,
                                                                   const platform::Environment& env) {
  return finish<AuthenticateArgs>(parse(kAuthenticate, args, env));
}

}  // namespace tessary_pruv_acp::helpers
