#pragma once
// The decisions of setup mode, kept free of I/O: which rules apply, which
// mentions earn a configuration nudge, and the nudge itself. The listener
// task around them only connects, subscribes and hands events over.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_acp/config/channel_filter.hpp"
#include "tessary_pruv_acp/config/config.hpp"
#include "tessary_pruv_acp/config/setup_payload.hpp"
#include "platform/async/core.hpp"
#include "tessary_pruv_acp/filter/match.hpp"
#include "tessary_pruv_acp/filter/rule.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace platform {
class Environment;
}

namespace tessary_pruv_acp::setup_mode {

// The kinds setup mode listens to when none are configured: channel
// messages and forum posts.
inline const std::vector<std::uint32_t> kDefaultSetupKinds = {9, 46010};

// The rule that admits a mention of the agent in any channel.
filter::SubscriptionRule mentions_rule(std::vector<std::uint32_t> kinds);

// The rules of setup mode: the rules file in the config subscribe mode (the
// mention rule when it cannot be loaded, with a warning), else the mention
// rule for the configured kinds.
std::vector<filter::SubscriptionRule> build_setup_subscription_rules(const config::Config& config);

// The events a nudge was attempted for. Bounded: past `capacity` the oldest
// is forgotten, so a very long-lived listener does not grow without end (a
// redelivery of so old an event is the only thing that could nudge twice).
inline constexpr std::size_t kNudgedCapacity = 4096;

class NudgedSet {
 public:
  explicit NudgedSet(std::size_t capacity = kNudgedCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // True when the id was new (and is now held).
  bool insert(const std::string& event_id);
  bool contains(const std::string& event_id) const { return ids_.contains(event_id); }
  std::size_t size() const { return ids_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

// True when a nudge is to be sent; records the event before it is built, so
// a nudge that fails is never tried again. Logs the refusals.
bool should_nudge_for_event(const std::string& event_id, bool author_allowed, bool rule_matched, NudgedSet& nudged);

// True when some `p` tag names the agent (exact text of the second element).
bool mentions_agent(const nostr::Event& event, std::string_view agent_hex);

// The signed nudge answering `event` in its thread, mentioning its author;
// or "invalid root event id: {}", "failed to build setup nudge: {}",
// "failed to sign setup nudge: {}".
std::expected<nostr::Event, std::string> build_setup_nudge(const tessary_pruv_sdk::Uuid& channel,
                                                           const nostr::Event& event,
                                                           const config::SetupPayload& payload,
                                                           const nostr::Keys& keys, std::int64_t created_at);

// The owner-attestation tag from TESSARY_PRUV_AUTH_TAG: nothing when the
// variable is unset or empty; an error naming the variable when it is set but
// not valid UTF-8 or does not parse, because running on without it would
// quietly drop the owner's attestation from every relay connection.
std::expected<std::optional<nostr::Tag>, std::string> read_auth_tag(const platform::Environment& env);

inline constexpr std::string_view kAuthTagVar = "TESSARY_PRUV_AUTH_TAG";

// What the listener needs of its relay connection and of the author gate.
// Errors are the relay's texts.
class SetupSession {
 public:
  virtual ~SetupSession() = default;
  using Done = std::expected<void, std::string>;

  virtual platform::async::Task<Done> set_startup_watermark(std::int64_t seconds) = 0;
  virtual platform::async::Task<Done> subscribe_membership_notifications() = 0;
  // Canonical identifiers of the channels the agent belongs to.
  virtual platform::async::Task<std::expected<std::vector<std::string>, std::string>> discover_channels() = 0;
  virtual platform::async::Task<Done> subscribe_channel(std::string channel, config::ChannelFilter filter) = 0;
  virtual platform::async::Task<Done> unsubscribe_channel(std::string channel) = 0;
  // The next event with its channel; nothing when the stream ended or the
  // connection reported itself lost.
  struct Item {
    nostr::Event event;
    std::string channel;
  };
  virtual platform::async::Task<std::optional<Item>> next() = 0;
  virtual platform::async::Task<Done> reconnect() = 0;
  virtual platform::async::Task<Done> publish(nostr::Event event) = 0;
  // The author gate for this event's channel (direct-message channels and
  // unresolvable ones are judged as direct messages).
  virtual platform::async::Task<bool> author_allowed(std::string author_hex, std::string channel) = 0;
};

// Steps after the connection is open: watermark, membership, discovery,
// subscriptions, then one event at a time until the relay task is gone
// (success). An error ends setup mode with its text.
platform::async::Task<std::expected<void, std::string>> serve_setup_listener(
    const config::Config& config, const config::SetupPayload& payload, SetupSession& session,
    std::int64_t startup_watermark, const filter::FilterRuntime& runtime, std::size_t nudged_capacity = kNudgedCapacity);

}  // namespace tessary_pruv_acp::setup_mode
