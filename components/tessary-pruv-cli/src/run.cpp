/*
 * Turns a command line into an exit code. run_from_args parses the arguments and answers help or
 * parse failures itself. Otherwise it calls run, which checks the relay URL, the private key and
 * an optional auth tag, builds one TessaryPruvClient and hands the command to dispatch. dispatch
 * visits the Cmd variant and forwards each alternative to its commands namespace. Pack commands
 * are split off before any credential or relay check. Failures travel back as CliResult errors,
 * are printed once in run_from_args and become the process exit code.
 */
#include "tessary_pruv_cli/run.hpp"

#include <iostream>

#include "nostr/keys.hpp"
#include "platform/url.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/commands/agents.hpp"
#include "tessary_pruv_cli/commands/canvas.hpp"
#include "tessary_pruv_cli/commands/emoji.hpp"
#include "tessary_pruv_cli/commands/issues.hpp"
#include "tessary_pruv_cli/commands/mem.hpp"
#include "tessary_pruv_cli/commands/notes.hpp"
#include "tessary_pruv_cli/commands/patches.hpp"
#include "tessary_pruv_cli/commands/pr.hpp"
#include "tessary_pruv_cli/commands/repos.hpp"
#include "tessary_pruv_cli/commands/social.hpp"
#include "tessary_pruv_cli/commands/users.hpp"
#include "tessary_pruv_cli/commands/workflows.hpp"
#include "tessary_pruv_cli/commands/channels.hpp"
#include "tessary_pruv_cli/commands/dms.hpp"
#include "tessary_pruv_cli/commands/feed.hpp"
#include "tessary_pruv_cli/commands/media.hpp"
#include "tessary_pruv_cli/commands/messages.hpp"
#include "tessary_pruv_cli/commands/moderation.hpp"
#include "tessary_pruv_cli/commands/pack.hpp"
#include "tessary_pruv_cli/commands/reactions.hpp"
#include "tessary_pruv_cli/commands/upload.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

namespace tessary_pruv_cli {
namespace {

// Lets a set of lambdas act as one visitor: each base lambda's operator() is pulled in by the
// using-declaration, so overload resolution picks the arm whose parameter matches the variant
// alternative.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// Pack dispatch takes only the two streams and no client. This lets run call it before any key
// exists, and dispatch reuse it for its own arm.
CliResult<void> run_pack(const PackCmd& cmd, Io io) { return commands::pack::dispatch(cmd, io.out, io.err); }

// The command is taken by value so each arm can move its alternative into the handler. std::visit
// needs an arm for every Cmd alternative or the code does not compile. Only the users, messages,
// channels, feed and moderation handlers receive the output format, and only channels receives the
// environment.
CliResult<void> dispatch(Cmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io,
                         const platform::Environment& env) {
  // The lambdas capture by reference; client, io and env are all parameters that outlive the
  // visit.
  return std::visit(
      overloaded{
          [&](AgentsCmd& c) { return commands::agents::dispatch(std::move(c), client, io); },
          [&](EmojiCmd& c) { return commands::emoji::dispatch(std::move(c), client, io); },
          [&](UsersCmd& c) { return commands::users::dispatch(std::move(c), client, format, io); },
          [&](WorkflowsCmd& c) { return commands::workflows::dispatch(std::move(c), client, io); },
          [&](SocialCmd& c) { return commands::social::dispatch(std::move(c), client, io); },
          [&](NotesCmd& c) { return commands::notes::dispatch(std::move(c), client, io); },
          [&](ReposCmd& c) { return commands::repos::dispatch(std::move(c), client, io); },
          [&](PatchesCmd& c) { return commands::patches::dispatch(std::move(c), client, io); },
          [&](IssuesCmd& c) { return commands::issues::dispatch(std::move(c), client, io); },
          [&](PrCmd& c) { return commands::pr::dispatch(std::move(c), client, io); },
          [&](MemCmd& c) { return commands::mem::dispatch(std::move(c), client, io); },
          [&](MessagesCmd& c) { return commands::messages::dispatch(std::move(c), client, format, io); },
          [&](ChannelsCmd& c) { return commands::channels::dispatch(std::move(c), client, format, io, env); },
          [&](CanvasCmd& c) { return commands::canvas::dispatch(std::move(c), client, io); },
          [&](ReactionsCmd& c) { return commands::reactions::dispatch(std::move(c), client, io); },
          [&](DmsCmd& c) { return commands::dms::dispatch(std::move(c), client, io); },
          [&](FeedCmd& c) { return commands::feed::dispatch(std::move(c), client, format, io); },
          [&](MediaCmd& c) { return commands::media::dispatch(std::move(c), client, io); },
          [&](UploadCmd& c) { return commands::upload::dispatch(std::move(c), client, io); },
          [&](PackCmd& c) { return run_pack(c, io); },  // handled before any key is read
          [&](ModerationCmd& c) {
            return commands::moderation::dispatch(std::move(c), client, format, io);
          },
      },
      cmd);
}

}  // namespace

// Order matters here: the pack diversion comes first so local commands need no relay, key or tag.
// The relay check, key parse and tag checks all come before the client is created, so each failure
// reports its own error kind.
CliResult<void> run(Cli cli, Io io, const platform::Environment& env) {
  // Only the client uses the normalized URL; the problem check below looks at cli.relay as typed.
  std::string base_url = normalize_relay_url(cli.relay);

  // Persona packs are local: no key, no attestation, no relay.
  if (auto* pack = std::get_if<PackCmd>(&cli.cmd)) return run_pack(*pack, io);
  // This comes after the pack check, so a bad relay value never blocks pack commands.
  if (auto problem = platform::relay_base_url_problem(cli.relay)) return fail(CliError::user(std::move(*problem)));

  // A missing key is an auth error, while a key that fails to parse is a key error. The two kinds
  // can carry different exit codes through CliError::exit_code.
  if (!cli.private_key)
    return fail(CliError::auth("TESSARY_PRUV_PRIVATE_KEY is required (use --private-key or set env var)"));
  auto keys = nostr::Keys::parse(*cli.private_key);
  if (!keys) return fail(CliError::key("invalid TESSARY_PRUV_PRIVATE_KEY: " + keys.error().message));

  // Both stay empty when no auth tag is given or it is an empty string, so an empty value counts
  // as absent.
  std::optional<nostr::Tag> tag;
  std::optional<std::string> tag_json;
  if (cli.auth_tag && !cli.auth_tag->empty()) {
    // Parsing runs before verification so a malformed tag is reported separately from one that
    // does not verify.
    auto parsed = tessary_pruv_sdk::nip_oa::parse_auth_tag(*cli.auth_tag);
    if (!parsed)
      return fail(CliError::auth("TESSARY_PRUV_AUTH_TAG is malformed: " + parsed.error().message()));
    // The tag is verified against the public key of the key just parsed, so it must attest this
    // exact signer. The error names that key in hex.
    auto verified = tessary_pruv_sdk::nip_oa::verify_auth_tag(*cli.auth_tag, keys->public_key());
    if (!verified)
      return fail(CliError::auth("TESSARY_PRUV_AUTH_TAG verification failed for pubkey " +
                                 keys->public_key().to_hex() + ": " + verified.error().message()));
    // The client receives both the parsed tag and the original JSON text.
    tag = std::move(*parsed);
    tag_json = *cli.auth_tag;
  }

  // ClientOptions::from_env reads the client options from the same environment the parser saw. A
  // failed create is passed up unchanged.
  auto client = TessaryPruvClient::create(base_url, std::move(*keys), std::move(tag), std::move(tag_json),
                                          ClientOptions::from_env(env));
  if (!client) return fail(client.error());
  return dispatch(std::move(cli.cmd), *client, cli.format, io, env);
}

// The exit code is 0 for help or success, 1 for any parse failure, and otherwise the code carried
// by the run error.
int run_from_args(const std::vector<std::string>& args, Io io, const platform::Environment& env) {
  ParseOutcome outcome = parse_command_line(args, env);
  // Help text goes to the output stream, not the error stream, and counts as success.
  if (auto* help = std::get_if<HelpRequest>(&outcome)) {
    io.out << help->text;
    return 0;
  }
  // Parse failures are printed as user errors but always exit with 1, not with the error's own
  // exit code.
  if (auto* failure = std::get_if<ParseFailure>(&outcome)) {
    print_error(CliError::user(failure->message), io.err);
    return 1;
  }
  // The remaining alternative is taken as Cli; std::get throws std::bad_variant_access if the
  // outcome holds anything else.
  auto result = run(std::get<Cli>(std::move(outcome)), io, env);
  if (!result) {
    print_error(result.error(), io.err);
    return result.error().exit_code();
  }
  return 0;
}

}  // namespace tessary_pruv_cli
