// The `users` group: profiles and presence.
#include "tree.hpp"

namespace tessary_pruv_cli {

// Maps each status to the lowercase word that `set-presence` compares against. The return after
// the switch only handles a value outside the three enumerators, and gives "online".
const char* to_string(PresenceStatus status) {
  switch (status) {
    case PresenceStatus::Online: return "online";
    case PresenceStatus::Away: return "away";
    case PresenceStatus::Offline: return "offline";
  }
  return "online";
}

namespace cli_tree {

void add_users_group(Tree& tree) {
  // When `open_group` returns null, no `users` subcommands are added at all.
  auto* g = tree.open_group("users", "Look up users and manage profiles and presence");
  if (g == nullptr) return;
  using U = UsersCmd;
  {
    // Each subcommand gets its own shared request object. Its options write into that object's
    // fields, and the same pointer is then passed to `tree.reader<UsersCmd>`.
    auto r = std::make_shared<U::Get>();
    Sub s = sub(g, "get", "Look up user profiles by pubkey or name");
    // `texts` binds into the `pubkeys` collection. By contrast, `presence` below takes a single
    // comma-separated text.
    s.texts("--pubkey", r->pubkeys, "PUBKEYS",
            "User pubkey(s) to look up (64-char hex). Omit for your own profile");
    s.text("--name", r->name, "NAME", "Search by display name (case-insensitive substring match)");
    tree.reader<UsersCmd>(s, r);
  }
  {
    auto r = std::make_shared<U::SetProfile>();
    Sub s = sub(g, "set-profile", "Update the current identity's profile");
    s.text("--name", r->name, "NAME", "Display name");
    s.text("--avatar", r->avatar, "AVATAR", "Avatar URL");
    s.text("--about", r->about, "ABOUT", "Bio / about text");
    s.text("--nip05", r->nip05, "NIP05", "NIP-05 identifier (e.g. alice@example.com)");
    tree.reader<UsersCmd>(s, r);
  }
  {
    auto r = std::make_shared<U::Presence>();
    Sub s = sub(g, "presence", "Get presence status for users");
    s.text("--pubkeys", r->pubkeys, "PUBKEYS", "Comma-separated pubkeys (64-char hex)");
    tree.reader<UsersCmd>(s, r);
  }
  {
    auto r = std::make_shared<U::SetPresence>();
    Sub s = sub(g, "set-presence", "Set your presence status (online/away/offline)");
    auto* opt = s.app()->add_option_function<std::string>(
        "--status",
        [r](const std::string& v) {
          // Compares the value against each status word exactly, so case matters: "Away" is
          // rejected. The first match is stored and the lambda returns. If nothing matches,
          // control falls through to `invalid_value`.
          for (auto status : {PresenceStatus::Online, PresenceStatus::Away, PresenceStatus::Offline})
            if (v == to_string(status)) {
              r->status = status;
              return;
            }
          invalid_value(v, display("--status", "STATUS"), "[possible values: online, away, offline]");
        },
        "Presence status [possible values: online, away, offline]");
    // Because the option is required, `set-presence` without `--status` fails while parsing.
    opt->type_name("STATUS")->required();
    tree.reader<UsersCmd>(s, r);
  }
}

}  // namespace cli_tree
}  // namespace tessary_pruv_cli
