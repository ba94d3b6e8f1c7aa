#pragma once
// What the turns need of the relay's HTTP interface: queries, event
// submission and the agent's keys for signing. The relay session's REST
// client implements it; tests use the dev relay or a small stand-in.
#include <expected>
#include <string>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/async/core.hpp"
#include "platform/json.hpp"

namespace tessary_pruv_acp::pool {

struct RelayFailure {
  // NoAnswer: the relay did not answer (time-out, transport failure, 5xx);
  // Refused: it answered, and the answer was a refusal.
  enum class Kind { NoAnswer, Refused };
  Kind kind = Kind::NoAnswer;
  std::string text;
  bool retryable() const { return kind == Kind::NoAnswer; }
};

template <class T>
using RelayResult = std::expected<T, RelayFailure>;

class RelayAccess {
 public:
  virtual ~RelayAccess() = default;
  // POST /query with a list of filters; yields the answer (an array of events).
  virtual platform::async::Task<RelayResult<platform::json>> query(platform::json filters) = 0;
  // POST /events.
  virtual platform::async::Task<RelayResult<platform::json>> submit_event(nostr::Event event) = 0;
  virtual const nostr::Keys& keys() const = 0;
};

}  // namespace tessary_pruv_acp::pool
