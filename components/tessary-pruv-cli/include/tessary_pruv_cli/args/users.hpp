#pragma once
// The parsed `users` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

enum class PresenceStatus { Online, Away, Offline };
// "online", "away" or "offline".
const char* to_string(PresenceStatus status);

struct UsersCmd {
  struct Get {
    std::vector<std::string> pubkeys;  // one per --pubkey
    std::optional<std::string> name;
  };
  struct SetProfile {
    std::optional<std::string> name;
    std::optional<std::string> avatar;
    std::optional<std::string> about;
    std::optional<std::string> nip05;
  };
  struct Presence {
    std::string pubkeys;  // comma-separated
  };
  struct SetPresence {
    PresenceStatus status = PresenceStatus::Online;
  };
  std::variant<Get, SetProfile, Presence, SetPresence> cmd;
};

}  // namespace tessary_pruv_cli
