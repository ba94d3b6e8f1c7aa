#pragma once
// The parsed `social` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

struct SocialCmd {
  struct PublishNote {
    std::string content;
    std::optional<std::string> reply_to;
  };
  struct SetContactList {
    std::string contacts;  // a JSON array
  };
  struct GetEvent {
    std::string event;
  };
  struct GetUserNotes {
    std::string pubkey;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint64_t> before;
    std::optional<std::string> before_id;
  };
  struct GetContactList {
    std::string pubkey;
  };
  struct SetList {
    std::uint16_t kind = 0;
    std::string tags;  // a JSON array of arrays of strings
    std::string content;
  };
  struct GetList {
    std::string pubkey;
    std::uint32_t kind = 0;
    std::optional<std::string> d_tag;
  };
  std::variant<PublishNote, SetContactList, GetEvent, GetUserNotes, GetContactList, SetList, GetList> cmd;
};

}  // namespace tessary_pruv_cli
