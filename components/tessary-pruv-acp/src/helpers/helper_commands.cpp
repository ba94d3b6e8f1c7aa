/*
 * Implements the three one-shot helper commands, models, auth-methods and authenticate, each of
 * which spawns an agent, queries it over ACP and prints a report. run_helper_command strips the
 * command word, picks a parser by that word and hands the parsed arguments to parse_then_run.
 * parse_then_run drives the matching run_* coroutine to completion on its own io_context and
 * prints the resulting HelperExit. Each run_* spawns the agent, awaits its answers under the
 * limits in HelperLimits and shuts the agent down on each path past a successful spawn. The report
 * builders turn the agent's JSON into plain text or pretty JSON.
 */
#include "tessary_pruv_acp/helpers/helper_commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "platform/async/timeout.hpp"
#include "platform/environment.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_acp/acp/client.hpp"
#include "tessary_pruv_acp/acp/requests.hpp"
#include "tessary_pruv_acp/config/config.hpp"

namespace tessary_pruv_acp::helpers {

namespace asio = boost::asio;
using platform::async::Task;
using platform::async::TimeSource;

namespace {

// Yields a pointer into object only when object is a JSON object holding key as a string; a number
// or null under key counts as absent, so callers fall back instead of throwing on a type mismatch.
const json* text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// Copies the string member out, or returns fallback; e.g. {"name": 3} with fallback "?" gives "?".
std::string text_or(const json& object, const char* key, std::string fallback) {
  const json* v = text_member(object, key);
  return v ? v->get<std::string>() : std::move(fallback);
}

// The agent's self-description: serverInfo first, else agentInfo.
std::pair<std::string, std::string> agent_description(const json& init) {
  const json* info = nullptr;
  if (init.is_object()) {
    // A serverInfo that exists but is not an object is skipped in favour of agentInfo.
    if (auto it = init.find("serverInfo"); it != init.end() && it->is_object())
      info = &*it;
    else if (auto it2 = init.find("agentInfo"); it2 != init.end() && it2->is_object())
      info = &*it2;
  }
  // With neither info object present both fields read "unknown"; if only one field is missing or
  // not a string, only that one falls back.
  if (info == nullptr) return {"unknown", "unknown"};
  return {text_or(*info, "name", "unknown"), text_or(*info, "version", "unknown")};
}

// Returns a copy of the member whatever its type, or JSON null when object is not an object or
// lacks key.
json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() ? *it : json(nullptr);
}

// A helper failure exits with status 1, writes nothing to stdout and puts the message, plus a
// trailing newline, on stderr.
HelperExit failure(std::string line) { return HelperExit{1, {}, std::move(line) + "\n"}; }

acp::AcpResult<acp::AcpClient> spawn_agent(const platform::async::Executor& ex, const AuthAgentArgs& args,
                                           TimeSource& clock) {
  // The agent arguments are normalized against the command before spawning; the client limits are
  // the AcpLimits defaults.
  auto normalized = config::normalize_agent_args(args.agent_command, args.agent_args);
  return acp::AcpClient::spawn(ex, args.agent_command, normalized, {}, acp::AcpLimits{}, clock);
}

// `initialize` (and the session for `models`) under one limit.
struct Queried {
  json init;
  json session;
};

// Runs initialize and then opens a session, so no session is attempted after a failed handshake;
// the first error is returned and the later step skipped. Only the raw session answer is kept.
Task<acp::AcpResult<Queried>> initialize_and_session(acp::AcpClient& client, std::string cwd) {
  auto init = co_await client.initialize();
  if (!init) co_return std::unexpected(init.error());
  auto session = co_await client.session_new_full(std::move(cwd), {}, std::nullopt);
  if (!session) co_return std::unexpected(session.error());
  co_return Queried{std::move(*init), std::move(session->raw)};
}

std::string limit_text(platform::async::Clock::duration d) {
  // format_duration takes nanoseconds, so the clock's duration is cast first.
  return acp::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

// Returns a copy of each authMethods array element; a non-object answer, or an authMethods that is
// missing or not an array, gives an empty list, which callers read as no advertised methods.
std::vector<json> extract_auth_methods(const json& initialize_result) {
  if (!initialize_result.is_object()) return {};
  auto it = initialize_result.find("authMethods");
  if (it == initialize_result.end() || !it->is_array()) return {};
  return std::vector<json>(it->begin(), it->end());
}

// Builds {agent:{name,version}, stable:{configOptions}, unstable}; unstable is JSON null when the
// session has no model state, otherwise it carries availableModels and currentModelId, each null
// when absent from that state.
json models_report_json(const json& init, const json& session) {
  auto [name, version] = agent_description(init);
  json report = json::object();
  report["agent"] = {{"name", name}, {"version", version}};
  report["stable"] = {{"configOptions", acp::extract_model_config_options(session)}};
  auto state = acp::extract_model_state(session);
  if (!state) {
    report["unstable"] = nullptr;
  } else {
    report["unstable"] = {{"availableModels", member_or_null(*state, "availableModels")},
                          {"currentModelId", member_or_null(*state, "currentModelId")}};
  }
  return report;
}

std::string models_report_text(const json& init, const json& session) {
  auto [name, version] = agent_description(init);
  std::string out = fmt::format("Agent: {} v{}\n\n", name, version);
  const auto options = acp::extract_model_config_options(session);
  const auto state = acp::extract_model_state(session);
  // One line per config option, its displayName falling back to configId, then one indented line
  // per entry of its options array; an option without such an array prints only its own line, e.g.
  // "  Model (configId: model)".
  if (!options.empty()) {
    out += "Models (stable configOptions):\n";
    for (const auto& option : options) {
      const std::string id = text_or(option, "configId", "?");
      out += fmt::format("  {} (configId: {})\n", text_or(option, "displayName", id), id);
      auto choices = option.find("options");
      if (choices == option.end() || !choices->is_array()) continue;
      for (const auto& choice : *choices) {
        const std::string value = text_or(choice, "value", "?");
        out += fmt::format("    - {} (value: {})\n", text_or(choice, "displayName", value), value);
      }
    }
  }
  if (state) {
    out += "Models (unstable SessionModelState):\n";
    out += fmt::format("  Current: {}\n", text_or(*state, "currentModelId", "(none)"));
    const json available = member_or_null(*state, "availableModels");
    // If availableModels is missing or not an array, only the Current line is written for the
    // unstable state.
    if (available.is_array()) {
      out += "  Available:\n";
      for (const auto& model : available) {
        const std::string id = text_or(model, "modelId", "?");
        const std::string model_name = text_or(model, "name", id);
        const std::string description = text_or(model, "description", "");
        // The dash and description appear only for a non-empty string description; a missing one
        // reads as empty.
        if (description.empty())
          out += fmt::format("    - {} (id: {})\n", model_name, id);
        else
          out += fmt::format("    - {} (id: {}) — {}\n", model_name, id, description);
      }
    }
  }
  // The fallback sentence appears only when both sources are empty; either one alone suppresses
  // it.
  if (options.empty() && !state) out += "No model information available from this agent.\n";
  return out;
}

std::string auth_methods_report_text(const std::vector<json>& methods) {
  // One tab-separated line per method, id then name, the name defaulting to the id; a method with
  // neither prints "unknown\tunknown".
  if (methods.empty()) return "No auth methods advertised.\n";
  std::string out;
  for (const auto& method : methods) {
    const std::string id = text_or(method, "id", "unknown");
    out += fmt::format("{}\t{}\n", id, text_or(method, "name", id));
  }
  return out;
}

Task<HelperExit> run_models(ModelsArgs args, std::string cwd, HelperLimits limits, TimeSource& clock) {
  const auto ex = co_await asio::this_coro::executor;
  auto client = spawn_agent(ex, args, clock);
  if (!client) co_return failure(fmt::format("error: failed to spawn agent: {}", client.error().message()));
  // One limit covers initialize and session creation together. The result has two layers: an empty
  // outer value means the limit expired, while an inner error means the agent answered with a
  // failure.
  auto queried = co_await platform::async::timeout(clock, limits.init, initialize_and_session(*client, std::move(cwd)));
  if (!queried) {
    co_await client->shutdown();
    co_return failure(fmt::format("error: agent timed out ({})", limit_text(limits.init)));
  }
  if (!*queried) {
    co_await client->shutdown();
    co_return failure(fmt::format("error: agent communication failed: {}", queried->error().message()));
  }
  HelperExit done;
  const auto& [init, session] = **queried;
  // args.json selects pretty-printed JSON with a trailing newline; otherwise the plain-text report
  // is used.
  done.out = args.json ? platform::dump_pretty(models_report_json(init, session)) + "\n"
                       : models_report_text(init, session);
  co_await client->shutdown();
  co_return done;
}

// The agent's initialize answer within the limit; on a time-out or a failed
// answer the agent is shut down and the failure is the helper's answer.
Task<std::expected<json, HelperExit>> initialize_within(acp::AcpClient& client, const HelperLimits& limits,
                                                        TimeSource& clock, std::string_view timeout_text) {
  // Only initialize counts against limits.init here; on success the JSON is moved out to the
  // caller.
  auto init = co_await platform::async::timeout(clock, limits.init, client.initialize());
  if (init && *init) co_return std::move(**init);
  co_await client.shutdown();
  // The caller supplies the time-out prefix, e.g. "error: agent timed out" for auth-methods, and
  // the limit is appended in parentheses.
  if (!init) co_return std::unexpected(failure(fmt::format("{} ({})", timeout_text, limit_text(limits.init))));
  co_return std::unexpected(failure(fmt::format("error: agent initialize failed: {}", init->error().message())));
}

Task<HelperExit> run_auth_methods(AuthMethodsArgs args, HelperLimits limits, TimeSource& clock) {
  const auto ex = co_await asio::this_coro::executor;
  auto client = spawn_agent(ex, args, clock);
  if (!client) co_return failure(fmt::format("error: failed to spawn agent: {}", client.error().message()));
  auto init = co_await initialize_within(*client, limits, clock, "error: agent timed out");
  if (!init) co_return std::move(init.error());
  // The methods are copied out of init before shutdown, so building the report no longer needs the
  // agent.
  auto methods = extract_auth_methods(*init);
  co_await client->shutdown();
  HelperExit done;
  done.out = args.json ? platform::dump_pretty(json{{"methods", methods}}) + "\n" : auth_methods_report_text(methods);
  co_return done;
}

Task<HelperExit> run_authenticate(AuthenticateArgs args, HelperLimits limits, TimeSource& clock) {
  const auto ex = co_await asio::this_coro::executor;
  auto client = spawn_agent(ex, args, clock);
  if (!client) co_return failure(fmt::format("error: failed to spawn agent: {}", client.error().message()));
  auto init = co_await initialize_within(*client, limits, clock, "error: agent initialize timed out");
  if (!init) co_return std::move(init.error());
  // The requested id must match an advertised method's string id exactly before any authenticate
  // request is sent; methods whose id is missing or not a string never match, and an empty method
  // list rejects every id.
  bool advertised = false;
  for (const auto& method : extract_auth_methods(*init)) {
    const json* id = text_member(method, "id");
    if (id && id->get_ref<const std::string&>() == args.method_id) advertised = true;
  }
  if (!advertised) {
    co_await client->shutdown();
    co_return failure(fmt::format("error: auth method '{}' is not advertised by this adapter", args.method_id));
  }
  // Login has its own limit, limits.login, separate from the initialize limit; the same two-layer
  // result as in run_models tells expiry apart from a failed answer.
  auto login = co_await platform::async::timeout(clock, limits.login, client->authenticate(args.method_id));
  if (!login) {
    co_await client->shutdown();
    co_return failure(fmt::format("error: authenticate timed out ({})", limit_text(limits.login)));
  }
  if (!*login) {
    co_await client->shutdown();
    co_return failure(fmt::format("error: authenticate failed: {}", login->error().message()));
  }
  co_await client->shutdown();
  // Success prints nothing and returns a default HelperExit.
  co_return HelperExit{};
}

std::string helper_working_directory() {
  // getcwd fails with ERANGE when the path does not fit, and the buffer then doubles from 4096
  // bytes: 4096, 8192, …, 1 MiB, 2 MiB. A further ERANGE at 2 MiB, or any other error, falls back
  // to "/".
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "/";
    buffer.resize(buffer.size() * 2);
  }
  // Trims the buffer at the path's terminating NUL so the tail of zero bytes is not returned.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  if (platform::is_valid_utf8(buffer)) return buffer;
  // A path that is not valid UTF-8 is rebuilt: sequences that decode are copied as they are, and
  // each byte where decoding yields length zero becomes U+FFFD (bytes EF BF BD).
  std::string out;
  for (std::size_t i = 0; i < buffer.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = platform::decode_utf8_at(buffer, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(buffer, i, n);
      i += n;
    }
  }
  return out;
}

namespace {

// Writes out to stdout and err to stderr, flushing both before the status is returned.
int print(const HelperExit& done) {
  if (!done.out.empty()) std::fwrite(done.out.data(), 1, done.out.size(), stdout);
  if (!done.err.empty()) std::fwrite(done.err.data(), 1, done.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return done.status;
}

template <class Args, class Make>
int parse_then_run(std::variant<Args, HelperExit> parsed, Make make) {
  // The parser returns either parsed arguments or a ready HelperExit; the latter is printed
  // without spawning anything.
  if (auto* exit = std::get_if<HelperExit>(&parsed)) return print(*exit);
  asio::io_context io;
  // Preset to a failure so that, if the coroutine never completes, the helper still exits with
  // status 1.
  HelperExit done = failure("error: helper command did not finish");
  // The completion handler stores the result, or turns an exception derived from std::exception
  // into an "error: ..." failure.
  asio::co_spawn(io, make(std::move(std::get<Args>(parsed))), [&](std::exception_ptr e, HelperExit result) {
    if (!e) {
      done = std::move(result);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& what) {
      done = failure(fmt::format("error: {}", what.what()));
    }
  });
  // Blocks until the coroutine and the work it started on io have finished.
  io.run();
  return print(done);
}

}  // namespace

int run_helper_command(std::span<const std::string> args, std::string_view word) {
  // Helpers write their report and nothing else: the agent client's own log
  // lines stay off.
  spdlog::set_level(spdlog::level::off);
  // The helper's parser sees every argument but the command word.
  std::vector<std::string> rest;
  // args[0] is kept and args[1], the command word, dropped: for {"prog","models","a"} the parser
  // sees {"prog","a"}.
  rest.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i != 1) rest.push_back(args[i]);
  auto& env = platform::process_environment();
  // The models helper opens its session in the process's working directory, read once the
  // arguments have been parsed.
  if (word == "models")
    return parse_then_run(parse_models_args(rest, env),
                          [](ModelsArgs a) { return run_models(std::move(a), helper_working_directory()); });
  if (word == "auth-methods")
    return parse_then_run(parse_auth_methods_args(rest, env),
                          [](AuthMethodsArgs a) { return run_auth_methods(std::move(a)); });
  // Any word other than models and auth-methods is handled as authenticate.
  return parse_then_run(parse_authenticate_args(rest, env),
                        [](AuthenticateArgs a) { return run_authenticate(std::move(a)); });
}

}  // namespace tessary_pruv_acp::helpers
