/*
 * Shared publishing path for the commands: an unsigned event is signed by the client, submitted,
 * and the relay's answer is normalized and printed, while a builder's result enters the same path
 * with any build failure reported under the builder's name.
 */
#include "tessary_pruv_cli/commands/publish.hpp"

#include <fmt/format.h>

#include <ostream>
#include <utility>

namespace tessary_pruv_cli::commands {

CliResult<std::string> sign_and_submit(const TessaryPruvClient& client, nostr::UnsignedEvent event) {
  auto signed_event = client.sign_event(std::move(event));
  if (!signed_event) return fail(signed_event.error());
  return client.submit_event(*signed_event);
}

CliResult<void> submit_and_print(const TessaryPruvClient& client, nostr::UnsignedEvent event, Io io) {
  auto answer = sign_and_submit(client, std::move(event));
  if (!answer) return fail(answer.error());
  io.out << normalize_write_response(*answer) << '\n';
  return {};
}

CliResult<void> submit_built(const TessaryPruvClient& client, tessary_pruv_sdk::builders::BuildResult built,
                             std::string_view builder, Io io) {
  // A builder error becomes a generic error prefixed with the builder's name, so `build_reaction`
  // failing with "m" reports "build_reaction failed: m"; nothing is signed or sent.
  if (!built) return fail(CliError::other(fmt::format("{} failed: {}", builder, built.error().message())));
  return submit_and_print(client, std::move(*built), io);
}

}  // namespace tessary_pruv_cli::commands
