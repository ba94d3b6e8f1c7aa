/*
 * Opens the relay connection, retrying through the initial connect ladder, then hands the live
 * session to one background task and talks to it only through a bounded channel of RelayCommand
 * values. Every subscribe, publish and reconnect request becomes such a command. Inbound and
 * observer-control events come back through ChannelPorts, whose receivers the relay keeps only
 * when it created the ports itself. Channel discovery goes through a RestClient that shares one
 * HTTP client and the settings' clocks. shutdown asks the task to stop and waits a bounded time,
 * while the destructor only sends a best-effort stop and then aborts.
 */
#include "tessary_pruv_acp/relay/harness_relay.hpp"

#include <fmt/format.h>

#include "platform/async/timeout.hpp"
#include "platform/environment.hpp"
#include "platform/net/http_client.hpp"
#include "task.hpp"
#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/relay/connect.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace tessary_pruv_acp::relay {

namespace {

namespace async = platform::async;
namespace net = platform::net;
namespace log = tessary_pruv_acp::logging;
using async::Task;

constexpr std::chrono::seconds kInformationLimit{5};

template <class T>
TrySend try_put(async::Sender<T>& tx, T value) {
  auto sent = tx.try_send(std::move(value));
  if (sent) return TrySend::Delivered;
  return sent.error().is_full() ? TrySend::Full : TrySend::Closed;
}

// The relay's own key from its information document, when it names one.
Task<std::optional<nostr::PublicKey>> relay_self_key(net::HttpClient& http, const std::string& relay_url) {
  net::HttpRequest request;
  request.url = rest_base_url(relay_url);
  request.headers.emplace_back("Accept", "application/nostr+json");
  request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kInformationLimit);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kInformationLimit);
  // Caps the information document at 256 KiB; the 5s limit applies both to connecting and to the
  // whole request.
  request.max_body_bytes = 256 * 1024;
  auto answer = co_await http.fetch(std::move(request));
  // Any failure yields nullopt rather than an error: transport, a non-200 status, a body that is
  // not a JSON object, or a missing or bad "self" key.
  if (!answer || answer->status != 200) co_return std::nullopt;
  auto document = platform::json::parse(answer->body, nullptr, false);
  if (!document.is_object()) co_return std::nullopt;
  auto self = document.find("self");
  if (self == document.end() || !self->is_string()) co_return std::nullopt;
  auto key = nostr::PublicKey::from_hex(self->get<std::string>());
  if (!key) co_return std::nullopt;
  co_return *key;
}

class CommandPublisher final : public observer::RelayEventPublisher {
 public:
  explicit CommandPublisher(async::Sender<RelayCommand> tx) : tx_(std::move(tx)) {}
  // Waits for room in the command channel rather than dropping. The only failure is a closed
  // channel, reported as the connection-closed message.
  Task<std::expected<void, std::string>> publish_event(nostr::Event event) override {
    RelayCommand command{RelayCommand::PublishEvent{std::move(event)}};
    auto sent = co_await tx_.send(std::move(command));
    if (!sent) co_return std::unexpected(RelayError::connection_closed().message());
    co_return std::expected<void, std::string>{};
  }

 private:
  async::Sender<RelayCommand> tx_;
};

}  // namespace

// Both channels share one capacity, raised to at least 1. The sending side is shared, and the
// receivers go to whoever consumes the events.
std::pair<std::shared_ptr<ChannelPorts>, ChannelPorts::Receivers> ChannelPorts::make(std::size_t capacity) {
  std::shared_ptr<ChannelPorts> ports(new ChannelPorts());
  ports->capacity_ = std::max<std::size_t>(capacity, 1);
  auto [events_tx, events_rx] = async::make_bounded_channel<RelayEventItem>(ports->capacity_);
  auto [control_tx, control_rx] = async::make_bounded_channel<nostr::Event>(ports->capacity_);
  ports->events_tx_ = std::move(events_tx);
  ports->control_tx_ = std::move(control_tx);
  return {ports, Receivers{std::move(events_rx), std::move(control_rx)}};
}

TrySend ChannelPorts::try_send_event(TessaryPruvEvent event) { return try_put(events_tx_, RelayEventItem{std::move(event)}); }
TrySend ChannelPorts::try_send_control(nostr::Event event) { return try_put(control_tx_, std::move(event)); }
// Connection loss travels on the events channel, so it arrives after every event already queued.
TrySend ChannelPorts::try_send_connection_lost() { return try_put(events_tx_, RelayEventItem{ConnectionLost{}}); }

// Retries open_session until it succeeds or the ladder gives up, in which case the last error is
// returned. The HTTP client, ports and command channel are created only after a session is open.
Task<std::expected<HarnessRelay, RelayError>> HarnessRelay::connect(RelaySettings settings,
                                                                   std::shared_ptr<InboundPorts> ports) {
  auto& clock = clock_of(settings);
  InitialConnect ladder;
  std::optional<OpenedSession> opened;
  for (;;) {
    auto attempt = co_await open_session(settings);
    if (attempt) {
      opened.emplace(std::move(*attempt));
      break;
    }
    const LadderStep step = ladder.on_failure(attempt.error(), wall_of(settings));
    if (step.kind == LadderStep::Kind::GiveUp) co_return std::unexpected(attempt.error());
    // The sleep runs on the settings' clock; a step that is neither GiveUp nor Wait retries at
    // once.
    if (step.kind == LadderStep::Kind::Wait) co_await async::sleep_for(clock, step.wait);
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  HarnessRelay relay;
  relay.rest_.http = std::make_shared<net::HttpClient>(executor, net::HttpClientConfig{"tessary-pruv", &clock});
  relay.rest_.clock = settings.clock;
  relay.rest_.wall = settings.wall;

  std::optional<nostr::PublicKey> relay_self = settings.relay_self;
  // An explicit key in the settings wins; the information document is fetched only when lookup is
  // enabled and no key was given.
  if (!relay_self && settings.look_up_relay_self) relay_self = co_await relay_self_key(*relay.rest_.http, settings.relay_url);
  if (!relay_self)
    log::warn(kRelayLogTarget,
              "the relay names no key of its own — membership notices are taken from any author");

  // With caller-supplied ports, the receivers live elsewhere, so events() and observer_control()
  // return null for this relay.
  if (!ports) {
    auto [own, receivers] = ChannelPorts::make(event_channel_capacity(platform::process_environment()));
    ports = std::move(own);
    relay.events_.emplace(std::move(receivers.events));
    relay.control_.emplace(std::move(receivers.control));
  }
  auto [commands_tx, commands_rx] = async::make_bounded_channel<RelayCommand>(kCommandChannelCapacity);
  relay.commands_ = std::move(commands_tx);
  // Settings are moved only here, after the lookup above has read relay_url from them.
  relay.settings_ = std::make_shared<const RelaySettings>(std::move(settings));
  relay.task_ = std::make_unique<async::TaskSet<void>>(executor);
  relay.task_->spawn(run_background_task(TaskParams{relay.settings_, relay_self, std::move(ports), std::move(commands_rx)},
                                         std::move(*opened)));
  co_return std::move(relay);
}

HarnessRelay::HarnessRelay(HarnessRelay&&) noexcept = default;
HarnessRelay& HarnessRelay::operator=(HarnessRelay&&) noexcept = default;

// Non-blocking: the stop command is sent only if there is room, and the task is then aborted
// regardless.
HarnessRelay::~HarnessRelay() {
  if (commands_.valid()) (void)commands_.try_send(RelayCommand{RelayCommand::Shutdown{}});
  if (task_) task_->abort_all();
}

async::Receiver<RelayEventItem>* HarnessRelay::events() { return events_ ? &*events_ : nullptr; }
async::Receiver<nostr::Event>* HarnessRelay::observer_control() { return control_ ? &*control_ : nullptr; }

Task<void> HarnessRelay::shutdown() {
  if (!task_) co_return;
  RelayCommand command{RelayCommand::Shutdown{}};
  // A failed send means the channel is closed, so the result is ignored and the bounded join below
  // still runs.
  auto sent = co_await commands_.send(std::move(command));
  (void)sent;
  auto& clock = clock_of(*settings_);
  auto ended = co_await async::timeout(clock, kShutdownWait, task_->join_next());
  if (!ended) {
    log::warn(kRelayLogTarget, "relay background task did not finish in 5s — aborting");
    const bool stopped = co_await task_->shutdown(clock, kShutdownWait);
    (void)stopped;
  }
  // Clearing task_ makes a second shutdown return at once.
  task_.reset();
}

// Waits for channel space; a failure here only ever means the command channel is closed.
Task<std::expected<void, RelayError>> HarnessRelay::send(RelayCommand command) {
  auto sent = co_await commands_.send(std::move(command));
  if (!sent) co_return std::unexpected(RelayError::connection_closed());
  co_return std::expected<void, RelayError>{};
}

std::expected<void, RelayError> HarnessRelay::try_send(RelayCommand command) {
  // A full channel and a closed one both come back as connection-closed.
  if (!commands_.try_send(std::move(command))) return std::unexpected(RelayError::connection_closed());
  return {};
}

Task<std::expected<void, RelayError>> HarnessRelay::subscribe_channel(ChannelId channel, ChannelFilter filter,
                                                                      std::optional<std::int64_t> since) {
  return send(RelayCommand{RelayCommand::Subscribe{channel, std::move(filter), since}});
}
Task<std::expected<void, RelayError>> HarnessRelay::unsubscribe_channel(ChannelId channel) {
  return send(RelayCommand{RelayCommand::Unsubscribe{channel}});
}
Task<std::expected<void, RelayError>> HarnessRelay::subscribe_membership_notifications() {
  return send(RelayCommand{RelayCommand::SubscribeMembership{}});
}
Task<std::expected<void, RelayError>> HarnessRelay::subscribe_observer_control() {
  return send(RelayCommand{RelayCommand::SubscribeObserverControl{}});
}
Task<std::expected<void, RelayError>> HarnessRelay::set_startup_watermark(std::int64_t timestamp) {
  return send(RelayCommand{RelayCommand::SetStartupWatermark{timestamp}});
}
Task<std::expected<void, RelayError>> HarnessRelay::reconnect() {
  log::warn(kRelayLogTarget, "relay connection lost — reconnecting…");
  return send(RelayCommand{RelayCommand::Reconnect{}});
}
Task<std::expected<void, RelayError>> HarnessRelay::publish_event(nostr::Event event) {
  return send(RelayCommand{RelayCommand::PublishEvent{std::move(event)}});
}
std::expected<void, RelayError> HarnessRelay::try_publish_event(nostr::Event event) {
  return try_send(RelayCommand{RelayCommand::PublishEvent{std::move(event)}});
}
Task<std::expected<void, RelayError>> HarnessRelay::publish_presence(std::string status) {
  // Stamped with the settings' wall clock in whole seconds.
  return publish_event(build_presence_event(settings_->keys, status, now_secs()));
}

nostr::Event HarnessRelay::typing_event(const ChannelId& channel, const std::optional<std::string>& root,
                                        const std::optional<std::string>& reply) const {
  return build_typing_event(settings_->keys, channel, root, reply, now_secs());
}

std::shared_ptr<observer::RelayEventPublisher> HarnessRelay::event_publisher() const {
  return std::make_shared<CommandPublisher>(commands_);
}

RestClient HarnessRelay::rest_client() const {
  return RestClient(settings_->relay_url, settings_->keys, settings_->auth_tag, rest_);
}

// Runs two queries: first the member lists whose #p tag names this agent, then metadata for the
// channels found. With no memberships, the second query is skipped and an empty map is returned.
Task<std::expected<std::map<ChannelId, DiscoveredChannel>, RelayError>> HarnessRelay::discover_channels() const {
  auto client = rest_client();
  const std::string agent = settings_->keys.public_key().to_hex();
  platform::json member_filter = platform::json::array({{{"kinds", {kKindChannelMembers}}, {"#p", {agent}}}});
  auto lists = co_await client.query(std::move(member_filter));
  if (!lists) co_return std::unexpected(lists.error());
  auto members = member_channels_from_answer(*lists);
  if (!members) co_return std::unexpected(members.error());
  if (members->empty()) {
    log::log(log::Level::Debug, kRelayLogTarget, "discovered 0 channel(s)");
    co_return std::map<ChannelId, DiscoveredChannel>{};
  }
  platform::json metadata_filter = platform::json::array({channel_metadata_filter(*members)});
  auto metadata = co_await client.query(std::move(metadata_filter));
  if (!metadata) co_return std::unexpected(metadata.error());
  auto channels = merge_discovered_channels(*members, *metadata);
  log::log(log::Level::Debug, kRelayLogTarget, fmt::format("discovered {} channel(s)", channels.size()));
  co_return channels;
}

std::int64_t HarnessRelay::now_secs() const { return unix_secs(wall_of(*settings_)); }

}  // namespace tessary_pruv_acp::relay
