#pragma once
// Opening the relay session, as decisions without I/O: which connect errors
// are worth another attempt, the initial connect ladder, the NIP-42
// handshake (frames that arrive before the relay accepts the AUTH are kept
// and replayed in order), the AUTH frame, and the keep-alive.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/keys.hpp"
#include "tessary_pruv_acp/relay/reconnect.hpp"
#include "tessary_pruv_acp/relay/session_state.hpp"

namespace platform {
class Environment;
}

namespace tessary_pruv_acp::relay {

inline constexpr std::string_view kEventBufferVar = "TESSARY_PRUV_ACP_EVENT_BUFFER";
inline constexpr std::size_t kDefaultEventBuffer = 256;
inline constexpr unsigned kInitialConnectRetries = 5;
inline constexpr std::chrono::seconds kAuthWait{20};
inline constexpr std::chrono::seconds kOpenLimit{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
inline constexpr std::chrono::seconds kPongLimit{10};
inline constexpr std::chrono::seconds kStableAfter{60};

// TESSARY_PRUV_ACP_EVENT_BUFFER: a non-negative decimal ("+" allowed);
// 256 when unset or invalid; below 2 it is 1.
std::size_t event_channel_capacity(const platform::Environment& env);

bool is_terminal_connect_error(const RelayError& error);
bool is_dns_error(const RelayError& error);

// Attempt 0 at once, then attempts 1 to 5 after 1, 2, 4, 8, 16 s (jittered);
// a terminal error ends it at once.
class InitialConnect {
 public:
  LadderStep on_failure(const RelayError& error, WallTime wall);
  LadderStep on_wait_over() { return {}; }
  unsigned attempt() const { return attempt_; }

 private:
  unsigned attempt_ = 0;
};

// ["AUTH", kind-22242 event with ["relay", url], ["challenge", c] and the
// owner-attestation tag when there is one].
std::expected<std::string, RelayError> auth_frame(const nostr::Keys& keys, std::string_view relay_url,
                                                  std::string_view challenge,
                                                  const std::optional<std::vector<std::string>>& attestation,
                                                  std::int64_t created_at);

// The NIP-42 exchange of one connect attempt: first the wait for the
// challenge, then (after the AUTH is written) the wait for the first OK.
// Every other message is kept for replay once the session runs.
class AuthHandshake {
 public:
  struct Step {
    enum class Kind { Continue, Challenge, Authenticated, Failed } kind = Kind::Continue;
    std::string challenge;               // Challenge
    std::optional<RelayError> error;     // Failed
  };
  Step on_text(std::string_view text);
  // Marks the AUTH as written: from now on the first OK decides.
  void auth_sent() { waiting_for_ok_ = true; }
  // The kept messages as relay text frames, in arrival order (AUTH skipped).
  std::vector<std::string> take_buffer();

 private:
  bool waiting_for_ok_ = false;
  std::vector<RelayMessage> buffer_;
};

// A parsed message written back to its relay text form.
std::string relay_message_text(const RelayMessage& message);

// Ping every 30 s; a ping unanswered for more than 10 s means the connection
// is dead; a connection up for more than 60 s is stable (the reconnect
// ladder starts over).
class KeepAlive {
 public:
  enum class Action { SendPing, Dead, Nothing };
  explicit KeepAlive(Instant now) { reset(now); }
  Action on_tick(Instant now);
  void on_ping_sent() { ping_outstanding_ = true; }
  void on_pong(Instant now);
  // True once, when the connection has just become stable.
  bool became_stable(Instant now);
  void reset(Instant now);

 private:
  bool ping_outstanding_ = false;
  bool stable_ = false;
  Instant last_pong_{};
  Instant connected_since_{};
};

}  // namespace tessary_pruv_acp::relay
