/*
 * Handles the relay side work around agent turns. It adds and removes emoji reactions on events in
 * concurrent chunks, and loads and decrypts the agent's newest core memory record into a prompt
 * section. It also resolves the agent's owner and decides whether an event author may be answered:
 * the owner, a sibling agent proven by an owner auth tag in its profile, or an allowlisted author.
 * Sibling verdicts are kept in the mutex-guarded `OwnerCache`, so repeated checks for the same
 * author need no relay query.
 */
#include "tessary_pruv_acp/pool/marks.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "nostr/hex.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/timeout.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_acp/config/config.hpp"
#include "tessary_pruv_core/engram.hpp"
#include "tessary_pruv_sdk/message.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

namespace tessary_pruv_acp::pool {

namespace pa = platform::async;
using platform::json;

namespace {

// Accepts exactly 64 hex characters, and anything else yields no id.
std::optional<nostr::EventId> parse_id(std::string_view hex) {
  nostr::EventId id{};
  if (hex.size() != 64 || !nostr::from_hex_into(hex, id)) return std::nullopt;
  return id;
}

// Runs the tasks at once and returns when all have finished.
pa::Task<void> all_of(std::vector<pa::Task<void>> tasks) {
  // Each wrapper sends one value when its task completes. The loop waits for one value per task,
  // so it returns only after all of them have finished.
  if (tasks.empty()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = pa::make_channel<int>(0);
  const auto n = tasks.size();
  for (auto& t : tasks) {
    auto run = [](pa::Task<void> task, pa::Sender<int> done) -> pa::Task<void> {
      co_await std::move(task);
      done.try_send(1);
    };
    boost::asio::co_spawn(ex, run(std::move(t), tx), boost::asio::detached);
  }
  for (std::size_t i = 0; i < n; ++i) co_await rx.recv();
}

}  // namespace

// Publishes one reaction to the given event. An invalid id, a build failure, a timeout or a relay
// error ends the task with a log line, so a failed reaction never interrupts the caller.
pa::Task<void> reaction_add(std::shared_ptr<RelayAccess> relay, std::string event_id, std::string emoji,
                            pa::TimeSource& clock) {
  auto id = parse_id(event_id);
  if (!id) {
    spdlog::debug("reaction add: invalid event ID: {} (event_id={}, emoji={})", event_id, event_id, emoji);
    co_return;
  }
  auto built = tessary_pruv_sdk::builders::build_reaction(*id, emoji);
  if (!built) {
    spdlog::warn("reaction add: build failed: {} (event_id={}, emoji={})", built.error().message(), event_id, emoji);
    co_return;
  }
  auto signed_event = nostr::sign_event(*built, relay->keys(), nostr::unix_now());
  auto op = pa::timeout(clock, kReactionAddLimit, relay->submit_event(std::move(signed_event)));
  auto sent = co_await std::move(op);
  if (!sent)
    spdlog::debug("reaction add timed out (event_id={}, emoji={})", event_id, emoji);
  else if (!*sent)
    spdlog::debug("reaction add failed: {} (event_id={}, emoji={})", sent->error().text, event_id, emoji);
}

// Removes this agent's reaction with the given emoji. It first queries kind-7 events authored by
// the agent's own key that reference `event_id`, then publishes a removal for the first one whose
// content matches. The query and the submit each get their own `kReactionRemoveLimit`.
pa::Task<void> reaction_remove(std::shared_ptr<RelayAccess> relay, std::string event_id, std::string emoji,
                               pa::TimeSource& clock) {
  json filters = json::array(
      {json{{"kinds", {7}}, {"authors", {relay->keys().public_key().to_hex()}}, {"#e", {event_id}}}});
  auto query = pa::timeout(clock, kReactionRemoveLimit, relay->query(std::move(filters)));
  auto answer = co_await std::move(query);
  if (!answer) {
    spdlog::debug("reaction remove: query timed out (event_id={}, emoji={})", event_id, emoji);
    co_return;
  }
  if (!*answer) {
    spdlog::debug("reaction remove: query failed: {} (event_id={}, emoji={})", answer->error().text, event_id, emoji);
    co_return;
  }
  const json& events = **answer;
  std::optional<std::string> found;
  if (events.is_array())
    for (const auto& e : events)
      if (e.is_object() && e.contains("content") && e["content"] == emoji && e.contains("id") && e["id"].is_string()) {
        found = e["id"].get<std::string>();
        break;
      }
  if (!found) {
    spdlog::debug("reaction remove: no reaction event found (event_id={}, emoji={})", event_id, emoji);
    co_return;
  }
  auto reaction = parse_id(*found);
  if (!reaction) {
    spdlog::debug("reaction remove: invalid reaction event ID: {} (event_id={}, emoji={})", *found, event_id, emoji);
    co_return;
  }
  auto built = tessary_pruv_sdk::builders::build_remove_reaction(*reaction);
  if (!built) {
    spdlog::warn("reaction remove: build failed: {} (event_id={}, emoji={})", built.error().message(), event_id,
                 emoji);
    co_return;
  }
  auto signed_event = nostr::sign_event(*built, relay->keys(), nostr::unix_now());
  auto submit = pa::timeout(clock, kReactionRemoveLimit, relay->submit_event(std::move(signed_event)));
  auto sent = co_await std::move(submit);
  if (!sent)
    spdlog::debug("reaction remove timed out (event_id={}, emoji={})", event_id, emoji);
  else if (!*sent)
    spdlog::debug("reaction remove failed: {} (event_id={}, emoji={})", sent->error().text, event_id, emoji);
}

// Reacts to the ids in rounds of `kReactionChunk`, awaiting each round before the next. With a
// chunk of 10, 25 ids run as rounds of 10, 10 and 5.
pa::Task<void> add_reactions(std::shared_ptr<RelayAccess> relay, std::vector<std::string> ids, std::string emoji,
                             pa::TimeSource& clock) {
  for (std::size_t at = 0; at < ids.size(); at += kReactionChunk) {
    std::vector<pa::Task<void>> chunk;
    for (std::size_t i = at; i < std::min(ids.size(), at + kReactionChunk); ++i)
      chunk.push_back(reaction_add(relay, ids[i], emoji, clock));
    co_await all_of(std::move(chunk));
  }
}

// Each id adds two removals, one per emoji, so a round holds up to twice `kReactionChunk` tasks.
pa::Task<void> clear_reactions(std::shared_ptr<RelayAccess> relay, std::vector<std::string> ids,
                               pa::TimeSource& clock) {
  for (std::size_t at = 0; at < ids.size(); at += kReactionChunk) {
    std::vector<pa::Task<void>> chunk;
    for (std::size_t i = at; i < std::min(ids.size(), at + kReactionChunk); ++i) {
      chunk.push_back(reaction_remove(relay, ids[i], std::string(kEyes), clock));
      chunk.push_back(reaction_remove(relay, ids[i], std::string(kSpeech), clock));
    }
    co_await all_of(std::move(chunk));
  }
}

// A missing core produces instructions for creating one instead of an empty section.
std::string core_section_text(const std::optional<std::string>& core) {
  const std::string title = "Agent Memory \xE2\x80\x94 core";
  if (core) return fmt::format("[{}]\n{}", title, *core);
  return fmt::format("[{}]\n{}", title,
                     "No core memory found. Use `tessary-pruv mem set core \"\xE2\x80\xA6\"` to create one (it will "
                     "hold your identity, rules, and goals across sessions). Ask your user about yourself.");
}

// Picks the newest verifiable and decryptable core record. An empty relay answer counts as no
// core, which is a success. Failing to verify or decrypt every candidate is an error, so an outage
// is not mistaken for an absent core.
std::expected<std::optional<std::string>, std::string> decode_core_body(const json& events, const nostr::Keys& agent,
                                                                        const nostr::PublicKey& owner) {
  if (events.empty()) return std::optional<std::string>{};
  std::size_t verified = 0;
  std::optional<std::string> last_error;
  std::optional<std::pair<nostr::Event, tessary_pruv_core::engram::Body>> best;
  for (const auto& raw : events) {
    auto event = nostr::Event::from_json(raw.dump());
    if (!event || !event->verify()) continue;
    ++verified;
    auto body = tessary_pruv_core::engram::validate_and_decrypt(*event, agent.public_key(), owner, agent.secret_key(),
                                                                owner);
    if (!body) {
      last_error = body.error().message();
      continue;
    }
    // Ties on `created_at` go to the lexicographically smaller id, so the same set of events
    // always yields the same record.
    const bool newer = !best || event->created_at > best->first.created_at ||
                       (event->created_at == best->first.created_at && event->id_hex() < best->first.id_hex());
    if (newer) best.emplace(std::move(*event), std::move(*body));
  }
  if (verified == 0) return std::unexpected("relay returned core candidate(s) that could not be parsed or verified");
  if (!best)
    return std::unexpected(fmt::format("{} core candidate(s) returned but none decryptable                  (last error: {})",
                                       verified, last_error.value_or("unknown")));
  // A decrypted body that is not a core form counts as no core.
  if (const auto* core = std::get_if<tessary_pruv_core::engram::CoreBody>(&best->second.form))
    return std::optional<std::string>(core->profile);
  return std::optional<std::string>{};
}

// Returns nothing on any failure, so the caller omits the section. An empty but valid result still
// produces the "no core memory" text.
pa::Task<std::optional<std::string>> build_core_section(std::shared_ptr<RelayAccess> relay, nostr::Keys agent,
                                                        nostr::PublicKey owner) {
  std::string error;
  auto key = tessary_pruv_core::engram::conversation_key(agent.secret_key(), owner);
  if (!key) {
    error = key.error().message();
  } else {
    // The `d` tag is derived from the agent–owner conversation key. The query is limited to 16
    // candidates.
    json filters = json::array({json{{"kinds", {30174}},
                                     {"authors", {agent.public_key().to_hex()}},
                                     {"#d", {tessary_pruv_core::engram::d_tag(*key, "core")}},
                                     {"#p", {owner.to_hex()}},
                                     {"limit", 16}}});
    auto answer = co_await relay->query(std::move(filters));
    if (!answer) {
      error = "relay query failed: " + answer.error().text;
    } else if (!answer->is_array()) {
      error = "relay query returned non-array";
    } else {
      auto decoded = decode_core_body(*answer, agent, owner);
      if (decoded) co_return core_section_text(*decoded);
      error = decoded.error();
    }
  }
  spdlog::warn(
      "core fetch failed: {} \xE2\x80\x94 emitting no section to avoid confusing a relay outage with an absent core",
      error);
  co_return std::nullopt;
}

// Returns nothing for an author never checked, otherwise the cached verdict, which may be false.
std::optional<bool> OwnerCache::is_known_sibling(const std::string& author) const {
  std::lock_guard lock(mutex_);
  auto it = siblings_.find(author);
  if (it == siblings_.end()) return std::nullopt;
  return it->second;
}

// When the map reaches `kMaxSiblings`, every entry is dropped before the new one is stored, so all
// verdicts are re-checked later.
void OwnerCache::cache_sibling(const std::string& author, bool verdict) const {
  std::lock_guard lock(mutex_);
  if (siblings_.size() >= kMaxSiblings) siblings_.clear();
  siblings_[author] = verdict;
}

std::size_t OwnerCache::cached() const {
  std::lock_guard lock(mutex_);
  return siblings_.size();
}

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) { return nostr::ascii_lower(a) == nostr::ascii_lower(b); }

}  // namespace

// An auth tag from the environment wins only if it is non-empty, valid UTF-8 and verifies against
// this agent's public key. Otherwise the configured owner, possibly none, is returned.
std::optional<std::string> resolve_agent_owner(const config::Config& config, const platform::Environment& env) {
  if (auto tag = env.get("TESSARY_PRUV_AUTH_TAG"); tag && !tag->empty() && platform::is_valid_utf8(*tag)) {
    auto owner = tessary_pruv_sdk::nip_oa::verify_auth_tag(*tag, config.keys.public_key());
    if (owner) {
      spdlog::info("owner resolved from TESSARY_PRUV_AUTH_TAG: {}", owner->to_hex());
      return owner->to_hex();
    }
    spdlog::warn("TESSARY_PRUV_AUTH_TAG verification failed: {} \xE2\x80\x94 falling back", owner.error().message());
  }
  return config.agent_owner;
}

// An unresolved channel counts as a DM. `author_allowed` then applies the owner-or-sibling rule,
// which is the strictest gate.
pa::Task<bool> is_dm_channel(const ChannelInfoResolver& resolver, ChannelId channel) {
  auto info = co_await resolver.resolve(channel);
  if (info) co_return info->channel_type == "dm";
  spdlog::warn("channel type unresolved \xE2\x80\x94 treating as DM for author gate (fail closed) (channel_id={})",
               channel.to_string());
  co_return true;
}

// Looks only at the first returned profile event. An `auth` tag counts only if it has at least
// four elements, its owner field equals `owner` ignoring ASCII case, and the whole tag verifies
// against `author`.
bool profile_names_sibling(const json& answer, const nostr::PublicKey& author, std::string_view owner) {
  if (!answer.is_array() || answer.empty() || !answer[0].is_object()) return false;
  auto tags = answer[0].find("tags");
  if (tags == answer[0].end() || !tags->is_array()) return false;
  for (const auto& tag : *tags) {
    if (!tag.is_array() || tag.size() < 4 || tag[0] != "auth" || !tag[1].is_string() ||
        !iequals_ascii(tag[1].get_ref<const std::string&>(), owner))
      continue;
    auto verified = tessary_pruv_sdk::nip_oa::verify_auth_tag(tag.dump(), author);
    if (verified) {
      spdlog::debug("sibling verified via NIP-OA (author={}, expected_owner={})", author.to_hex(), owner);
      return true;
    }
    spdlog::debug("NIP-OA auth tag verification failed: {} (author={})", verified.error().message(), author.to_hex());
  }
  return false;
}

// Checks the owner by exact string match first, then the cache, then the author's profile on the
// relay. An author whose hex is not a valid key, or any author when no relay is available, is
// cached as not a sibling.
pa::Task<bool> is_owner_or_sibling(std::string author, const OwnerCache& cache, RelayAccess* relay,
                                   pa::TimeSource& clock) {
  if (!cache.owner()) co_return false;
  if (author == *cache.owner()) co_return true;
  if (auto known = cache.is_known_sibling(author)) co_return *known;
  auto key = nostr::PublicKey::from_hex(author);
  if (!key || !relay) {
    cache.cache_sibling(author, false);
    co_return false;
  }
  json filters = json::array({json{{"kinds", {0}}, {"authors", {author}}, {"limit", 1}}});
  auto op = pa::timeout(clock, kSiblingQueryLimit, relay->query(std::move(filters)));
  auto answer = co_await std::move(op);
  // Only a definite answer is remembered: a relay that did not answer in
  // time must not lock a sibling out until the cache is emptied.
  if (!answer || (!*answer && answer->error().retryable())) co_return false;
  // A non-retryable relay error is remembered as false, like a profile without a valid auth tag.
  const bool sibling = *answer && profile_names_sibling(**answer, *key, *cache.owner());
  cache.cache_sibling(author, sibling);
  co_return sibling;
}

// Nobody blocks everyone, and a DM always needs the owner or a sibling, even in Anyone mode. In
// Allowlist mode, an author not on the list falls through to the owner-or-sibling check. Any other
// mode uses that check as well.
pa::Task<bool> author_allowed(std::string author, config::RespondTo mode, const std::set<std::string>& allowlist,
                              const OwnerCache& cache, RelayAccess* relay, bool is_dm, pa::TimeSource& clock) {
  using config::RespondTo;
  if (mode == RespondTo::Nobody) co_return false;
  if (is_dm) co_return co_await is_owner_or_sibling(std::move(author), cache, relay, clock);
  switch (mode) {
    case RespondTo::Anyone: co_return true;
    case RespondTo::Allowlist:
      if (allowlist.contains(author)) co_return true;
      [[fallthrough]];
    default: co_return co_await is_owner_or_sibling(std::move(author), cache, relay, clock);
  }
}

// Matches only kind-9 events whose trimmed content is exactly `command` and that carry a `p` tag
// naming this agent's hex key.
bool is_owner_control_command(const nostr::Event& event, std::uint16_t kind, std::string_view command,
                              std::string_view agent_hex) {
  if (kind != 9) return false;
  if (platform::trim_unicode(event.content) != command) return false;
  return std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& t) {
    return t.values.size() >= 2 && t.values[0] == "p" && t.values[1] == agent_hex;
  });
}

}  // namespace tessary_pruv_acp::pool
