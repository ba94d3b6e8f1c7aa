#pragma once
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::moderation {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(ModerationCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io);

}  // namespace tessary_pruv_cli::commands::moderation

namespace tessary_pruv_cli::commands::moderation {

// `expires_in` seconds from `now` when given, else `expires_at` as it is.
std::optional<std::uint64_t> resolve_expiry(std::optional<std::uint64_t> expires_in,
                                            std::optional<std::uint64_t> expires_at, std::uint64_t now);
// The reports path; the status is percent-encoded.
std::string reports_path(const std::optional<std::string>& status, std::int64_t limit);

CliResult<void> cmd_reports(const TessaryPruvClient& client, const std::optional<std::string>& status,
                            std::int64_t limit, Io io);
CliResult<void> cmd_audit(const TessaryPruvClient& client, std::int64_t limit, Io io);
CliResult<void> cmd_restricted(const TessaryPruvClient& client, Io io);
CliResult<void> cmd_resolve(const TessaryPruvClient& client, std::string_view report, std::string_view status,
                            std::string_view action, const std::optional<std::string>& reason, Io io);
CliResult<void> cmd_timeout(const TessaryPruvClient& client, std::string_view pubkey,
                            std::optional<std::uint64_t> expires_in, std::optional<std::uint64_t> expires_at,
                            const std::optional<std::string>& reason, Io io);

}  // namespace tessary_pruv_cli::commands::moderation
