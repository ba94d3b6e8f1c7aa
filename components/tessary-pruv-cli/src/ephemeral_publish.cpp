// Ephemeral events (presence, observer frames) go over a WebSocket opened
// for the one event, after NIP-42 authentication.
#include "platform/json.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_ws_client/connection.hpp"

namespace tessary_pruv_cli {

CliResult<std::string> TessaryPruvClient::publish_ephemeral_event(const nostr::Event& event) const {
  return publish_ephemeral_event(event, tessary_pruv_ws_client::connection::PublishLimits{});
}

CliResult<std::string> TessaryPruvClient::publish_ephemeral_event(
    const nostr::Event& event, const tessary_pruv_ws_client::connection::PublishLimits& limits) const {
  namespace ws = tessary_pruv_ws_client::connection;
  auto ok = ws::publish_event(to_ws_url(base_url_), keys_, event, auth_tag_, limits);
  if (!ok) return fail(CliError::other(ok.error().display()));
  if (!ok->accepted) return fail(CliError::relay(400, ok->message));
  platform::json out = {{"accepted", true}, {"event_id", ok->event_id}, {"message", ok->message}};
  return platform::dump(out);
}

}  // namespace tessary_pruv_cli
