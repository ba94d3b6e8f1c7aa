/*
 * Runs the long-lived harness and the setup-mode listener, each on its own io_context via
 * run_on_runtime. harness_main starts the agents, connects to the relay, resolves the owner,
 * discovers channels and subscribes by rule. It then builds the prompt context and pool driver and
 * hands them to MainLoop through the PoolPort and RelayPort adapters. Inputs reach the loop
 * through one inbox channel: the relay pushes through InboxPorts, and feeder tasks push pool
 * output, timer ticks and the shutdown signal. Setup failures after the agents start shut down the
 * started agents, and the relay once connected, before the error is returned. setup_main starts no
 * pool and drives the setup listener through SetupPort.
 */
#include "tessary_pruv_acp/main_loop/harness_main.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "nostr/hex.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "tessary_pruv_acp/config/base_prompt.hpp"
#include "tessary_pruv_acp/config/channel_filter.hpp"
#include "tessary_pruv_acp/config/rules.hpp"
#include "tessary_pruv_acp/helpers/helper_commands.hpp"
#include "tessary_pruv_acp/main_loop/loop.hpp"
#include "tessary_pruv_acp/pool/context.hpp"
#include "tessary_pruv_acp/pool/driver.hpp"
#include "tessary_pruv_acp/pool/marks.hpp"
#include "tessary_pruv_acp/pool/relay_access.hpp"
#include "tessary_pruv_acp/pool/respawn.hpp"
#include "tessary_pruv_acp/pool/rest_access.hpp"
#include "tessary_pruv_acp/relay/harness_relay.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"
#include "tessary_pruv_acp/setup_mode/listener.hpp"

namespace tessary_pruv_acp::main_loop {

namespace asio = boost::asio;
namespace log = platform::log;
namespace pa = platform::async;
using platform::json;
using pa::Task;

namespace {

constexpr std::string_view kTarget = "tessary_pruv_acp";

using RestAccess = pool::RestRelayAccess;

// The relay task's deliveries, straight into the loop's inbox.
class InboxPorts final : public relay::InboundPorts {
 public:
  // Holds a sender into the loop's inbox; each relay delivery becomes one LoopInput, channel
  // events keeping their channel id.
  explicit InboxPorts(pa::Sender<LoopInput> tx) : tx_(std::move(tx)) {}
  relay::TrySend try_send_event(relay::TessaryPruvEvent e) override {
    return put(RelayEventIn{std::move(e.event), e.channel_id});
  }
  relay::TrySend try_send_control(nostr::Event e) override { return put(ControlFrameIn{std::move(e)}); }
  relay::TrySend try_send_connection_lost() override { return put(RelayStreamEnded{}); }
  std::size_t event_capacity() const override { return kCapacity; }
  std::size_t event_used() const override { return tx_.size(); }
  // Drops the held sender; the harness calls this once the loop or listener has ended.
  void close() { tx_ = {}; }

 private:
  // The inbox is capped here: once tx_.size() reaches 10,000 the relay is told Full, and a send
  // that still fails reports Closed.
  static constexpr std::size_t kCapacity = 10'000;
  relay::TrySend put(LoopInput in) {
    if (tx_.size() >= kCapacity) return relay::TrySend::Full;
    return tx_.try_send(std::move(in)) ? relay::TrySend::Delivered : relay::TrySend::Closed;
  }
  pa::Sender<LoopInput> tx_;
};

std::string err_text(const relay::RelayError& e) { return e.message(); }

class PoolPort final : public LoopPool {
 public:
  PoolPort(pool::PoolDriver& driver, std::shared_ptr<RestAccess> rest, const nostr::Keys& keys,
           std::optional<nostr::PublicKey> owner, pa::TimeSource& clock)
      : driver_(driver), rest_(std::move(rest)), keys_(keys), owner_(owner), clock_(clock) {}
  bool handle(PoolInputBox input) override {
    // The box carries a type-erased pointer; the pool feeder in harness_main fills it with a
    // pool::PoolInput, which the static cast relies on.
    return driver_.handle(std::move(*std::static_pointer_cast<pool::PoolInput>(input.item)));
  }
  void dispatch_pending() override { driver_.dispatch_pending(); }
  bool try_native_steer(const ChannelId& c, const nostr::Event& e, const std::string& label) override {
    return driver_.try_native_steer(c, e, label);
  }
  bool signal_in_flight(const ChannelId& c, TurnSignal s) override {
    using K = pool::ControlSignal::Kind;
    // TurnSignal is used as an index, so its enumerators must stay in the order Cancel, Interrupt,
    // Steer, Rotate to match this table.
    static constexpr K kinds[] = {K::Cancel, K::Interrupt, K::Steer, K::Rotate};
    return driver_.signal_in_flight_task(c, pool::ControlSignal{kinds[static_cast<int>(s)], {}});
  }
  std::size_t invalidate_channel_sessions(const ChannelId& c) override {
    return driver_.pool().invalidate_channel_sessions(c);
  }
  bool has_idle_agent() const override { return driver_.pool().occupied() > 0; }
  void dispatch_heartbeat() override { driver_.dispatch_heartbeat(); }
  void refill_slots() override { driver_.refill_slots(); }
  // Removed channels are kept in the driver's set; adding one again takes it out.
  void channel_removed(const ChannelId& c) override { driver_.removed_channels().insert(c); }
  void channel_added(const ChannelId& c) override { driver_.removed_channels().erase(c); }
  // One entry per turn in flight, with the thread tags a typing indicator is published for.
  std::vector<std::pair<ChannelId, queue::ThreadTags>> typing_channels() const override {
    return {driver_.turns_in_flight().begin(), driver_.turns_in_flight().end()};
  }
  void handle_control_frame(const nostr::Event&) override {
    // Observer control frames need the observer hub, which this harness
    // does not start yet.
  }
  Task<void> shutdown(std::chrono::nanoseconds grace) override {
    auto& pool = driver_.pool();
    // Waits up to grace for the pool's tasks, warning when the rest are aborted. Results that
    // arrived meanwhile still own an agent client, so each is drained and its client shut down.
    if (!co_await pool.tasks().shutdown(clock_, grace)) log::warn(kTarget, "grace period expired, aborting remaining tasks");
    while (auto result = pool.result_rx_try_recv()) {
      log::debug(kTarget, "reaped late-arriving agent on shutdown", {{"agent", std::to_string(result->agent.slot)}});
      co_await result->agent.client.shutdown();
    }
    // Idle agents sit in slots; each is shut down and its slot emptied.
    for (auto& slot : pool.slots()) {
      if (!slot) continue;
      log::debug(kTarget, "reaped idle agent on shutdown", {{"agent", std::to_string(slot->slot)}});
      co_await slot->client.shutdown();
      slot.reset();
    }
  }

 private:
  pool::PoolDriver& driver_;
  std::shared_ptr<RestAccess> rest_;
  const nostr::Keys& keys_;
  std::optional<nostr::PublicKey> owner_;
  pa::TimeSource& clock_;
};

class RelayPort final : public LoopRelay {
 public:
  RelayPort(relay::HarnessRelay& relay, std::shared_ptr<RestAccess> rest, const config::Config& config,
            pool::OwnerCache& owners, std::shared_ptr<pool::ChannelInfoResolver> channels, pa::Executor ex,
            pa::TimeSource& clock)
      : relay_(relay), rest_(std::move(rest)), config_(config), owners_(owners), channels_(std::move(channels)),
        tasks_(ex), clock_(clock) {}

  Task<Done> subscribe_channel_from(ChannelId c, config::ChannelFilter f, std::int64_t since) override {
    co_return wrap(co_await relay_.subscribe_channel(c, std::move(f), since));
  }
  Task<Done> unsubscribe_channel(ChannelId c) override { co_return wrap(co_await relay_.unsubscribe_channel(c)); }
  Task<Done> reconnect() override { co_return wrap(co_await relay_.reconnect()); }
  // Not a coroutine: the result is what try_publish_event reports at once.
  Done try_publish_typing(const ChannelId& c, const queue::ThreadTags& t) override {
    return wrap(relay_.try_publish_event(relay_.typing_event(c, t.root, t.parent)));
  }
  void refresh_presence() override {
    // Any earlier presence publish still running is aborted first, so at most one tracked presence
    // task exists.
    if (presence_) tasks_.abort(*presence_);
    // The relay is passed as a coroutine parameter, not a lambda capture: parameters are stored in
    // the coroutine frame, while the temporary lambda and its captures are gone once it has
    // returned its task.
    presence_ = tasks_.spawn([](relay::HarnessRelay& relay) -> Task<void> {
      if (auto sent = co_await relay.publish_presence("online"); !sent)
        log::warn(kTarget, fmt::format("presence heartbeat failed: {}", sent.error().message()));
    }(relay_));
  }
  void add_reaction(std::string id) override {
    // Runs in tasks_ without being awaited; its outcome is not reported to the loop.
    tasks_.spawn(pool::reaction_add(rest_, std::move(id), std::string(pool::kEyes), clock_));
  }
  void remove_reactions(std::vector<std::string> ids) override {
    tasks_.spawn([](std::shared_ptr<RestAccess> rest, std::vector<std::string> ids, pa::TimeSource& clock) -> Task<void> {
      // Removals run one after another inside a single task; ids and the shared REST handle are
      // moved into the frame so they outlive the call.
      for (auto& id : ids) co_await pool::reaction_remove(rest, id, std::string(pool::kEyes), clock);
    }(rest_, std::move(ids), clock_));
  }
  Task<Done> publish_offline_presence() override {
    // A pending online publish is aborted before offline goes out, so it cannot follow the offline
    // one.
    if (presence_) tasks_.abort(*presence_);
    co_return wrap(co_await relay_.publish_presence("offline"));
  }
  Task<void> shutdown() override {
    // Background reaction and presence tasks are aborted before the relay itself is shut down.
    tasks_.abort_all();
    co_await relay_.shutdown();
  }
  Task<bool> author_allowed(std::string author, ChannelId channel) override {
    // Whether the channel is a DM is resolved first and passed into the policy check with the
    // configured respond-to mode and allowlist.
    const bool is_dm = co_await pool::is_dm_channel(*channels_, channel);
    co_return co_await pool::author_allowed(std::move(author), config_.respond_to, config_.respond_to_allowlist,
                                            owners_, rest_.get(), is_dm, clock_);
  }

 private:
  // Collapses a relay result into Done, keeping only the error message.
  static Done wrap(std::expected<void, relay::RelayError> r) {
    if (r) return {};
    return std::unexpected(err_text(r.error()));
  }
  relay::HarnessRelay& relay_;
  std::shared_ptr<RestAccess> rest_;
  const config::Config& config_;
  pool::OwnerCache& owners_;
  std::shared_ptr<pool::ChannelInfoResolver> channels_;
  pa::TaskSet<void> tasks_;
  std::optional<pa::TaskId> presence_;
  pa::TimeSource& clock_;
};

// Starts `count` agents one after the other; empty slots for those that
// fail. An error when none starts, or when shutdown was requested meanwhile.
Task<std::expected<std::vector<std::optional<pool::OwnedAgent>>, std::string>> initialize_agent_pool(
    const pool::PoolStartup& plan, pa::WatchReceiver<unsigned> shutdown, pa::TimeSource& clock) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<std::optional<pool::OwnedAgent>> slots;
  std::size_t started = 0;
  for (std::size_t i = 0; i < plan.agents; ++i) {
    // The shutdown watch is checked before each start, so a signal skips the remaining agents
    // instead of waiting for all of them.
    if (shutdown.has_changed()) break;
    auto spawned = co_await pool::spawn_and_init(ex, plan, i, clock);
    if (!spawned) {
      log::error(kTarget, spawned.error(), {{"agent", std::to_string(i)}});
      // A failed agent leaves an empty slot so slot indices keep matching agent numbers: with 3
      // agents and agent 1 failing, slots are [agent 0, empty, agent 2] and started is 2.
      slots.emplace_back();
      continue;
    }
    log::info(kTarget, "agent initialized — non-cancelling steer enabled (try-and-tolerate)",
              {{"agent", std::to_string(i)}, {"name", spawned->agent_name}});
    slots.emplace_back(pool::OwnedAgent::fresh(std::move(spawned->client), i, spawned->protocol_version,
                                               std::move(spawned->agent_name), plan.model));
    ++started;
  }
  // Checked again after the loop to catch a signal during the last start; every agent already
  // started is shut down.
  if (shutdown.has_changed()) {
    for (auto& s : slots)
      if (s) co_await s->client.shutdown();
    co_return std::unexpected(std::string("pool initialization cancelled by shutdown"));
  }
  if (started == 0) co_return std::unexpected(fmt::format("all {} agents failed to start — cannot continue", plan.agents));
  // With some agents missing the pool still starts, with a warning such as "started 2/3 agents".
  if (started < plan.agents)
    log::warn(kTarget, fmt::format("started {}/{} agents — continuing with reduced pool", started, plan.agents));
  log::info(kTarget, fmt::format("agent_pool_ready agents={}", started));
  co_return slots;
}

Task<std::expected<std::map<ChannelId, relay::DiscoveredChannel>, std::string>> discover_channels(
    relay::RestClient& rest, const std::string& agent_hex) {
  // First query: events of kind 39002 tagging the agent's public key in #p, from which the member
  // channels are read.
  json member_filter = json::object();
  member_filter["kinds"] = json::array({39002});
  member_filter["#p"] = json::array({agent_hex});
  json filters = json::array();
  filters.push_back(std::move(member_filter));
  auto members_answer = co_await rest.query(std::move(filters));
  if (!members_answer) co_return std::unexpected(members_answer.error().message());
  auto members = relay::member_channels_from_answer(*members_answer);
  if (!members) co_return std::unexpected(members.error().message());
  // No memberships: the metadata query is skipped and the result is an empty map.
  if (members->empty()) co_return std::map<ChannelId, relay::DiscoveredChannel>{};
  json meta_filters = json::array();
  // Second query: metadata for the member channels, merged with the membership list into the
  // result.
  meta_filters.push_back(relay::channel_metadata_filter(*members));
  auto meta = co_await rest.query(std::move(meta_filters));
  if (!meta) co_return std::unexpected(meta.error().message());
  co_return relay::merge_discovered_channels(*members, *meta);
}

std::vector<filter::SubscriptionRule> builtin_rules(const config::Config& c) {
  // One rule covering every channel. All mode takes the configured kinds or an empty list;
  // mentions mode takes the configured kinds or the built-in mention kinds and requires a mention
  // unless no_mention_filter is set.
  filter::SubscriptionRule rule;
  rule.channels = filter::ChannelScope::all();
  if (c.subscribe == config::SubscribeMode::All) {
    rule.name = "all";
    rule.kinds = c.kinds.value_or(std::vector<std::uint32_t>{});
    rule.prompt_tag = "all";
  } else {
    rule.name = "mentions";
    rule.kinds = c.kinds ? *c.kinds
                         : std::vector<std::uint32_t>(std::begin(config::kMentionDefaultKinds),
                                                      std::end(config::kMentionDefaultKinds));
    rule.require_mention = !c.no_mention_filter;
    rule.prompt_tag = "@mention";
  }
  return {rule};
}

// A timer that puts `kind` into the inbox every `period`, first after one period.
Task<void> ticker(pa::Sender<LoopInput> tx, TickKind kind, std::chrono::nanoseconds period, pa::TimeSource& clock) {
  for (;;) {
    co_await pa::sleep_for(clock, period);
    // The ticker ends on the first tick the inbox does not accept.
    if (!tx.try_send(TickIn{kind})) co_return;
  }
}


Task<std::expected<int, std::string>> harness_main(const config::Config& config) {
  const auto ex = co_await asio::this_coro::executor;
  auto& clock = pa::system_time();

  // Watchers first: a signal during a slow agent start stops cleanly.
  ShutdownSignal shutdown;
  SignalWatchers watchers(ex, shutdown);

  // Both options are only warned about: agents still start eagerly and no observer frames are
  // published.
  if (config.lazy_pool) log::warn(kTarget, "lazy pool is not available in this build — starting every agent now");
  if (config.relay_observer)
    log::warn(kTarget, "relay observer is not available in this build — observer frames will not be published");

  // The pool.
  auto plan = pool::PoolStartup::from_config(config, nullptr);
  // Agents start before the relay connection, under the shutdown watch.
  auto slots = co_await initialize_agent_pool(plan, shutdown.subscribe(), clock);
  if (!slots) co_return std::unexpected(slots.error());

  // Current Unix time in seconds, clamped at zero; it becomes the relay's startup watermark.
  const std::int64_t startup_time = std::max<std::int64_t>(nostr::unix_now(), 0);
  const std::string agent_hex = config.keys.public_key().to_hex();
  auto tag = setup_mode::read_auth_tag(platform::process_environment());
  std::optional<std::vector<std::string>> auth_tag;
  std::optional<std::string> tag_text = platform::process_environment().get(setup_mode::kAuthTagVar);
  // Auth tag values reach the relay settings only when reading succeeded and a tag was present;
  // tag_text keeps the raw variable for the MCP server setup below.
  if (tag && *tag) auth_tag = (**tag).values;

  auto [inbox_tx, inbox_rx] = pa::make_channel<LoopInput>(0);
  auto ports = std::make_shared<InboxPorts>(inbox_tx);
  relay::RelaySettings settings{config.relay_url, config.keys, auth_tag};
  // From here on, ports receives the relay's deliveries for the loop's inbox.
  auto connected = co_await relay::HarnessRelay::connect(std::move(settings), ports);
  if (!connected) {
    for (auto& s : *slots)
      if (s) co_await s->client.shutdown();
    co_return std::unexpected(fmt::format("relay connect error: {}", connected.error().message()));
  }
  auto& relay = *connected;
  // A watermark failure is logged and startup continues.
  if (auto w = co_await relay.set_startup_watermark(startup_time); !w)
    log::warn(kTarget, fmt::format("failed to set startup watermark: {}", w.error().message()));
  log::info(kTarget, fmt::format("connected to relay at {}", config.relay_url));
  // Common exit for failures once the relay is up: shut each started agent down, then the relay,
  // then return the text as the error.
  auto fail = [&](std::string text) -> Task<std::expected<int, std::string>> {
    for (auto& s : *slots)
      if (s) co_await s->client.shutdown();
    co_await relay.shutdown();
    co_return std::unexpected(std::move(text));
  };
  if (auto m = co_await relay.subscribe_membership_notifications(); !m)
    co_return co_await fail(fmt::format("membership notification subscribe error: {}", m.error().message()));
  log::info(kTarget, "subscribed to membership notifications");

  // The owner: configured, else the one the attestation names.
  std::optional<std::string> owner = pool::resolve_agent_owner(config, platform::process_environment());
  if (owner) {
    log::info(kTarget, fmt::format("agent owner: {}", *owner));
  } else {
    log::info(kTarget, "no agent owner configured");
    if (config.respond_to == config::RespondTo::OwnerOnly)
      log::warn(kTarget, "respond-to=owner-only but no owner is set — all events will be dropped. Set "
                         "TESSARY_PRUV_AUTH_TAG or --agent-owner, or use --respond-to=anyone.");
    else if (config.respond_to == config::RespondTo::Allowlist)
      log::warn(kTarget, "respond-to=allowlist but no owner is set — allowlisted pubkeys will still be accepted, "
                         "but owner-based matching is unavailable until owner is resolved.");
  }
  pool::OwnerCache owners(owner);
  std::optional<nostr::PublicKey> owner_key;
  // An owner string that does not parse as a public key still reaches the loop as owner_hex and
  // the owner cache, but leaves owner_key, used by the prompt context, empty.
  if (owner)
    if (auto k = nostr::PublicKey::from_hex(*owner)) owner_key = *k;

  auto rest = std::make_shared<RestAccess>(relay.rest_client(), config.keys);
  // Discovery runs on its own copy of the relay's REST client.
  auto discovery_client = relay.rest_client();
  auto discovered = co_await discover_channels(discovery_client, agent_hex);
  if (!discovered) co_return co_await fail(fmt::format("channel discovery error: {}", discovered.error()));
  log::info(kTarget, fmt::format("discovered {} channel(s)", discovered->size()));

  std::vector<filter::SubscriptionRule> rules;
  // Config mode reads rules from config_path and fails startup on a load error; other modes build
  // one rule from config.
  if (config.subscribe == config::SubscribeMode::Config) {
    auto loaded = config::load_rules(config.config_path);
    if (!loaded) co_return co_await fail(loaded.error().display());
    rules = std::move(*loaded);
  } else {
    rules = builtin_rules(config);
  }
  std::vector<std::string> channel_ids;
  std::map<ChannelId, queue::PromptChannelInfo> known;
  // Each discovered channel gives its id for filter resolution and its name and type for prompts.
  for (const auto& [id, info] : *discovered) {
    channel_ids.push_back(id.to_string());
    known[id] = queue::PromptChannelInfo{info.name, info.channel_type};
  }
  const auto filters = config::resolve_channel_filters(config, channel_ids, rules);
  if (filters.empty()) log::warn(kTarget, "no channel subscriptions resolved — agent will sit idle");
  std::set<ChannelId> subscribed;
  for (const auto& [id, filter] : filters) {
    auto channel = *tessary_pruv_sdk::Uuid::parse(id);
    // Only channels whose subscription succeeds go into subscribed, which the loop starts from; a
    // failure is logged and the channel skipped.
    if (auto s = co_await relay.subscribe_channel(channel, filter); s) {
      subscribed.insert(channel);
      log::info(kTarget, fmt::format("subscribed to channel {}", id));
    } else {
      log::warn(kTarget, fmt::format("failed to subscribe to channel {}: {}", id, s.error().message()));
    }
  }

  queue::EventQueue queue(config.dedup);
  // Turns stuck in flight expire 100 s after the turn limit: a max_turn_duration of 600 gives 700
  // s.
  queue.set_in_flight_timeout(std::chrono::seconds(config.max_turn_duration + 100));
  if (config.presence) {
    // Initial presence is published once here; a failure only warns.
    if (auto p = co_await relay.publish_presence("online"); p)
      log::info(kTarget, "presence set to online");
    else
      log::warn(kTarget, fmt::format("failed to set initial presence: {}", p.error().message()));
  }

  // Channel info starts from the discovered names and types and is given REST access and the
  // clock.
  auto channel_info = std::make_shared<pool::ChannelInfoResolver>(std::move(known), rest, clock);
  auto context = std::make_shared<pool::PromptContext>();
  // no_base_prompt removes the base prompt entirely; otherwise a configured one wins over the
  // compiled-in default.
  context->session.base_prompt = config.no_base_prompt ? std::nullopt
                                 : config.base_prompt  ? config.base_prompt
                                                       : std::optional<std::string>(std::string(config::compiled_base_prompt()));
  context->session.system_prompt = config.system_prompt;
  context->session.team_instructions = config.team_instructions;
  context->session.mcp_servers = pool::build_mcp_servers(config.mcp_command, config.relay_url,
                                                         config.keys.secret_key(), tag_text);
  // Agent sessions start in the process's working directory, as made valid UTF-8 by the helper.
  context->session.working_directory = helpers::helper_working_directory();
  context->session.relay_url = config.relay_url;
  context->session.permission_mode = config.permission_mode;
  context->relay = rest;
  context->channel_info = channel_info;
  context->initial_message = config.initial_message;
  context->heartbeat_prompt = config.heartbeat_prompt;
  context->idle_timeout = std::chrono::seconds(config.idle_timeout);
  context->max_turn_duration = std::chrono::seconds(config.max_turn_duration);
  context->turn_liveness_interval = std::chrono::seconds(config.turn_liveness_secs);
  context->agent_keys = config.keys;
  context->context_message_limit = config.context_message_limit;
  context->max_turns_per_session = config.max_turns_per_session;
  context->dedup_mode = config.dedup;
  context->owner_pubkey = owner_key;
  context->memory_enabled = config.memory;
  context->harness_identity = config::normalize_agent_command_identity(config.agent_command);
  if (!config.memory)
    log::info(kTarget,
              "NIP-AE core memory injection disabled (re-enable by removing --no-memory / TESSARY_PRUV_ACP_NO_MEMORY)");

  // The driver takes the started slots; slots is moved-from and not used again.
  pool::PoolDriver driver(ex, std::move(*slots), context, plan, queue);
  PoolPort pool_port(driver, rest, config.keys, owner_key, clock);
  RelayPort relay_port(relay, rest, config, owners, channel_info, ex, clock);

  // Feeders of the inbox: the pool's inbox, the timers and the shutdown signal.
  pa::TaskSet<void> feeders(ex);
  // Pool feeder: each pool input is boxed into the inbox. When the pool's stream ends, PoolClosed
  // is sent once; a refused send ends the feeder.
  feeders.spawn([](pool::PoolDriver& d, pa::Sender<LoopInput> tx) -> Task<void> {
    for (;;) {
      auto in = co_await d.next();
      if (!in) {
        (void)tx.try_send(PoolClosed{});
        co_return;
      }
      if (!tx.try_send(PoolInputBox{std::make_shared<pool::PoolInput>(std::move(*in))})) co_return;
    }
  }(driver, inbox_tx));
  // A heartbeat interval of 0 starts no heartbeat ticker; the presence and typing tickers follow
  // their flags.
  if (config.heartbeat_interval != 0)
    feeders.spawn(ticker(inbox_tx, TickKind::Heartbeat, std::chrono::seconds(config.heartbeat_interval), clock));
  if (config.presence) feeders.spawn(ticker(inbox_tx, TickKind::Presence, kPresencePeriod, clock));
  if (config.typing) feeders.spawn(ticker(inbox_tx, TickKind::Typing, kTypingPeriod, clock));
  // Turns the first change of the shutdown watch into one ShutdownIn.
  feeders.spawn([](pa::WatchReceiver<unsigned> rx, pa::Sender<LoopInput> tx) -> Task<void> {
    if (co_await rx.changed()) (void)tx.try_send(ShutdownIn{});
  }(shutdown.subscribe(), inbox_tx));
  // Drops this function's own sender copy, leaving the relay ports and feeders as the inbox's
  // senders.
  inbox_tx = {};

  LoopSettings loop_settings;
  loop_settings.agent_hex = agent_hex;
  loop_settings.owner_hex = owner;
  loop_settings.ignore_self = config.ignore_self;
  loop_settings.presence = config.presence;
  loop_settings.policy = config.multiple_event_handling;
  loop_settings.rules = rules;
  // The loop gets a shared copy of the whole config.
  loop_settings.config = std::make_shared<const config::Config>(config);
  loop_settings.shutdown = shutdown;
  filter::FilterRuntime runtime{ex};
  MainLoop loop(std::move(loop_settings), pool_port, relay_port, queue, std::move(subscribed), runtime, clock);
  log::info(kTarget, "listening");
  const LoopEnd end = co_await loop.run(inbox_rx);
  // After the loop ends, the feeders are aborted and the relay ports dropped; the exit status
  // follows the end reason.
  feeders.abort_all();
  ports->close();
  co_return exit_status(end);
}

// The setup listener's view of the relay session.
class SetupPort final : public setup_mode::SetupSession {
 public:
  // rest_client_ is a copy taken from the relay and used for channel discovery.
  SetupPort(relay::HarnessRelay& relay, std::shared_ptr<RestAccess> rest, const config::Config& config,
            pool::OwnerCache& owners, std::shared_ptr<pool::ChannelInfoResolver> channels,
            pa::Receiver<LoopInput>& inbox, std::string agent_hex, pa::TimeSource& clock)
      : relay_(relay), rest_client_(relay.rest_client()), rest_(std::move(rest)), config_(config), owners_(owners), channels_(std::move(channels)),
        inbox_(inbox), agent_hex_(std::move(agent_hex)), clock_(clock) {}
  Task<Done> set_startup_watermark(std::int64_t s) override { co_return wrap(co_await relay_.set_startup_watermark(s)); }
  Task<Done> subscribe_membership_notifications() override {
    co_return wrap(co_await relay_.subscribe_membership_notifications());
  }
  Task<std::expected<std::vector<std::string>, std::string>> discover_channels() override {
    // Reuses the harness discovery and returns the channel ids as text.
    auto found = co_await main_loop::discover_channels(rest_client_, agent_hex_);
    if (!found) co_return std::unexpected(found.error());
    std::vector<std::string> ids;
    for (const auto& [id, info] : *found) ids.push_back(id.to_string());
    co_return ids;
  }
  Task<Done> subscribe_channel(std::string channel, config::ChannelFilter filter) override {
    // Channel ids arrive as text; one that fails to parse is an error and nothing is sent to the
    // relay.
    auto id = tessary_pruv_sdk::Uuid::parse(channel);
    if (!id) co_return std::unexpected("invalid channel id " + channel);
    co_return wrap(co_await relay_.subscribe_channel(*id, std::move(filter)));
  }
  Task<Done> unsubscribe_channel(std::string channel) override {
    auto id = tessary_pruv_sdk::Uuid::parse(channel);
    if (!id) co_return std::unexpected("invalid channel id " + channel);
    co_return wrap(co_await relay_.unsubscribe_channel(*id));
  }
  Task<std::optional<Item>> next() override {
    // Only relay channel events reach the listener; control frames, ticks and other inputs are
    // discarded. A closed inbox or a relay stream end returns nullopt.
    for (;;) {
      auto in = co_await inbox_.recv();
      if (!in) co_return std::nullopt;
      if (auto* e = std::get_if<RelayEventIn>(&*in)) co_return Item{std::move(e->event), e->channel.to_string()};
      if (std::holds_alternative<RelayStreamEnded>(*in)) co_return std::nullopt;
    }
  }
  Task<Done> reconnect() override { co_return wrap(co_await relay_.reconnect()); }
  Task<Done> publish(nostr::Event event) override { co_return wrap(co_await relay_.publish_event(std::move(event))); }
  Task<bool> author_allowed(std::string author, std::string channel) override {
    auto id = tessary_pruv_sdk::Uuid::parse(channel);
    // A channel id that fails to parse counts as a DM without any lookup.
    const bool is_dm = !id || co_await pool::is_dm_channel(*channels_, *id);
    co_return co_await pool::author_allowed(std::move(author), config_.respond_to, config_.respond_to_allowlist,
                                            owners_, rest_.get(), is_dm, clock_);
  }

 private:
  static Done wrap(std::expected<void, relay::RelayError> r) {
    if (r) return {};
    return std::unexpected(err_text(r.error()));
  }
  relay::HarnessRelay& relay_;
  relay::RestClient rest_client_;
  std::shared_ptr<RestAccess> rest_;
  const config::Config& config_;
  pool::OwnerCache& owners_;
  std::shared_ptr<pool::ChannelInfoResolver> channels_;
  pa::Receiver<LoopInput>& inbox_;
  std::string agent_hex_;
  pa::TimeSource& clock_;
};

Task<std::expected<int, std::string>> setup_main(const config::Config& config, const config::SetupPayload& payload) {
  const auto ex = co_await asio::this_coro::executor;
  auto& clock = pa::system_time();
  log::info(kTarget, "tessary-pruv-acp entering setup mode",
            {{"agent", payload.agent_name}, {"requirements", std::to_string(payload.requirements.size())}});
  const std::string agent_hex = config.keys.public_key().to_hex();
  auto tag = setup_mode::read_auth_tag(platform::process_environment());
  std::optional<std::vector<std::string>> auth_tag;
  if (tag && *tag) auth_tag = (**tag).values;
  // Current Unix time clamped at zero, handed to the listener as its watermark.
  const std::int64_t watermark = std::max<std::int64_t>(nostr::unix_now(), 0);

  auto [inbox_tx, inbox_rx] = pa::make_channel<LoopInput>(0);
  // The sender is moved into ports, so the relay ports hold the inbox's only sender.
  auto ports = std::make_shared<InboxPorts>(std::move(inbox_tx));
  relay::RelaySettings settings{config.relay_url, config.keys, auth_tag};
  auto connected = co_await relay::HarnessRelay::connect(std::move(settings), ports);
  if (!connected) co_return std::unexpected(fmt::format("setup-mode relay connect error: {}", connected.error().message()));
  auto& relay = *connected;
  pool::OwnerCache owners(pool::resolve_agent_owner(config, platform::process_environment()));
  auto rest = std::make_shared<RestAccess>(relay.rest_client(), config.keys);
  // Channel info starts empty in setup mode.
  auto channels = std::make_shared<pool::ChannelInfoResolver>(std::map<ChannelId, queue::PromptChannelInfo>{}, rest, clock);
  SetupPort port(relay, rest, config, owners, channels, inbox_rx, agent_hex, clock);
  filter::FilterRuntime runtime{ex};
  auto served = co_await setup_mode::serve_setup_listener(config, payload, port, watermark, runtime);
  // After the listener returns, the relay ports are dropped and the relay shut down before the
  // result is reported.
  ports->close();
  co_await relay.shutdown();
  if (!served) co_return std::unexpected(served.error());
  // The relay task is gone: a fatal end, not a requested stop.
  co_return 1;
}

// Drives one coroutine to completion on a fresh io_context and returns its value. A std::exception
// thrown inside becomes its what() text; if the handler never runs, the result is an error.
template <class Make>
std::expected<int, std::string> run_on_runtime(Make make) {
  asio::io_context io;
  std::optional<std::expected<int, std::string>> result;
  asio::co_spawn(io, make(), [&](std::exception_ptr e, std::expected<int, std::string> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& what) {
        result = std::unexpected(std::string(what.what()));
        return;
      }
    }
    result = std::move(r);
  });
  // Blocks until the coroutine and the tasks it spawned have finished.
  io.run();
  return result.value_or(std::unexpected(std::string("harness ended without a result")));
}

}  // namespace

std::expected<int, std::string> run_setup_mode(const config::Config& config, const config::SetupPayload& payload) {
  // config and payload are captured by reference, which holds because run_on_runtime blocks until
  // the coroutine ends.
  return run_on_runtime([&] { return setup_main(config, payload); });
}

std::expected<int, std::string> run_harness(const config::Config& config) {
  return run_on_runtime([&] { return harness_main(config); });
}

}  // namespace tessary_pruv_acp::main_loop
