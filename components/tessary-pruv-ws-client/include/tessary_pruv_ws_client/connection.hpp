#pragma once
// One-shot authenticated publishing over a relay WebSocket: connect, wait
// for the relay's NIP-42 challenge, answer it, wait for its OK, send the
// event, wait for the event's OK, close. Nothing else is sent. Every call
// blocks the calling thread; the socket work lives in connection.cpp.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_ws_client/error.hpp"
#include "tessary_pruv_ws_client/message.hpp"

namespace tessary_pruv_ws_client::connection {

using error::WsResult;
using message::OkResponse;
using message::RelayMessage;

inline constexpr std::chrono::seconds PUBLISH_TIMEOUT{75};
inline constexpr std::chrono::seconds AUTH_CHALLENGE_TIMEOUT{20};
inline constexpr std::chrono::seconds AUTH_OK_TIMEOUT{20};
inline constexpr std::chrono::seconds EVENT_OK_TIMEOUT{30};
inline constexpr std::size_t MAX_CHALLENGE_BYTES = 1024;
// Largest relay frame read; a bigger one is a WebSocket error.
inline constexpr std::size_t MAX_FRAME_BYTES = 4 * 1024 * 1024;
// Messages kept while waiting for another; a relay that sends more within
// one publish ends it with a WebSocket error rather than exhaust memory.
inline constexpr std::size_t MAX_BACKLOG_MESSAGES = 10000;

// Time limits of one publish (tests shorten them) and, for tests only,
// root certificates (PEM) that replace the built-in list for wss.
struct PublishLimits {
  std::chrono::milliseconds whole{PUBLISH_TIMEOUT};
  std::chrono::milliseconds auth_challenge{AUTH_CHALLENGE_TIMEOUT};
  std::chrono::milliseconds auth_ok{AUTH_OK_TIMEOUT};
  std::chrono::milliseconds event_ok{EVENT_OK_TIMEOUT};
  std::optional<std::string> root_certificates_pem;
};

struct ConnectOptions {
  // Every operation of the connection ends by this time at the latest with
  // Timeout (the publish-wide limit).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::string> root_certificates_pem;
};

// One open relay WebSocket, owned by one publish. A wait that ends in an
// error other than a parse error leaves the connection unusable.
class NostrWsConnection {
 public:
  static WsResult<NostrWsConnection> connect(std::string_view url, ConnectOptions options = {});
  NostrWsConnection(NostrWsConnection&&) noexcept;
  NostrWsConnection& operator=(NostrWsConnection&&) noexcept;
  // Dropping an open connection closes the socket without a close frame.
  ~NostrWsConnection();

  const std::string& relay_url() const;
  std::size_t backlog_size() const;

  // The next AUTH challenge (a held one, then the backlog, then the wire).
  // A challenge over 1024 bytes read from the wire is AuthFailed.
  WsResult<std::string> wait_for_auth_challenge(std::chrono::milliseconds limit);
  // Sends ["AUTH", event] and waits for its OK; a refusal is AuthFailed.
  WsResult<void> authenticate(const nostr::Keys& keys, std::string_view challenge,
                              const std::optional<nostr::Tag>& auth_tag,
                              std::chrono::milliseconds ok_limit = AUTH_OK_TIMEOUT);
  // Sends ["EVENT", event] and returns its OK, accepted or not.
  WsResult<OkResponse> send_event(const nostr::Event& event, std::chrono::milliseconds ok_limit = EVENT_OK_TIMEOUT);
  WsResult<OkResponse> wait_for_ok(std::string_view event_id, std::chrono::milliseconds limit);
  // Writes one text frame of compact JSON.
  WsResult<void> send_raw(const nlohmann::json& value);
  // Sends a close frame (its result ignored) and drops the connection.
  void disconnect();

 private:
  struct Impl;
  explicit NostrWsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The signed NIP-42 event: ["challenge", c], ["relay", url], then a copy of
// the owner-attestation tag when given. The URL must be ws or wss.
WsResult<nostr::Event> build_auth_event(std::string_view challenge, std::string_view relay_url, const nostr::Keys& keys,
                                        const std::optional<nostr::Tag>& auth_tag);

// connect, challenge, authenticate, send, disconnect. Returns the event's
// OK whatever its accepted flag. The whole run is bounded by limits.whole.
WsResult<OkResponse> publish_event(std::string_view url, const nostr::Keys& keys, const nostr::Event& event,
                                   const std::optional<nostr::Tag>& auth_tag, const PublishLimits& limits = {});

}  // namespace tessary_pruv_ws_client::connection
