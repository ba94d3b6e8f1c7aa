#pragma once
// The harness's one authenticated relay session. `HarnessRelay::connect`
// opens it (retrying transient failures over the initial ladder) and hands
// the connection to a background task that owns it from then on: it keeps
// it alive, hands inbound events on, carries out commands, reconnects and
// re-subscribes by itself, and paces what the relay's rate limit deferred.
// Everything else talks to the task through the command channel.
//
// Where the task delivers is an InboundPorts: by default two bounded
// channels (events with connection-lost markers, owner control frames) that
// the handle exposes; a main loop that has one typed inbox passes its own
// ports instead and takes everything from there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_set.hpp"
#include "tessary_pruv_acp/observer/publisher.hpp"
#include "tessary_pruv_acp/relay/commands.hpp"
#include "tessary_pruv_acp/relay/inbound.hpp"
#include "tessary_pruv_acp/relay/rest_client.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace tessary_pruv_acp::relay {

inline constexpr std::chrono::seconds kWsSendLimit{10};
inline constexpr std::chrono::seconds kShutdownWait{5};

// The marker put on the event channel when the task found the connection
// broken (it is already reconnecting by itself).
struct ConnectionLost {};
using RelayEventItem = std::variant<TessaryPruvEvent, ConnectionLost>;

// InboundPorts over two bounded channels; the receivers see them closed
// once the ports are gone (the task ended).
class ChannelPorts final : public InboundPorts {
 public:
  struct Receivers {
    platform::async::Receiver<RelayEventItem> events;
    platform::async::Receiver<nostr::Event> control;
  };
  static std::pair<std::shared_ptr<ChannelPorts>, Receivers> make(std::size_t capacity);

  TrySend try_send_event(TessaryPruvEvent event) override;
  TrySend try_send_control(nostr::Event event) override;
  TrySend try_send_connection_lost() override;
  std::size_t event_capacity() const override { return capacity_; }
  std::size_t event_used() const override { return events_tx_.size(); }

 private:
  ChannelPorts() = default;
  std::size_t capacity_ = 0;
  platform::async::Sender<RelayEventItem> events_tx_;
  platform::async::Sender<nostr::Event> control_tx_;
};

struct RelaySettings {
  std::string relay_url;  // ws or wss
  nostr::Keys keys;
  // The owner-attestation tag, added to the AUTH event and sent by the REST client.
  std::optional<std::vector<std::string>> auth_tag;
  // Membership notices count only when signed by this key. Absent: taken
  // from the relay's information document (`self`) when it names one.
  std::optional<nostr::PublicKey> relay_self;
  bool look_up_relay_self = true;
  platform::async::TimeSource* clock = nullptr;  // the system's steady clock when null
  std::function<WallTime()> wall;                // the system clock when empty
  std::optional<std::string> root_certificates_pem;  // tests
};

class HarnessRelay {
 public:
  // Returns once the relay accepted the AUTH; an error is final. With no
  // ports, the handle's own channels (capacity from the environment) serve.
  static platform::async::Task<std::expected<HarnessRelay, RelayError>> connect(
      RelaySettings settings, std::shared_ptr<InboundPorts> ports = nullptr);

  HarnessRelay(HarnessRelay&&) noexcept;
  HarnessRelay& operator=(HarnessRelay&&) noexcept;
  // Puts Shutdown on the command channel when there is room and aborts the task.
  ~HarnessRelay();

  // The handle's own channels; empty when connect was given ports.
  platform::async::Receiver<RelayEventItem>* events();
  platform::async::Receiver<nostr::Event>* observer_control();

  // Sends Shutdown and waits for the task at most 5 s, then aborts it.
  platform::async::Task<void> shutdown();

  // Queues a command, waiting for room; ConnectionClosed once the task is gone.
  platform::async::Task<std::expected<void, RelayError>> send(RelayCommand command);
  // Never waits; a full channel loses the command (ConnectionClosed).
  std::expected<void, RelayError> try_send(RelayCommand command);

  platform::async::Task<std::expected<void, RelayError>> subscribe_channel(ChannelId channel, ChannelFilter filter,
                                                                           std::optional<std::int64_t> since = {});
  platform::async::Task<std::expected<void, RelayError>> unsubscribe_channel(ChannelId channel);
  platform::async::Task<std::expected<void, RelayError>> subscribe_membership_notifications();
  platform::async::Task<std::expected<void, RelayError>> subscribe_observer_control();
  platform::async::Task<std::expected<void, RelayError>> set_startup_watermark(std::int64_t timestamp);
  // Asks the task for a fresh connection (the main loop's answer to a lost one).
  platform::async::Task<std::expected<void, RelayError>> reconnect();

  platform::async::Task<std::expected<void, RelayError>> publish_event(nostr::Event event);
  std::expected<void, RelayError> try_publish_event(nostr::Event event);
  // Kind 20001 with the status as content.
  platform::async::Task<std::expected<void, RelayError>> publish_presence(std::string status);
  // Kind 20002 for the channel, created now, signed with the agent's keys.
  nostr::Event typing_event(const ChannelId& channel, const std::optional<std::string>& root,
                            const std::optional<std::string>& reply) const;
  // The observer publisher's way into the session.
  std::shared_ptr<observer::RelayEventPublisher> event_publisher() const;

  RestClient rest_client() const;
  // The agent's channels (member lists naming it) with their names and
  // types; archived channels are left out.
  platform::async::Task<std::expected<std::map<ChannelId, DiscoveredChannel>, RelayError>> discover_channels() const;
  const std::string& relay_url() const { return settings_->relay_url; }
  const nostr::Keys& keys() const { return settings_->keys; }

 private:
  HarnessRelay() = default;
  std::int64_t now_secs() const;

  std::shared_ptr<const RelaySettings> settings_;
  std::optional<platform::async::Receiver<RelayEventItem>> events_;
  std::optional<platform::async::Receiver<nostr::Event>> control_;
  platform::async::Sender<RelayCommand> commands_;
  std::unique_ptr<platform::async::TaskSet<void>> task_;
  RestTransport rest_;
};

}  // namespace tessary_pruv_acp::relay
