/*
 * Holds the parsed command line as plain values. Cli carries the global options and Cmd, a variant
 * with one record per command group. Each group record nests one struct per subcommand and picks
 * one through its own `cmd` variant, so running a command means visiting Cmd and then the group's
 * cmd. parse_command_line produces a ParseOutcome: a filled Cli, help text to print, or a failure
 * message. Default member values here give the value a field has when its option is absent.
 */
#pragma once
// The parsed command line of `tessary`: the global options and one record per
// command group, one alternative per subcommand. These are plain values; the
// parser that fills them lives in src/args/ (the only files that see CLI11).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessary_pruv_cli/args/agents.hpp"
#include "tessary_pruv_cli/args/emoji.hpp"
#include "tessary_pruv_cli/args/users.hpp"
#include "tessary_pruv_cli/args/workflows.hpp"
#include "tessary_pruv_cli/args/social.hpp"
#include "tessary_pruv_cli/args/notes.hpp"
#include "tessary_pruv_cli/args/repos.hpp"
#include "tessary_pruv_cli/args/patches.hpp"
#include "tessary_pruv_cli/args/issues.hpp"
#include "tessary_pruv_cli/args/pr.hpp"
#include "tessary_pruv_cli/args/mem.hpp"

namespace platform {
// A forward declaration is enough because the header only takes Environment by const reference.
class Environment;  // platform/environment.hpp
}  // namespace platform

namespace tessary_pruv_cli {

// The enums' text forms come from the to_string overloads declared below.
enum class OutputFormat { Json, Compact };
enum class ChannelVisibility { Open, Private };
enum class ChannelType { Stream, Forum };

const char* to_string(OutputFormat value);
const char* to_string(ChannelVisibility value);
const char* to_string(ChannelType value);

// A default-constructed ChannelsCmd holds List, because std::variant starts with its first
// alternative.
struct ChannelsCmd {
  struct List {
    std::optional<ChannelVisibility> visibility;
    bool member = false;
    // An empty optional means the option was not given, as opposed to a value of 0.
    std::optional<std::uint32_t> limit;
  };
  struct Get { std::string channel; };
  struct Search {
    std::string query;
    bool exact = false;
    bool include_archived = false;
    // Unlike List, Search always carries a limit, 1000 by default.
    std::uint32_t limit = 1000;
  };
  struct Create {
    std::string name;
    std::optional<ChannelType> channel_type;
    std::optional<ChannelVisibility> visibility;
    std::optional<std::string> description;
    // A signed optional. Update pairs ttl with a separate no_ttl flag, and both can be set at once
    // in this record.
    std::optional<std::int64_t> ttl;
    std::optional<std::string> template_name;  // --template
    std::optional<std::string> templates_file;
  };
  struct Update {
    std::string channel;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::int64_t> ttl;
    bool no_ttl = false;
  };
  struct Topic { std::string channel, topic; };
  struct Purpose { std::string channel, purpose; };
  struct Join { std::string channel; };
  struct Leave { std::string channel; };
  struct Archive { std::string channel; };
  struct Unarchive { std::string channel; };
  struct Delete { std::string channel; };
  struct Members { std::string channel; };
  struct AddMember {
    std::string channel, pubkey;
    std::optional<std::string> role;
  };
  struct RemoveMember { std::string channel, pubkey; };
  struct SetAddPolicy { std::string policy; };

  // The alternative's position in this list is the variant's index, so reordering it changes
  // index() values for every holder.
  std::variant<List, Get, Search, Create, Update, Topic, Purpose, Join, Leave, Archive, Unarchive,
               Delete, Members, AddMember, RemoveMember, SetAddPolicy>
      cmd;
};

// Shared with MessagesCmd::Send through an alias, so both names refer to the same record.
struct SendMessageParams {
  std::string channel;
  std::string content;
  std::optional<std::uint16_t> kind;
  std::optional<std::string> reply_to;
  bool broadcast = false;
  // May be empty; each element is one path.
  std::vector<std::string> files;
};

// channel, diff, repo and commit are always present as strings (possibly empty). Every other field
// is optional.
struct SendDiffParams {
  std::string channel, diff, repo, commit;
  std::optional<std::string> file, parent_commit, source_branch, target_branch;
  std::optional<std::uint32_t> pr;
  std::optional<std::string> lang, description, reply_to;
};

struct MessagesCmd {
  using Send = SendMessageParams;
  using SendDiff = SendDiffParams;
  struct Edit { std::string event, content; };
  struct Delete {
    std::string event;
    std::optional<std::string> action_id;  // canonical lowercase UUID
    std::optional<std::string> reason_code, public_reason;
  };
  struct Get {
    std::string channel;
    std::optional<std::uint32_t> limit;
    // Unsigned here, while FeedCmd::Get::since is signed.
    std::optional<std::uint64_t> before, since;
    // A single string, not a list.
    std::optional<std::string> kinds;
  };
  struct Thread {
    std::string channel, event;
    std::optional<std::uint32_t> limit, depth_limit;
  };
  struct Search {
    std::optional<std::string> query, author;
    std::optional<std::uint64_t> since;
    std::optional<std::uint32_t> limit;
  };
  struct Vote { std::string event, direction; };

  std::variant<Send, SendDiff, Edit, Delete, Get, Thread, Search, Vote> cmd;
};

struct DmsCmd {
  struct List { std::optional<std::uint32_t> limit; };
  // Holds every pubkey given; may hold one or several.
  struct Open { std::vector<std::string> pubkeys; };
  struct AddMember { std::string channel, pubkey; };
  struct Hide { std::string channel; };
  std::variant<List, Open, AddMember, Hide> cmd;
};

struct ReactionsCmd {
  struct Add {
    std::string event, emoji;
    std::optional<std::string> emoji_url;
  };
  struct Remove { std::string event, emoji; };
  struct Get { std::string event; };
  std::variant<Add, Remove, Get> cmd;
};

struct FeedCmd {
  struct Get {
    std::optional<std::int64_t> since;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> types;
  };
  // A one-alternative variant keeps the same `cmd` shape as the other groups.
  std::variant<Get> cmd;
};

struct CanvasCmd {
  struct Get { std::string channel; };
  struct Set { std::string channel, content; };
  std::variant<Get, Set> cmd;
};

struct MediaCmd {
  struct Get {
    std::string input;
    std::optional<std::string> output;
  };
  std::variant<Get> cmd;
};

struct UploadCmd {
  struct File { std::string file; };
  std::variant<File> cmd;
};

struct ModerationCmd {
  struct Reports {
    std::optional<std::string> status;
    // Signed, with a default of 50, unlike the optional unsigned limits of other groups.
    std::int64_t limit = 50;
  };
  struct Resolve {
    std::string report, status, action;
    std::optional<std::string> reason;
  };
  struct Ban {
    std::string pubkey;
    // Two independent optionals; this record allows both, either or neither to be set.
    std::optional<std::uint64_t> expires_in, expires_at;
    std::optional<std::string> reason;
  };
  struct Unban { std::string pubkey; };
  struct Timeout {
    std::string pubkey;
    std::optional<std::uint64_t> expires_in, expires_at;
    std::optional<std::string> reason;
  };
  struct Untimeout { std::string pubkey; };
  // An empty struct: the subcommand takes no options of its own.
  struct Restricted {};
  struct Audit { std::int64_t limit = 50; };
  std::variant<Reports, Resolve, Ban, Unban, Timeout, Untimeout, Restricted, Audit> cmd;
};

struct PackCmd {
  struct Validate { std::string path; };
  struct Inspect { std::string path; };
  std::variant<Validate, Inspect> cmd;
};

using Cmd = std::variant<AgentsCmd, MessagesCmd, ChannelsCmd, CanvasCmd, ReactionsCmd,
                         EmojiCmd, DmsCmd, UsersCmd, WorkflowsCmd, FeedCmd, SocialCmd, NotesCmd, ReposCmd,
                         PatchesCmd, IssuesCmd, PrCmd, MediaCmd, UploadCmd, MemCmd, PackCmd, ModerationCmd>;

struct Cli {
  // Starts with a built-in local default rather than being empty.
  std::string relay = "http://localhost:3000";
  std::optional<std::string> private_key;
  std::optional<std::string> auth_tag;
  // Output defaults to Json when no format is chosen.
  OutputFormat format = OutputFormat::Json;
  Cmd cmd;
};

// The outcome of reading a command line.
struct HelpRequest {
  std::string text;  // printed on standard output, exit code 0
};
// Carries only text; the command-line position of the problem is not kept separately.
struct ParseFailure {
  std::string message;  // becomes a user error, exit code 1
};
using ParseOutcome = std::variant<Cli, HelpRequest, ParseFailure>;


// Reads the argument list (program name first). Environment values fill the
// global options that the command line leaves out.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const platform::Environment& env);

}  // namespace tessary_pruv_cli
