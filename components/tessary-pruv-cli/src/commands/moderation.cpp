/*
 * Moderation commands. The three reads fetch an authenticated admin path and print the body
 * exactly as received. Resolve, timeout, ban, unban and untimeout validate a 64-hex id or pubkey,
 * build an unsigned event through the SDK builders, and pass it to submit_and_print. A builder
 * error becomes a user error that names the action. dispatch picks the handler from the
 * alternative held in ModerationCmd. Ban and timeout share resolve_expiry, but only timeout
 * refuses to run without an expiry.
 */
#include "tessary_pruv_cli/commands/moderation.hpp"

#include <cstdint>
#include <ostream>

#include "nostr/event.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/moderation.hpp"

namespace tessary_pruv_cli::commands::moderation {

using validate::validate_hex64;

namespace {

// Everything but the unreserved characters is escaped, so a status text can
// never add a query member or change the path.
std::string percent_encode(std::string_view text) {
  // Each byte is encoded on its own, so a UTF-8 character becomes several %XX groups. Example:
  // "open now" becomes "open%20now" and "a&b" becomes "a%26b". The unsigned char keeps both hex
  // indexes within 0 to 15.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

// A failed request's error is returned unchanged; on success the body is printed with a newline
// added.
CliResult<void> print_read(const TessaryPruvClient& client, const std::string& path, Io io) {
  auto body = client.get_authed(path);
  if (!body) return fail(body.error());
  io.out << *body << '\n';
  return {};
}

// A builder error becomes a user error labelled with the action, for example "invalid ban: …".
CliResult<void> submit(const TessaryPruvClient& client, tessary_pruv_sdk::SdkResult<nostr::UnsignedEvent> built,
                       const char* what, Io io) {
  if (!built) return fail(CliError::user(std::string("invalid ") + what + ": " + built.error().message()));
  return submit_and_print(client, std::move(*built), io);
}

}  // namespace

// When both are given, the duration wins over the absolute time; with neither, the result is
// empty. Example: now 1000 and expires_in 60 give 1060.
std::optional<std::uint64_t> resolve_expiry(std::optional<std::uint64_t> expires_in,
                                            std::optional<std::uint64_t> expires_at, std::uint64_t now) {
  // A duration past the end of time means "as late as can be written", not
  // a wrapped-around time in the past that would end the ban at once.
  if (expires_in) return *expires_in > UINT64_MAX - now ? UINT64_MAX : now + *expires_in;
  return expires_at;
}

// Example: status "open" with limit 20 gives "/moderation/reports?limit=20&status=open". The limit
// is signed and is written as a decimal, sign included.
std::string reports_path(const std::optional<std::string>& status, std::int64_t limit) {
  std::string path = "/moderation/reports?limit=" + std::to_string(limit);
  if (status) path += "&status=" + percent_encode(*status);
  return path;
}

CliResult<void> cmd_reports(const TessaryPruvClient& client, const std::optional<std::string>& status,
                            std::int64_t limit, Io io) {
  return print_read(client, reports_path(status, limit), io);
}

CliResult<void> cmd_audit(const TessaryPruvClient& client, std::int64_t limit, Io io) {
  return print_read(client, "/moderation/audit?limit=" + std::to_string(limit), io);
}

CliResult<void> cmd_restricted(const TessaryPruvClient& client, Io io) {
  return print_read(client, "/moderation/restricted", io);
}

CliResult<void> cmd_resolve(const TessaryPruvClient& client, std::string_view report, std::string_view status,
                            std::string_view action, const std::optional<std::string>& reason, Io io) {
  auto id = validate_hex64(report);
  if (!id) return fail(id.error());
  return submit(client, tessary_pruv_sdk::builders::build_moderation_resolve_report(*id, status, action, reason),
                "resolution", io);
}

CliResult<void> cmd_timeout(const TessaryPruvClient& client, std::string_view pubkey,
                            std::optional<std::uint64_t> expires_in, std::optional<std::uint64_t> expires_at,
                            const std::optional<std::string>& reason, Io io) {
  auto key = validate_hex64(pubkey);
  if (!key) return fail(key.error());
  auto expiry = resolve_expiry(expires_in, expires_at, static_cast<std::uint64_t>(nostr::unix_now()));
  // A timeout must have an end, so an empty expiry is refused here before anything is built.
  if (!expiry) return fail(CliError::user("timeout requires --expires-in or --expires-at"));
  return submit(client, tessary_pruv_sdk::builders::build_moderation_timeout(*key, *expiry, reason), "timeout",
                io);
}

// Reports, Audit, Restricted, Resolve and Timeout each have their own handler. Every other
// alternative must have a pubkey member, which is validated first. After Ban and Unban, any type
// still left is built as an untimeout.
CliResult<void> dispatch(ModerationCmd cmd, const TessaryPruvClient& client, OutputFormat, Io io) {
  namespace b = tessary_pruv_sdk::builders;
  using M = ModerationCmd;
  return std::visit(
      [&](auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, M::Reports>) {
          return cmd_reports(client, c.status, c.limit, io);
        } else if constexpr (std::is_same_v<T, M::Audit>) {
          return cmd_audit(client, c.limit, io);
        } else if constexpr (std::is_same_v<T, M::Restricted>) {
          return cmd_restricted(client, io);
        } else if constexpr (std::is_same_v<T, M::Resolve>) {
          return cmd_resolve(client, c.report, c.status, c.action, c.reason, io);
        } else if constexpr (std::is_same_v<T, M::Timeout>) {
          return cmd_timeout(client, c.pubkey, c.expires_in, c.expires_at, c.reason, io);
        } else {
          auto key = validate_hex64(c.pubkey);
          if (!key) return fail(key.error());
          if constexpr (std::is_same_v<T, M::Ban>) {
            // Unlike a timeout, a ban with no expiry is still built; the empty expiry goes to the
            // builder.
            auto expiry = resolve_expiry(c.expires_in, c.expires_at, static_cast<std::uint64_t>(nostr::unix_now()));
            return submit(client, b::build_moderation_ban(*key, expiry, c.reason), "ban", io);
          } else if constexpr (std::is_same_v<T, M::Unban>) {
            return submit(client, b::build_moderation_unban(*key), "unban", io);
          } else {
            return submit(client, b::build_moderation_untimeout(*key), "untimeout", io);
          }
        }
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::moderation
