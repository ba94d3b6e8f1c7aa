#pragma once
// A WebSocket client session (ws over TCP, wss over TLS against the system's
// roots) for a long-running program. One reader task feeds a bounded channel
// of what arrives; one writer task sends the queued frames in order. Every
// step has a time limit on the session's TimeSource: the connection as a
// whole (resolve, TCP, TLS, upgrade) and each send.
//
// A ping from the peer is answered by the session itself (a pong with the
// same payload) and reported; pongs are reported, so the owner can keep its
// own liveness rule. Use a session only from the thread that runs its
// executor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"

namespace platform::net {

inline constexpr std::chrono::milliseconds kWsConnectTimeout{30'000};
inline constexpr std::size_t kWsMaxMessageBytes = 16 * 1024 * 1024;

// What went wrong, by kind. A caller that retries a failed connection tells
// transient kinds (Io without a certificate cause, Closed, AlreadyClosed,
// WriteBufferFull, Timeout, an incomplete handshake, a 408/429/5xx answer)
// from lasting ones with these.
enum class WsErrorKind {
  Closed,           // the peer closed the connection with a close handshake
  AlreadyClosed,    // the session had ended before this operation
  Io,               // a socket or TLS failure (see WsError::tls)
  TlsConfig,        // TLS could not be set up on our side
  Capacity,         // a message or the upgrade answer is over its size limit
  Protocol,         // the peer broke the WebSocket protocol (see WsError::protocol)
  WriteBufferFull,  // the writer's queue is full
  Utf8,             // a text message or close reason that is not UTF-8
  Url,              // not a ws or wss URL with a host
  HttpResponse,     // the upgrade was answered with another status (WsError::http_status)
  HttpFormat,       // the upgrade answer is not valid HTTP
  Timeout,          // a time limit of the session passed
};

// Why the TLS handshake failed, for Io errors.
enum class WsTlsCause {
  None,                // not a TLS failure
  NoCertificates,      // the server presented no certificate
  PeerIncompatible,    // no protocol version or cipher in common
  InvalidCertificate,  // the chain or the name did not verify
  InvalidCrl,          // a revocation list did not verify
  Other,
};

enum class WsProtocolCause {
  Other,
  HandshakeIncomplete,           // the connection ended during the upgrade
  ResetWithoutClosingHandshake,  // the connection ended without a close frame
};

struct WsError {
  WsErrorKind kind = WsErrorKind::Io;
  std::string message;
  int http_status = 0;
  WsTlsCause tls = WsTlsCause::None;
  WsProtocolCause protocol = WsProtocolCause::Other;
};

std::string_view kind_name(WsErrorKind kind);

struct WsMessage {
  enum class Type { Text, Binary, Ping, Pong, Close };
  Type type = Type::Text;
  std::string data;              // the payload; the reason of a Close
  std::uint16_t close_code = 0;  // Close only; 0 when the frame carried none
};

// What the reader delivers: messages in arrival order, then exactly one last
// item, a Close message (the peer closed) or the error that ended it.
using WsIncoming = std::expected<WsMessage, WsError>;

struct WsOptions {
  std::chrono::milliseconds connect_timeout = kWsConnectTimeout;
  std::size_t max_message_bytes = kWsMaxMessageBytes;
  std::size_t incoming_capacity = 256;
  std::size_t write_queue_capacity = 256;
  // PEM roots that replace the system's (tests).
  std::optional<std::string> root_certificates_pem;
  // The clock of every limit; nothing for the system's steady clock.
  async::TimeSource* clock = nullptr;
};

namespace detail {
class WsImpl;
struct WsJob;
}  // namespace detail

class WsSession {
 public:
  static async::Task<std::expected<WsSession, WsError>> connect(std::string url, WsOptions options);

  WsSession();  // not connected: every operation fails with AlreadyClosed
  WsSession(WsSession&&) noexcept;
  WsSession& operator=(WsSession&&) noexcept;
  // Drops the connection without a close frame.
  ~WsSession();

  // The next item of the reader; AlreadyClosed once the last one was taken.
  async::Task<WsIncoming> next();
  // The next item when one is there, without waiting (a busy reader takes
  // frames without racing waits).
  std::optional<WsIncoming> try_next();
  // Waits until next() would not wait; safe to race against other waits.
  async::Task<void> wait_readable();

  // Each send queues one frame and waits until it is written, at most
  // `limit`. When the limit passes the connection is dropped (a frame may
  // have been half written) and the session is over.
  async::Task<std::expected<void, WsError>> send_text(std::string text, std::chrono::milliseconds limit);
  async::Task<std::expected<void, WsError>> send_ping(std::string payload, std::chrono::milliseconds limit);
  async::Task<std::expected<void, WsError>> send_pong(std::string payload, std::chrono::milliseconds limit);
  // Sends a close frame; the peer's answer arrives through next().
  async::Task<std::expected<void, WsError>> close(std::uint16_t code, std::string reason,
                                                 std::chrono::milliseconds limit);
  // Drops the connection at once.
  void abort();

 private:
  async::Task<std::expected<void, WsError>> send(int type, std::string data, std::uint16_t code,
                                                 std::chrono::milliseconds limit);

  std::shared_ptr<detail::WsImpl> impl_;
  async::Sender<detail::WsJob> jobs_;
  async::Receiver<WsIncoming> incoming_;
  bool ended_ = true;
};

}  // namespace platform::net
