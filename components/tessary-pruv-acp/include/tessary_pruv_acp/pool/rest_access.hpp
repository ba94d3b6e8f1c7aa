#pragma once
// The relay's HTTP client as the pool's RelayAccess.
#include "tessary_pruv_acp/pool/relay_access.hpp"
#include "tessary_pruv_acp/relay/rest_client.hpp"

namespace tessary_pruv_acp::pool {

// An HTTP status below 500 is the relay's definite answer; a time-out, a
// transport failure or a 5xx means it did not answer.
RelayFailure relay_failure(const relay::RelayError& error);

class RestRelayAccess final : public RelayAccess {
 public:
  RestRelayAccess(relay::RestClient rest, nostr::Keys keys) : rest_(std::move(rest)), keys_(std::move(keys)) {}
  platform::async::Task<RelayResult<platform::json>> query(platform::json filters) override;
  platform::async::Task<RelayResult<platform::json>> submit_event(nostr::Event event) override;
  const nostr::Keys& keys() const override { return keys_; }

 private:
  relay::RestClient rest_;
  nostr::Keys keys_;
};

}  // namespace tessary_pruv_acp::pool
