/*
 * Holds the parsed `pr` subcommand as plain values chosen through `cmd`. Open and Update require a
 * repository and a commit, and both take the body either inline or as a file path. Nothing in
 * these records prevents giving both. Update also names the pull request and its author as
 * required strings, while Status only needs the pull request and a status word.
 */
#pragma once
// The parsed `pr` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

struct PrCmd {
  struct Open {
    std::string repo_owner;
    std::string repo_id;
    std::string subject;
    // body and body_file are separate optionals, so both, one or neither may be present.
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    std::string commit;
    // Each element is one clone location; the list may be empty.
    std::vector<std::string> clone;
    std::optional<std::string> branch_name;
    std::optional<std::string> merge_base;
    std::optional<std::string> euc;
    std::vector<std::string> label;
    std::vector<std::string> to;
    // Empty unless this request is a revision of another one.
    std::optional<std::string> revision_of;
  };
  struct Update {
    std::string repo_owner;
    std::string repo_id;
    std::string pr;
    std::string pr_author;
    std::string commit;
    std::vector<std::string> clone;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    std::optional<std::string> merge_base;
    std::optional<std::string> euc;
    std::vector<std::string> to;
  };
  struct Get {
    std::string event;
  };
  struct List {
    std::string repo_owner;
    std::string repo_id;
    std::optional<std::string> author;
    std::optional<std::string> label;
    std::optional<std::uint32_t> limit;
  };
  struct Status {
    std::string pr;
    std::string status;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    std::optional<std::string> repo_owner;
    std::optional<std::string> repo_id;
    std::optional<std::string> euc;
    std::vector<std::string> to;
    std::optional<std::string> merge_commit;
  };
  std::variant<Open, Update, Get, List, Status> cmd;
};

}  // namespace tessary_pruv_cli
