#pragma once
// Signing and submitting one event: the step that ends every writing
// command.
#include <string>
#include <string_view>

#include "nostr/event.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_cli::commands {

// Signs and submits the event; the relay's answer as received.
CliResult<std::string> sign_and_submit(const TessaryPruvClient& client, nostr::UnsignedEvent event);

// Signs and submits the event, then prints the normalized write answer and
// a line feed.
CliResult<void> submit_and_print(const TessaryPruvClient& client, nostr::UnsignedEvent event, Io io);

// As submit_and_print for a builder's result; a builder failure is
// Other "{builder} failed: {reason}".
CliResult<void> submit_built(const TessaryPruvClient& client, tessary_pruv_sdk::builders::BuildResult built,
                             std::string_view builder, Io io);

}  // namespace tessary_pruv_cli::commands
