/*
 * Holds the parsed `issues` subcommand as plain values, with EmojiCmd-style selection through
 * `cmd`. Create and List require the repository's owner and id. Status takes them as optionals,
 * naming the issue itself as a required string.
 */
#pragma once
// The parsed `issues` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

struct IssuesCmd {
  struct Create {
    std::string repo_owner;
    std::string repo_id;
    std::string title;
    std::string content;
    // Both lists may be empty; each element is one value.
    std::vector<std::string> label;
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
    // An empty optional means no limit was given, not zero.
    std::optional<std::uint32_t> limit;
  };
  struct Status {
    std::string issue;
    std::string status;
    std::optional<std::string> content;
    std::optional<std::string> repo_owner;
    std::optional<std::string> repo_id;
    std::optional<std::string> euc;
    std::vector<std::string> to;
  };
  std::variant<Create, Get, List, Status> cmd;
};

}  // namespace tessary_pruv_cli
