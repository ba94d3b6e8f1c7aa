#pragma once
// The parsed `agents` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

// Who a drafted agent answers: its owner only, or anyone in the channel.
enum class RespondToArg { OwnerOnly, Anyone };

// The wire text of a respond-to value: "owner-only" or "anyone".
inline const char* to_wire(RespondToArg value) {
  return value == RespondToArg::OwnerOnly ? "owner-only" : "anyone";
}

struct AgentsCmd {
  struct DraftCreate {
    std::string channel;
    std::string display_name;
    std::string system_prompt;
  };
  struct DraftUpdate {
    std::string channel;
    std::string agent_name;
    std::optional<std::string> display_name;
    std::optional<std::string> system_prompt;
    std::optional<std::string> runtime;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<RespondToArg> respond_to;
  };
  struct Archive {
    std::string target_pubkey;
    std::optional<std::string> reason;
    std::optional<std::string> replaced_by;
    std::string content;
  };
  struct Unarchive {
    std::string target_pubkey;
    std::optional<std::string> reason;
    std::string content;
  };
  struct Archived {};

  std::variant<DraftCreate, DraftUpdate, Archive, Unarchive, Archived> cmd;
};

}  // namespace tessary_pruv_cli
