#pragma once
// The decisions of the harness's HTTP client of the relay (POST /query and
// /events): the NIP-98 authorization of each attempt, and the retry schedule
// (at most 4 attempts, waits 0.5, 1 and 2 s, jittered) with the statuses and
// transport failures that are worth another attempt.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/crypto.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_acp/relay/jitter.hpp"

namespace tessary_pruv_acp::relay {

inline constexpr std::uint16_t kKindHttpAuth = 27235;
inline constexpr std::string_view kAuthTagHeader = "x-auth-tag";

// "Nostr " + base64 of a signed kind-27235 event with the tags ["u", url],
// ["method", method], ["nonce", a fresh UUID v4] and, with a body,
// ["payload", sha256 hex of the body] (also for an empty body).
std::string nip98_authorization(const nostr::Keys& keys, std::string_view method, std::string_view url,
                                std::optional<std::string_view> body, std::int64_t created_at,
                                nostr::Rng& rng = nostr::system_rng());

// How one attempt ended.
struct AttemptOutcome {
  enum class Kind { Success, NetworkError, TransportError, Status } kind = Kind::Success;
  std::string error;       // NetworkError (time-out or connection failure), TransportError
  unsigned status = 0;     // Status: outside 200-299
  std::string reason;      // Status: the reason phrase ("Service Unavailable")
};

// What to do next.
struct RetryDecision {
  enum class Kind { Done, Retry, Fail } kind = Kind::Done;
  std::chrono::nanoseconds wait{};  // Retry: jittered
  std::string error;                // Fail: the detail of the HTTP error
};

class RestRetry {
 public:
  RestRetry(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}
  RetryDecision after(const AttemptOutcome& outcome, WallTime wall);
  unsigned attempts() const { return attempts_; }

 private:
  std::string method_;
  std::string url_;
  unsigned attempts_ = 0;
  std::optional<std::string> last_error_;
};

bool is_retriable_status(unsigned status);

}  // namespace tessary_pruv_acp::relay
