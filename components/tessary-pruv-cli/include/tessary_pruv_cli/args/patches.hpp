/*
 * Holds the parsed `patches` subcommand as plain values, one record per subcommand chosen through
 * `cmd`. Send needs a repository and a patch file, and carries commit details as optionals plus
 * two boolean flags that default to false. Status identifies its target by `root` and takes
 * several list fields that may each be empty.
 */
#pragma once
// The parsed `patches` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

struct PatchesCmd {
  struct Send {
    std::string repo_owner;
    std::string repo_id;
    std::string patch_file;
    std::optional<std::string> euc;
    std::vector<std::string> to;
    std::optional<std::string> reply_to;
    // Both flags start false and are independent fields; nothing here stops both being true.
    bool root = false;
    bool root_revision = false;
    std::optional<std::string> commit;
    std::optional<std::string> parent_commit;
    std::optional<std::string> commit_pgp_sig;
    std::optional<std::string> committer;
  };
  struct Get {
    std::string event;
  };
  struct List {
    std::string repo_owner;
    std::string repo_id;
    std::optional<std::string> author;
    std::optional<std::uint32_t> limit;
  };
  struct Status {
    std::string root;
    std::string status;
    std::optional<std::string> content;
    std::optional<std::string> repo_owner;
    std::optional<std::string> repo_id;
    std::optional<std::string> euc;
    std::optional<std::string> revision;
    std::vector<std::string> to;
    // Like `to` and applied_as_commit, this may be empty; each element is one value.
    std::vector<std::string> q;
    std::optional<std::string> merge_commit;
    std::vector<std::string> applied_as_commit;
  };
  std::variant<Send, Get, List, Status> cmd;
};

}  // namespace tessary_pruv_cli
