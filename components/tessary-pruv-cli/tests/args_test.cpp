// Reading command lines into the parsed records: defaults, presence rules,
// value checks, help routing and the precedence of flags over environment.
#include <gtest/gtest.h>

#include <map>

#include "cli_runner.hpp"
#include "tessary_pruv_cli/args.hpp"
#include "platform/environment.hpp"
#include "tessary_pruv_cli/run.hpp"
#include "platform/json.hpp"
#include <sstream>

using namespace tessary_pruv_cli;

namespace {

using cli_test::environment_of;

ParseOutcome parse(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
  // "tessary" is prepended as the program name. The environment comes only from the map, so
  // variables of the test process do not leak in.
  args.insert(args.begin(), "tessary");
  return parse_command_line(args, environment_of(std::move(vars)));
}

Cli parsed(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
  // Failures and help requests are recorded as test failures, and a default Cli is returned so
  // that the test keeps running.
  auto outcome = parse(std::move(args), std::move(vars));
  if (auto* f = std::get_if<ParseFailure>(&outcome)) ADD_FAILURE() << f->message;
  if (std::holds_alternative<HelpRequest>(outcome)) ADD_FAILURE() << "unexpected help";
  return std::holds_alternative<Cli>(outcome) ? std::get<Cli>(std::move(outcome)) : Cli{};
}

// True when T is one of the variant's alternatives. The primary template has no definition, so
// using it with a non-variant does not compile.
template <class T, class V>
struct holds_type;
template <class T, class... Ts>
struct holds_type<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// The parsed subcommand record of type Alt, whichever group holds it.
template <class Alt>
Alt alt(const Cli& cli) {
  Alt out{};
  bool found = false;
  std::visit(
      [&](const auto& group) {
        // Groups without a cmd member, or whose cmd cannot hold Alt, are skipped at compile time,
        // so std::get_if is only instantiated where it is valid.
        if constexpr (requires { group.cmd; }) {
          if constexpr (holds_type<Alt, std::decay_t<decltype(group.cmd)>>::value) {
            if (auto* p = std::get_if<Alt>(&group.cmd)) {
              out = *p;
              found = true;
            }
          }
        }
      },
      cli.cmd);
  // A command line that parsed into another subcommand fails here, and a default Alt is returned.
  EXPECT_TRUE(found);
  return out;
}

bool fails(std::vector<std::string> args) {
  return std::holds_alternative<ParseFailure>(parse(std::move(args)));
}

}  // namespace

TEST(Args, RefusedCommandLines) {
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past the largest unsigned value
  // of that width. 65536 and -1 fall outside what --kind accepts.
  const std::vector<std::vector<std::string>> cases = {
      {},                                                   // no group
      {"channels"},                                         // group without subcommand
      {"frobnicate"},                                       // unknown group
      {"reactions", "like"},                                // unknown subcommand
      {"channels", "get"},                                  // missing --channel
      {"channels", "create", "--name", "x", "--visibility", "open"},  // missing --type
      {"channels", "create", "--name", "x", "--type", "Forum", "--visibility", "open"},
      {"channels", "list", "--visibility", "Private"},      // enumerations are case-sensitive
      {"channels", "list", "--limit", "-1"},
      {"channels", "list", "--limit", "4294967296"},
      {"channels", "list", "--limit", "0x10"},              // decimal only
      {"channels", "update", "--channel", "c", "--ttl", "60", "--no-ttl"},
      {"messages", "send", "--content", "hi"},              // missing --channel
      {"messages", "send", "--channel", "c", "--content", "x", "--kind", "65536"},
      {"messages", "send", "--channel", "c", "--content", "x", "--kind", "-1"},
      {"messages", "delete", "--event", "e", "--action-id", "xyz"},
      {"messages", "get", "--channel", "c", "--format", "compact"},  // global option after group
      {"--format", "JSON", "feed", "get"},
      {"feed", "get", "--limit", "4294967296"},
      {"dms", "add-member", "--channel", "c"},
      {"media", "get"},
      {"media", "get", "--input", "x"},
      {"moderation", "ban", "--pubkey", "k", "--expires-in", "-5"},
      {"moderation", "ban", "--pubkey", "k", "--expires-in", "18446744073709551616"},
      {"pack", "validate"},
      {"pack", "validate", "a", "b"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_TRUE(fails(args)) << joined;
    // Every parse failure is one user_error object on standard error, exit 1.
    std::vector<std::string> argv{"tessary"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::istringstream in;
    std::ostringstream out, err;
    // Through the full runner, each refused line exits with code 1 and writes nothing to standard
    // output.
    EXPECT_EQ(run_from_args(argv, Io{in, out, err}, environment_of({})), 1) << joined;
    EXPECT_EQ(out.str(), "") << joined;
    auto report = platform::parse_strict(err.str());
    ASSERT_TRUE(report) << joined;
    EXPECT_EQ((*report)["error"], "user_error") << joined;
    EXPECT_EQ((*report)["retryable"], false) << joined;
    // The first newline is the last character, so the report is exactly one line.
    EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << joined;  // one line
  }
}

TEST(Args, GroupWithoutSubcommandAnswersWithItsHelp) {
  // A group given alone is a failure, and its message is that group's help, including the
  // subcommand list.
  auto outcome = parse({"channels"});
  ASSERT_TRUE(std::holds_alternative<ParseFailure>(outcome));
  const auto& message = std::get<ParseFailure>(outcome).message;
  EXPECT_NE(message.find("Create, configure, and manage channels"), std::string::npos);
  EXPECT_NE(message.find("set-add-policy"), std::string::npos);
}

TEST(Args, ChannelRecordsAndDefaults) {
  // List options stay unset when absent, while search defaults to a limit of 1000 and keeps an
  // explicit 0.
  auto list = alt<ChannelsCmd::List>(parsed({"channels", "list"}));
  EXPECT_FALSE(list.visibility);
  EXPECT_FALSE(list.member);
  EXPECT_FALSE(list.limit);

  auto search = alt<ChannelsCmd::Search>(parsed({"channels", "search", "--query", "q"}));
  EXPECT_EQ(search.limit, 1000u);
  EXPECT_FALSE(search.exact);
  EXPECT_FALSE(search.include_archived);
  EXPECT_EQ(alt<ChannelsCmd::Search>(
                parsed({"channels", "search", "--query", "q", "--limit", "0"}))
                .limit,
            0u);

  // With --template, --type and --visibility may be left out, though without it a missing --type
  // is refused. The --visibility=private form is also read.
  auto from_template =
      alt<ChannelsCmd::Create>(parsed({"channels", "create", "--name", "x", "--template", "T"}));
  EXPECT_FALSE(from_template.channel_type);
  EXPECT_FALSE(from_template.visibility);
  EXPECT_EQ(from_template.template_name, "T");

  auto both = alt<ChannelsCmd::Create>(parsed(
      {"channels", "create", "--name", "x", "--type", "forum", "--visibility=private", "--template", "T"}));
  EXPECT_EQ(both.channel_type, ChannelType::Forum);
  EXPECT_EQ(both.visibility, ChannelVisibility::Private);

  auto ttl = alt<ChannelsCmd::Update>(parsed({"channels", "update", "--channel", "c", "--ttl", "0"}));
  EXPECT_EQ(ttl.ttl, 0);  // accepted here; the command refuses it
  EXPECT_FALSE(ttl.no_ttl);
  // --no-ttl leaves ttl unset, and combining it with --ttl is refused above.
  auto no_ttl = alt<ChannelsCmd::Update>(parsed({"channels", "update", "--channel", "c", "--no-ttl"}));
  EXPECT_FALSE(no_ttl.ttl);
  EXPECT_TRUE(no_ttl.no_ttl);

  auto policy = alt<ChannelsCmd::SetAddPolicy>(parsed({"channels", "set-add-policy", "--policy", "everyone"}));
  EXPECT_EQ(policy.policy, "everyone");
}

TEST(Args, MessageRecords) {
  // "-" is kept literally in content. Repeated --file values accumulate in the order given.
  auto send = alt<MessagesCmd::Send>(parsed(
      {"messages", "send", "--channel", "C", "--content", "-", "--file", "a.png", "--file", "b.pdf"}));
  EXPECT_EQ(send.content, "-");
  EXPECT_EQ(send.files, (std::vector<std::string>{"a.png", "b.pdf"}));
  EXPECT_FALSE(send.broadcast);
  EXPECT_FALSE(send.kind);
  EXPECT_FALSE(send.reply_to);

  auto broadcast = alt<MessagesCmd::Send>(parsed(
      {"messages", "send", "--broadcast", "--channel", "C", "--content", "x", "--kind", "45003"}));
  EXPECT_TRUE(broadcast.broadcast);
  EXPECT_EQ(broadcast.kind, 45003);

  auto del = alt<MessagesCmd::Delete>(parsed(
      {"messages", "delete", "--event", "e", "--action-id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}));
  // The action id is stored in lower case.
  EXPECT_EQ(del.action_id, "0f8fad5b-d9cb-469f-a165-70867728950e");

  // An explicit --before 0 is kept as 0 rather than treated as absent.
  auto get = alt<MessagesCmd::Get>(parsed({"messages", "get", "--channel", "c", "--before", "0"}));
  EXPECT_EQ(get.before, 0u);
  EXPECT_FALSE(get.since);

  auto search = alt<MessagesCmd::Search>(parsed({"messages", "search"}));
  EXPECT_FALSE(search.query);
  EXPECT_FALSE(search.author);
}

TEST(Args, SmallGroupsAndModeration) {
  EXPECT_TRUE(alt<DmsCmd::Open>(parsed({"dms", "open"})).pubkeys.empty());
  EXPECT_EQ(alt<DmsCmd::Open>(parsed({"dms", "open", "--pubkey", "A", "--pubkey", "B"})).pubkeys,
            (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(alt<DmsCmd::List>(parsed({"dms", "list", "--limit", "0"})).limit, 0u);

  auto media = alt<MediaCmd::Get>(parsed({"media", "get", "X", "-o", "out.bin"}));
  EXPECT_EQ(media.input, "X");
  EXPECT_EQ(media.output, "out.bin");
  EXPECT_EQ(alt<MediaCmd::Get>(parsed({"media", "get", "X", "--output", "o"})).output, "o");

  // The feed's --since is signed, so -5 parses here.
  auto feed = alt<FeedCmd::Get>(parsed({"feed", "get", "--since", "-5"}));
  EXPECT_EQ(feed.since, -5);  // signed for the feed

  auto reports = alt<ModerationCmd::Reports>(parsed({"moderation", "reports"}));
  EXPECT_EQ(reports.limit, 50);
  EXPECT_FALSE(reports.status);
  // Audit accepts a negative limit through the --limit= form; reports defaults to 50.
  EXPECT_EQ(alt<ModerationCmd::Audit>(parsed({"moderation", "audit", "--limit=-5"})).limit, -5);

  auto note = alt<NotesCmd::Set>(parsed({"notes", "set", "--name", "x", "--tag", "a", "--tag", "b", "--content", "-"}));
  EXPECT_EQ(note.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(note.title);
  // notes ls defaults its author to "me".
  EXPECT_EQ(alt<NotesCmd::Ls>(parsed({"notes", "ls"})).author, "me");
}

TEST(Args, GlobalOptionsPrecedence) {
  std::map<std::string, std::string> env = {{"TESSARY_PRUV_RELAY_URL", "http://env:1"},
                                            {"TESSARY_PRUV_PRIVATE_KEY", "envkey"}};
  // Without flags, relay and key come from the environment, auth_tag stays unset and the format
  // defaults to Json.
  auto from_env = parsed({"feed", "get"}, env);
  EXPECT_EQ(from_env.relay, "http://env:1");
  EXPECT_EQ(from_env.private_key, "envkey");
  EXPECT_FALSE(from_env.auth_tag);
  EXPECT_EQ(from_env.format, OutputFormat::Json);

  // Flags placed before the group override the environment.
  auto flags = parsed({"--relay", "http://flag:2", "--private-key", "k", "--format", "compact", "feed", "get"}, env);
  EXPECT_EQ(flags.relay, "http://flag:2");
  EXPECT_EQ(flags.private_key, "k");
  EXPECT_EQ(flags.format, OutputFormat::Compact);

  EXPECT_EQ(parsed({"feed", "get"}).relay, "http://localhost:3000");
}

TEST(Args, HelpGoesToStandardOutput) {
  auto long_help = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<HelpRequest>(long_help));
  const auto& text = std::get<HelpRequest>(long_help).text;
  // Only the long --help text carries the exit-code legend. The short -h text omits it.
  EXPECT_NE(text.find("Exit codes: 0=ok  1=bad input  2=relay/network error  3=auth error  4=other  5=write conflict"),
            std::string::npos);
  EXPECT_NE(text.find("Community moderation — reports queue, bans, timeouts, audit trail"), std::string::npos);

  auto short_help = parse({"-h"});
  ASSERT_TRUE(std::holds_alternative<HelpRequest>(short_help));
  EXPECT_EQ(std::get<HelpRequest>(short_help).text.find("Exit codes"), std::string::npos);

  auto list_help = parse({"channels", "list", "--help"});
  ASSERT_TRUE(std::holds_alternative<HelpRequest>(list_help));
  const auto& list_text = std::get<HelpRequest>(list_help).text;
  auto vis = list_text.find("--visibility"), member = list_text.find("--member"),
       limit = list_text.find("--limit"), examples = list_text.find("Examples:\n  tessary-pruv channels list");
  // Subcommand help lists its options in the order --visibility, --member, --limit, followed by
  // the examples.
  EXPECT_TRUE(vis < member && member < limit && limit < examples) << list_text;

  EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse({"help", "channels"})));
  // A required option does not stand in the way of help.
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse({"channels", "get", "-h"})));
}
