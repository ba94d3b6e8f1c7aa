/*
 * Holds the steps for opening and keeping a relay connection: sizing the event buffer from the
 * environment, sorting connect errors into terminal and retryable, the retry ladder for the first
 * connect, the signed AUTH frame and the AUTH handshake, and ping/pong liveness. AuthHandshake
 * keeps messages that arrive before authentication ends, and take_buffer returns them as text
 * through relay_message_text, so nothing read meanwhile is lost. KeepAlive needs reset at each new
 * connection so that its pong and stability clocks start from that moment.
 */
#include "tessary_pruv_acp/relay/connect.hpp"

#include <fmt/format.h>

#include "nostr/auth_events.hpp"
#include "platform/environment.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_acp/config/logging.hpp"

namespace tessary_pruv_acp::relay {

namespace {

namespace log = tessary_pruv_acp::logging;
using platform::json;

}  // namespace

// Accepts only an unsigned decimal with an optional leading '+'. A missing, non-UTF-8, empty or
// non-digit value gives kDefaultEventBuffer. For example, "+64" gives 64, "-3" and "12a" give the
// default, and "0" gives 1.
std::size_t event_channel_capacity(const platform::Environment& env) {
  const auto raw = env.get(kEventBufferVar);
  if (!raw || !platform::is_valid_utf8(*raw)) return kDefaultEventBuffer;
  std::string_view text = *raw;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultEventBuffer;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultEventBuffer;
    const auto d = static_cast<std::size_t>(c - '0');
    // Stops before value * 10 + d would pass SIZE_MAX, so an overflowing number yields the default
    // instead of wrapping.
    if (value > (SIZE_MAX - d) / 10) return kDefaultEventBuffer;
    value = value * 10 + d;
  }
  return value < 2 ? 1 : value;
}

// True means a retry cannot help. Closed connections, timeouts and a missing challenge are
// retried; JSON, HTTP-kind and unexpected-message errors are not.
bool is_terminal_connect_error(const RelayError& error) {
  using K = RelayError::Kind;
  switch (error.kind()) {
    case K::NoAuthChallenge:
    case K::ConnectionClosed:
    case K::Timeout: return false;
    case K::Json:
    case K::Http:
    case K::UnexpectedMessage: return true;
    case K::AuthFailed: {
      // A relay that answers "error: ..." may accept a later attempt.
      std::string_view text = error.detail();
      while (std::size_t n = platform::leading_space_len(text)) text.remove_prefix(n);
      return !text.starts_with("error:");
    }
    case K::WebSocket: break;
  }
  const auto& ws = error.websocket_failure();
  // A WebSocket error that carries no failure detail is retried.
  if (!ws) return false;
  using W = WebSocketFailure::Kind;
  switch (ws->kind) {
    case W::ClosedNormally:
    case W::AlreadyClosed:
    case W::WriteBufferFull: return false;
    // An I/O failure is terminal only when it is a certificate problem.
    case W::Io: return ws->certificate_problem;
    case W::Protocol: return !ws->incomplete_or_reset;
    case W::HttpResponse:
      // 408, 429 and every 5xx status are retried; any other status, such as 401 or 404, is
      // terminal.
      return !(ws->http_status == 408 || ws->http_status == 429 || (ws->http_status >= 500 && ws->http_status <= 599));
    case W::TlsConfig:
    case W::Capacity:
    case W::Utf8:
    case W::AttackAttempt:
    case W::Url:
    case W::HttpFormat: return true;
  }
  return true;
}

// Detects name-resolution failures by a case-sensitive substring search of the message for
// resolver wordings.
bool is_dns_error(const RelayError& error) {
  const std::string text = error.message();
  for (std::string_view marker : {"nodename nor servname", "Name or service not known", "No such host",
                                  "failed to lookup address"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

LadderStep InitialConnect::on_failure(const RelayError& error, WallTime wall) {
  if (is_terminal_connect_error(error)) {
    log::warn(kRelayLogTarget, fmt::format("initial relay connect failed with terminal error: {}", error.message()));
    return {LadderStep::Kind::GiveUp, {}};
  }
  log::warn(kRelayLogTarget, fmt::format("initial relay connect attempt {} failed: {}", attempt_, error.message()));
  if (attempt_ >= kInitialConnectRetries) return {LadderStep::Kind::GiveUp, {}};
  ++attempt_;
  // After the increment, attempt n waits a base of 2^(n-1) seconds before jitter: attempt 1 waits
  // about 1s, attempt 3 about 4s.
  const auto wait = jittered_duration(std::chrono::seconds(1) * (1 << (attempt_ - 1)), wall);
  log::info(kRelayLogTarget, fmt::format("retrying initial relay connect (attempt {}) in {:.1f}s", attempt_,
                                         std::chrono::duration<double>(wait).count()));
  return {LadderStep::Kind::Wait, wait};
}

// Builds ["AUTH",<signed event>]. A relay URL that fails to parse or is not ws/wss becomes an
// HTTP-kind error before anything is signed.
std::expected<std::string, RelayError> auth_frame(const nostr::Keys& keys, std::string_view relay_url,
                                                  std::string_view challenge,
                                                  const std::optional<std::vector<std::string>>& attestation,
                                                  std::int64_t created_at) {
  auto url = platform::parse_url(relay_url);
  if (!url) return std::unexpected(RelayError::http(fmt::format("invalid relay URL: {}", url.error())));
  if (url->scheme != "ws" && url->scheme != "wss")
    return std::unexpected(RelayError::http(fmt::format("invalid relay URL: unsupported scheme {}", url->scheme)));
  nostr::UnsignedEvent u = nostr::build_auth_event(relay_url, challenge);
  if (attestation) u.tags.emplace_back(*attestation);
  const auto event = nostr::sign_event(u, keys, created_at);
  return "[\"AUTH\"," + event.to_json() + "]";
}

// While waiting_for_ok_ is false, only a challenge moves the handshake on; while it is true, only
// an OK decides it, and a rejection becomes AuthFailed with the relay's message. A frame that
// fails to parse fails the handshake.
AuthHandshake::Step AuthHandshake::on_text(std::string_view text) {
  auto parsed = parse_relay_message(text);
  if (!parsed) return {Step::Kind::Failed, {}, parsed.error()};
  if (!waiting_for_ok_) {
    if (auto* auth = std::get_if<RelayMessage::Auth>(&parsed->value)) return {Step::Kind::Challenge, auth->challenge, {}};
  } else if (auto* ok = std::get_if<RelayMessage::Ok>(&parsed->value)) {
    if (!ok->accepted) return {Step::Kind::Failed, {}, RelayError::auth_failed(ok->message)};
    log::log(log::Level::Debug, kRelayLogTarget,
             fmt::format("NIP-42 authentication successful (event {})", ok->event_id));
    return {Step::Kind::Authenticated, {}, {}};
  }
  // Everything else, such as an OK while waiting_for_ok_ is false or an AUTH while it is true, is
  // buffered and a default Step is returned.
  buffer_.push_back(std::move(*parsed));
  return {};
}

// Drops buffered AUTH challenges, re-serializes the rest in arrival order and empties the buffer.
std::vector<std::string> AuthHandshake::take_buffer() {
  std::vector<std::string> out;
  for (const auto& m : buffer_)
    if (!std::holds_alternative<RelayMessage::Auth>(m.value)) out.push_back(relay_message_text(m));
  buffer_.clear();
  return out;
}

std::string relay_message_text(const RelayMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, RelayMessage::Event>) {
          // The subscription id goes through the JSON encoder so that quotes and escapes stay
          // valid.
          return "[\"EVENT\"," + platform::dump(json(m.subscription_id)) + "," + m.event.to_json() + "]";
        } else if constexpr (std::is_same_v<M, RelayMessage::Ok>) {
          return platform::dump(json::array({"OK", m.event_id, m.accepted, m.message}));
        } else if constexpr (std::is_same_v<M, RelayMessage::Eose>) {
          return platform::dump(json::array({"EOSE", m.subscription_id}));
        } else if constexpr (std::is_same_v<M, RelayMessage::Closed>) {
          return platform::dump(json::array({"CLOSED", m.subscription_id, m.message}));
        } else if constexpr (std::is_same_v<M, RelayMessage::Notice>) {
          return platform::dump(json::array({"NOTICE", m.message}));
        } else {
          return platform::dump(json::array({"AUTH", m.challenge}));
        }
      },
      message.value);
}

// With no ping outstanding, the caller is asked to send one. With one outstanding, the connection
// is dead once the gap since the last pong exceeds kPongLimit.
KeepAlive::Action KeepAlive::on_tick(Instant now) {
  if (!ping_outstanding_) return Action::SendPing;
  if (now - last_pong_ > kPongLimit) {
    log::warn(kRelayLogTarget, "no pong received within 10s — connection dead, reconnecting");
    return Action::Dead;
  }
  return Action::Nothing;
}

void KeepAlive::on_pong(Instant now) {
  last_pong_ = now;
  ping_outstanding_ = false;
}

// True only once per connection, the first time it has lasted longer than kStableAfter; it returns
// false again until reset.
bool KeepAlive::became_stable(Instant now) {
  if (stable_ || now - connected_since_ <= kStableAfter) return false;
  stable_ = true;
  log::log(log::Level::Debug, kRelayLogTarget,
           fmt::format("connection stable for >{}s — backoff ladder reset", kStableAfter.count()));
  return true;
}

void KeepAlive::reset(Instant now) {
  ping_outstanding_ = false;
  stable_ = false;
  last_pong_ = now;
  connected_since_ = now;
}

}  // namespace tessary_pruv_acp::relay
