/*
 * Builds NIP-98 HTTP auth headers and decides whether a REST attempt should be retried.
 * RestRetry::after is called once per finished attempt, and attempts_ counts those attempts.
 * Success returns a default decision, meaning done. Transport errors and non-retriable HTTP
 * statuses fail at once. Network errors and statuses 429, 502, 503 and 504 wait 500ms, 1s and then
 * 2s, each jittered. After that, the call fails with the last error it recorded.
 */
#include "tessary_pruv_acp/relay/rest.hpp"

#include <fmt/format.h>

#include "nostr/base64.hpp"
#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/util.hpp"
#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/relay/session_state.hpp"

namespace tessary_pruv_acp::relay {

namespace {

namespace log = tessary_pruv_acp::logging;

// The waits are indexed by attempts_ - 1. Three entries allow at most four attempts in all.
constexpr std::chrono::milliseconds kRetryWaits[] = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                     std::chrono::seconds(2)};

}  // namespace

std::string nip98_authorization(const nostr::Keys& keys, std::string_view method, std::string_view url,
                                std::optional<std::string_view> body, std::int64_t created_at, nostr::Rng& rng) {
  // The auth event carries the url, method and a random nonce tag, with empty content. The nonce
  // makes each header unique, even for the same request within the same second.
  nostr::UnsignedEvent u{kKindHttpAuth,
                         {{"u", std::string(url)}, {"method", std::string(method)}, {"nonce", nostr::uuid_v4(rng)}},
                         ""};
  // The payload hash is added only when a body is given. It is the hex SHA-256 of the exact body
  // bytes that are sent.
  if (body) u.tags.push_back({"payload", nostr::to_hex(nostr::sha256(*body))});
  // The signed event JSON is base64-encoded behind the "Nostr " scheme word.
  return "Nostr " + nostr::base64_encode(nostr::sign_event(u, keys, created_at, rng).to_json());
}

bool is_retriable_status(unsigned status) { return status == 429 || status == 502 || status == 503 || status == 504; }

RetryDecision RestRetry::after(const AttemptOutcome& outcome, WallTime wall) {
  ++attempts_;
  switch (outcome.kind) {
    case AttemptOutcome::Kind::Success: return {};
    case AttemptOutcome::Kind::TransportError: return {RetryDecision::Kind::Fail, {}, outcome.error};
    case AttemptOutcome::Kind::NetworkError:
      log::warn(kRelayLogTarget, fmt::format("{} {} network error: {}", method_, url_, outcome.error));
      last_error_ = outcome.error;
      break;
    case AttemptOutcome::Kind::Status: {
      const std::string status = fmt::format("{} {}", outcome.status, outcome.reason);
      const std::string failed = fmt::format("{} {} returned HTTP {}", method_, url_, status);
      // Statuses that won't be retried, such as 400 or 404, fail right away with the method, URL
      // and status.
      if (!is_retriable_status(outcome.status)) return {RetryDecision::Kind::Fail, {}, failed};
      log::warn(kRelayLogTarget, fmt::format("{} {} returned retriable HTTP {}", method_, url_, status));
      last_error_ = failed;
      break;
    }
  }
  // Trace: the first three retriable failures get waits at index 0 to 2. On the fourth, attempts_
  // is 4, which is more than 3, so the call fails.
  if (attempts_ > std::size(kRetryWaits))
    return {RetryDecision::Kind::Fail, {}, last_error_.value_or(fmt::format("{} {} failed after retries", method_, url_))};
  const auto wait = jittered_duration(kRetryWaits[attempts_ - 1], wall);
  log::log(log::Level::Debug, kRelayLogTarget,
           fmt::format("retrying {} {} (attempt {}) in {:.1f}s", method_, url_, attempts_,
                       std::chrono::duration<double>(wait).count()));
  return {RetryDecision::Kind::Retry, wait, {}};
}

}  // namespace tessary_pruv_acp::relay
