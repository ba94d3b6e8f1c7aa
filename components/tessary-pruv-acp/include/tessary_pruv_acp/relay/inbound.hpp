#pragma once
// What the relay session does with each text frame the relay sends while the
// session is up: new channel events and membership notices go once to the
// main loop, owner control frames to their own channel, subscriptions that
// the relay closes are renewed, the rate gate is armed, and the connection
// is given up when authentication fails.
//
// The handler does no I/O. Hand-offs to the main loop are non-blocking
// tries through InboundPorts; writes are returned as a step for the caller
// to perform, whose outcome comes back through complete_resubscribe.
#include <optional>
#include <string>
#include <string_view>

#include "nostr/keys.hpp"
#include "tessary_pruv_acp/relay/session_state.hpp"

namespace tessary_pruv_acp::relay {

enum class TrySend { Delivered, Full, Closed };

// The main loop's channels as the relay task sees them.
class InboundPorts {
 public:
  virtual ~InboundPorts() = default;
  virtual TrySend try_send_event(TessaryPruvEvent event) = 0;
  virtual TrySend try_send_control(nostr::Event event) = 0;
  // The marker that the connection broke; never waits.
  virtual TrySend try_send_connection_lost() { return TrySend::Closed; }
  virtual std::size_t event_capacity() const = 0;
  virtual std::size_t event_used() const = 0;
};

struct InboundContext {
  std::string agent_hex;
  // The relay's own key (its information document's `self`): membership
  // notices count only when it signed them. Absent: not checked.
  std::optional<nostr::PublicKey> relay_self;
  Instant now{};
  WallTime wall{};
  std::int64_t now_secs = 0;
};

// A subscription whose REQ is to be written again.
struct Resubscribe {
  enum class Kind { Channel, Membership, ObserverControl } kind = Kind::Channel;
  ChannelId channel;   // Channel only
  std::string frame;   // the REQ text
};

struct InboundStep {
  enum class Kind {
    Keep,          // nothing to do
    Reconnect,     // the connection must be rebuilt
    Authenticate,  // answer `challenge` with an AUTH
    Resubscribe,   // write `resubscribe.frame`, then complete_resubscribe
  };
  Kind kind = Kind::Keep;
  std::string challenge;
  Resubscribe resubscribe;
};

InboundStep handle_text_message(BgState& state, std::string_view text, const InboundContext& ctx,
                                InboundPorts& ports);
// Records a written (or failed) re-subscription; false: rebuild the connection.
bool complete_resubscribe(BgState& state, const Resubscribe& resubscribe, bool written);

}  // namespace tessary_pruv_acp::relay
