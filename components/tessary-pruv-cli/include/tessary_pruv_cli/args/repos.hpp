#pragma once
// The parsed `repos` subcommand, one alternative per subcommand; `protect`
// carries its own record with the three rule subcommands.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

// Minimum role allowed to push to a protected ref.
enum class RepoPushRole { Owner, Admin, Member };

// The word written after "push:" in a protection tag.
inline const char* to_string(RepoPushRole role) {
  switch (role) {
    case RepoPushRole::Owner: return "owner";
    case RepoPushRole::Admin: return "admin";
    case RepoPushRole::Member: return "member";
  }
  return "member";
}

struct ReposProtectCmd {
  struct List {
    std::string id;
  };
  struct Set {
    std::string id;
    std::string ref_pattern;
    std::optional<RepoPushRole> push;
    bool no_force_push = false;
    bool no_delete = false;
    bool require_patch = false;
  };
  struct Remove {
    std::string id;
    std::string ref_pattern;
  };
  std::variant<List, Set, Remove> cmd;
};

struct ReposCmd {
  struct Create {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::vector<std::string> clone_urls;
    std::optional<std::string> web;
    std::vector<std::string> relays;
  };
  struct Get {
    std::string id;
    std::optional<std::string> owner;
  };
  struct List {
    std::optional<std::string> owner;
    std::optional<std::uint32_t> limit;
  };
  using Protect = ReposProtectCmd;
  std::variant<Create, Get, List, Protect> cmd;
};

}  // namespace tessary_pruv_cli
