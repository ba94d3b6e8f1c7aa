#pragma once
// The relay session's background task and one connect attempt; used by
// HarnessRelay only.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/net/websocket.hpp"
#include "tessary_pruv_acp/relay/harness_relay.hpp"

namespace tessary_pruv_acp::relay {

struct OpenedSession {
  platform::net::WsSession ws;
  std::vector<std::string> buffer;  // frames that came before the AUTH was accepted
};

RelayError relay_error_from(const platform::net::WsError& error);

// The settings' clocks, or the system's when none is given.
platform::async::TimeSource& clock_of(const RelaySettings& settings);
WallTime wall_of(const RelaySettings& settings);
std::int64_t unix_secs(WallTime wall);

// Connect, wait for the challenge, authenticate; frames in between are kept.
platform::async::Task<std::expected<OpenedSession, RelayError>> open_session(const RelaySettings& settings);

struct TaskParams {
  std::shared_ptr<const RelaySettings> settings;
  std::optional<nostr::PublicKey> relay_self;
  std::shared_ptr<InboundPorts> ports;
  platform::async::Receiver<RelayCommand> commands;
};

platform::async::Task<void> run_background_task(TaskParams params, OpenedSession opened);

}  // namespace tessary_pruv_acp::relay
