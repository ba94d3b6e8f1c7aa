#pragma once
// The harness's HTTP client of the relay: filters posted to /query, signed
// events to /events, every attempt authorized with a fresh NIP-98 event and
// the owner-attestation tag in `x-auth-tag`, transient failures retried on
// the injectable clock (see RestRetry).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/async/clock.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/relay/error.hpp"
#include "tessary_pruv_acp/relay/jitter.hpp"

namespace platform::net {
class HttpClient;
}

namespace tessary_pruv_acp::relay {

inline constexpr std::chrono::seconds kRestRequestTimeout{10};
inline constexpr std::chrono::seconds kRestConnectTimeout{5};

// What a client shares with its clones: the HTTP client and the clock.
struct RestTransport {
  std::shared_ptr<platform::net::HttpClient> http;
  platform::async::TimeSource* clock = nullptr;  // the system's steady clock when null
  std::function<WallTime()> wall;                // the system clock when empty
};

class RestClient {
 public:
  // `auth_tag`: the owner-attestation tag, sent as compact JSON in x-auth-tag.
  RestClient(std::string_view relay_url, nostr::Keys keys, const std::optional<std::vector<std::string>>& auth_tag,
             RestTransport transport);

  // The relay's JSON answer to the filters (normally an array of events).
  platform::async::Task<std::expected<platform::json, RelayError>> query(platform::json filters);
  // The relay's JSON answer, or null for an empty answer.
  platform::async::Task<std::expected<platform::json, RelayError>> submit_event(nostr::Event event);
  // POST base_url + path under the retry schedule; the body of a 2xx answer.
  platform::async::Task<std::expected<std::string, RelayError>> bridge_post(std::string path, std::string body);

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& auth_tag_json() const { return auth_tag_json_; }

 private:
  std::string base_url_;
  nostr::Keys keys_;
  std::optional<std::string> auth_tag_json_;
  RestTransport transport_;
};

}  // namespace tessary_pruv_acp::relay
