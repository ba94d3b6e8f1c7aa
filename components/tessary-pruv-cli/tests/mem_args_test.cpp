// Reading `mem` and `agents` command lines into their records.
#include <gtest/gtest.h>

#include "tessary_pruv_cli/args.hpp"
#include "platform/environment.hpp"

namespace tessary_pruv_cli {
namespace {

// Prepends a program name, since parse_command_line treats its first element as that name. The
// empty MapEnvironment keeps real environment variables out of the result.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tessary");
  return parse_command_line(args, platform::MapEnvironment{});
}

// Parses the arguments and unwraps the Alt subcommand inside the Group command. On a parse failure
// or a different subcommand it records a gtest failure and returns a default-constructed Alt, so
// the caller keeps running and its field checks then fail too.
template <class Group, class Alt>
Alt record(std::vector<std::string> args) {
  auto outcome = parse(std::move(args));
  if (auto* f = std::get_if<ParseFailure>(&outcome)) ADD_FAILURE() << f->message;
  auto* cli = std::get_if<Cli>(&outcome);
  if (cli == nullptr) return {};
  auto* group = std::get_if<Group>(&cli->cmd);
  if (group == nullptr || !std::holds_alternative<Alt>(group->cmd)) {
    ADD_FAILURE() << "other subcommand";
    return {};
  }
  return std::get<Alt>(group->cmd);
}

TEST(MemArgs, RecordsAndHelp) {
  // An empty string is a valid positional value. allow_empty is only stored here; whether an empty
  // value is refused is decided by the handler.
  auto set = record<MemCmd, MemCmd::Set>({"mem", "set", "core", "", "--allow-empty"});
  EXPECT_EQ(set.slug, "core");
  EXPECT_EQ(set.value, "");
  EXPECT_TRUE(set.allow_empty);
  // The parser keeps "-" as a literal value. Reading stdin for it happens later, in the command.
  EXPECT_EQ((record<MemCmd, MemCmd::Set>({"mem", "set", "notes", "-"}).value), "-");
  auto patch = record<MemCmd, MemCmd::Patch>(
      {"mem", "patch", "notes", "--base-hash", "AB", "--no-base-hash", "--dry-run", "--patch-file", "p.diff"});
  // Both base-hash options are kept: the handler refuses the pair itself.
  EXPECT_EQ(patch.base_hash, "AB");
  EXPECT_TRUE(patch.no_base_hash);
  EXPECT_TRUE(patch.dry_run);
  EXPECT_EQ(patch.patch_file, "p.diff");
  auto get = record<MemCmd, MemCmd::Get>({"mem", "get", "x", "--owner", "o", "--agent", "a"});
  EXPECT_EQ(get.owner, "o");
  EXPECT_EQ(get.agent, "a");
  // The extra parentheses keep the comma in the template arguments from splitting the macro
  // arguments.
  EXPECT_TRUE((record<MemCmd, MemCmd::Ls>({"mem", "ls", "--json"}).json));

  // set needs both a slug and a value.
  EXPECT_TRUE(std::holds_alternative<ParseFailure>(parse({"mem", "set", "only-slug"})));
  // rm accepts no --agent option.
  EXPECT_TRUE(std::holds_alternative<ParseFailure>(parse({"mem", "rm", "x", "--agent", "a"})));

  // --help shows the long text of patch, -h its one line.
  auto long_help = std::get<HelpRequest>(parse({"mem", "patch", "--help"})).text;
  // rfind(prefix, 0) returning 0 means the text starts with that prefix. The long help has the
  // first sentence with a period, a blank line, then the details.
  EXPECT_EQ(long_help.rfind("Apply a unified diff to a slug's current value (safer than set).\n\nReads the diff from "
                            "stdin or `--patch-file`.",
                            0),
            0u);
  auto short_help = std::get<HelpRequest>(parse({"mem", "patch", "-h"})).text;
  // The short help is the same first sentence without its period, followed at once by a newline.
  EXPECT_EQ(short_help.rfind("Apply a unified diff to a slug's current value (safer than set)\n", 0), 0u);
}

TEST(AgentsArgs, RecordsAndValueSets) {
  auto update = record<AgentsCmd, AgentsCmd::DraftUpdate>(
      {"agents", "draft-update", "--channel", "c", "--agent-name", "n", "--respond-to", "owner-only"});
  // The wire spelling parses to the enum, and to_wire maps it back to the same text.
  EXPECT_EQ(update.respond_to, RespondToArg::OwnerOnly);
  EXPECT_EQ(std::string(to_wire(*update.respond_to)), "owner-only");
  EXPECT_FALSE(update.display_name);
  auto archive = record<AgentsCmd, AgentsCmd::Archive>({"agents", "archive", "KEY", "--reason", "retired"});
  EXPECT_EQ(archive.target_pubkey, "KEY");
  // An archive without --content has an empty string for content, not an absent value.
  EXPECT_EQ(archive.content, "");
  EXPECT_FALSE(archive.replaced_by);
  // The result is discarded: the call only checks that a bare "archived" parses to that
  // subcommand, since record adds a failure otherwise.
  record<AgentsCmd, AgentsCmd::Archived>({"agents", "archived"});

  // Value sets are case-sensitive ("Anyone" is refused). draft-create needs more than --channel,
  // unarchive has no --replaced-by, and archive needs its pubkey. bad[1] names the subcommand in
  // the failure message.
  for (std::vector<std::string> bad : {std::vector<std::string>{"agents", "draft-update", "--channel", "c",
                                                                "--agent-name", "n", "--respond-to", "Anyone"},
                                       std::vector<std::string>{"agents", "draft-create", "--channel", "c"},
                                       std::vector<std::string>{"agents", "unarchive", "KEY", "--replaced-by", "K"},
                                       std::vector<std::string>{"agents", "archive"}})
    EXPECT_TRUE(std::holds_alternative<ParseFailure>(parse(bad))) << bad[1];
}

}  // namespace
}  // namespace tessary_pruv_cli
