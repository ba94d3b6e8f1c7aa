/*
 * Gathers prompt context from a relay: channel names, thread and DM history, author profiles and
 * the latest channel canvas. Each fetch builds a filter array and hands it, a ReadKind and a
 * parser to fetch_with_retry. The ReadKind sets the log texts and level. The parsers work on raw
 * JSON alone and are lenient: bad elements are skipped, missing fields become "unknown", and empty
 * results become nullopt. ChannelInfoResolver caches names behind a shared mutex.
 */
#include "tessary_pruv_acp/pool/context.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "platform/async/timeout.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

namespace tessary_pruv_acp::pool {

namespace pa = platform::async;
using platform::json;

namespace {

// The third field picks warn over debug in log_read: thread and DM failures warn, channel info and
// profile failures log at debug.
constexpr ReadKind kChannelInfoRead{"channel info fetch timed out \xE2\x80\x94 will retry",
                                    "channel info fetch failed: {} \xE2\x80\x94 will retry", false};
constexpr ReadKind kThreadRead{"thread context fetch timed out \xE2\x80\x94 will retry",
                               "thread context fetch failed: {} \xE2\x80\x94 will retry", true};
constexpr ReadKind kDmRead{"DM context fetch timed out \xE2\x80\x94 will retry",
                           "DM context fetch failed: {} \xE2\x80\x94 will retry", true};
constexpr ReadKind kProfileRead{"prompt profile lookup timed out \xE2\x80\x94 will retry",
                                "prompt profile lookup failed: {} \xE2\x80\x94 will retry", false};

// created_at as a sort key: a non-negative integer, else 0.
std::uint64_t sort_time(const json& event) {
  auto it = event.find("created_at");
  if (it == event.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

// stable_sort keeps relay order among equal times; first goes ahead of all rows whatever its time.
// total is the message count, and nothing at all gives nullopt.
std::optional<queue::ConversationContext> sorted_context(std::vector<std::pair<std::uint64_t, queue::ContextMessage>> rows,
                                                         std::optional<queue::ContextMessage> first,
                                                         queue::ContextKind kind) {
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
  queue::ConversationContext ctx;
  ctx.kind = kind;
  if (first) ctx.messages.push_back(std::move(*first));
  for (auto& [t, m] : rows) ctx.messages.push_back(std::move(m));
  if (ctx.messages.empty()) return std::nullopt;
  ctx.total = ctx.messages.size();
  return ctx;
}

void log_read(const ReadKind& kind, std::string text) {
  if (kind.warn)
    spdlog::warn("{}", text);
  else
    spdlog::debug("{}", text);
}

}  // namespace

// Bounds one query by kContextQueryLimit. A timeout and a relay error both log through kind and
// give nullopt, so the caller cannot tell them apart. kind.failed is a runtime format string with
// one slot for the error text.
pa::Task<std::optional<json>> query_once(RelayAccess& relay, json filters, const ReadKind& kind,
                                         pa::TimeSource& clock) {
  auto op = pa::timeout(clock, kContextQueryLimit, relay.query(std::move(filters)));
  auto answer = co_await std::move(op);
  if (!answer) {
    log_read(kind, kind.timed_out);
    co_return std::nullopt;
  }
  if (!*answer) {
    log_read(kind, fmt::format(fmt::runtime(kind.failed), answer->error().text));
    co_return std::nullopt;
  }
  co_return std::move(**answer);
}

ChannelInfoResolver::ChannelInfoResolver(std::map<ChannelId, queue::PromptChannelInfo> known,
                                         std::shared_ptr<RelayAccess> relay, pa::TimeSource& clock)
    : cache_(std::make_shared<Cache>()), relay_(std::move(relay)), clock_(&clock) {
  cache_->entries = std::move(known);
}

// The cache lookup sits in its own block so the shared lock is released before any co_await. On a
// miss without a relay it returns nullopt. Otherwise it fetches the kind 39000 event whose d tag
// is the channel. Only a successful result is cached, so a failure is fetched again on the next
// call. Two concurrent misses can both fetch; the later write stands.
pa::Task<std::optional<queue::PromptChannelInfo>> ChannelInfoResolver::resolve(ChannelId channel) const {
  {
    std::shared_lock lock(cache_->mutex);
    auto it = cache_->entries.find(channel);
    if (it != cache_->entries.end()) co_return it->second;
  }
  if (!relay_) co_return std::nullopt;
  json filters = json::array({json{{"kinds", {39000}}, {"#d", {channel.to_string()}}}});
  auto info = co_await fetch_with_retry<queue::PromptChannelInfo>(*relay_, std::move(filters), kChannelInfoRead,
                                                                  parse_channel_info, *clock_);
  if (info) {
    std::unique_lock lock(cache_->mutex);
    cache_->entries[channel] = *info;
  }
  co_return info;
}

// Reads only the first event. The last name tag wins, and a name tag without a string value clears
// any earlier name; no name yields "unknown". A missing tags array yields nullopt.
std::optional<queue::PromptChannelInfo> parse_channel_info(const json& answer) {
  if (!answer.is_array() || answer.empty() || !answer[0].is_object()) return std::nullopt;
  auto tags = answer[0].find("tags");
  if (tags == answer[0].end() || !tags->is_array()) return std::nullopt;
  std::optional<std::string> name;
  for (const auto& tag : *tags) {
    if (!tag.is_array() || tag.empty() || tag[0] != "name") continue;
    name = tag.size() > 1 && tag[1].is_string() ? std::optional(tag[1].get<std::string>()) : std::nullopt;
  }
  return queue::PromptChannelInfo{name.value_or("unknown"), relay::channel_type_from_tags(*tags)};
}

// Only a string content is required; author falls back to "unknown". A string created_at is kept
// verbatim and an integer is formatted. An unsigned value above int64 max is shown as its digits
// rather than cast to a negative time.
std::optional<queue::ContextMessage> json_to_context_message(const json& event) {
  if (!event.is_object()) return std::nullopt;
  auto content = event.find("content");
  if (content == event.end() || !content->is_string()) return std::nullopt;
  queue::ContextMessage m;
  auto pubkey = event.find("pubkey");
  m.author = pubkey != event.end() && pubkey->is_string() ? pubkey->get<std::string>() : "unknown";
  auto created = event.find("created_at");
  if (created == event.end()) {
    m.time = "unknown";
  } else if (created->is_string()) {
    m.time = created->get<std::string>();
  } else if (created->is_number_unsigned()) {
    const auto v = created->get<std::uint64_t>();
    m.time = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::to_string(v)
                 : queue::format_event_time(static_cast<std::int64_t>(v));
  } else if (created->is_number_integer()) {
    m.time = queue::format_event_time(created->get<std::int64_t>());
  } else {
    m.time = "unknown";
  }
  m.content = content->get<std::string>();
  return m;
}

// The element whose id exactly equals root_id becomes the first message whatever its time, and a
// later one with the same id replaces it. All others are replies sorted by created_at. Elements
// without string content are dropped.
std::optional<queue::ConversationContext> parse_nostr_thread_response(const json& answer, std::string_view root_id) {
  if (!answer.is_array()) return std::nullopt;
  std::optional<queue::ContextMessage> root;
  std::vector<std::pair<std::uint64_t, queue::ContextMessage>> replies;
  for (const auto& element : answer) {
    auto message = json_to_context_message(element);
    if (!message) continue;
    const bool is_root = element.contains("id") && element["id"].is_string() && element["id"] == root_id;
    if (is_root)
      root = std::move(message);
    else
      replies.emplace_back(sort_time(element), std::move(*message));
  }
  return sorted_context(std::move(replies), std::move(root), queue::ContextKind::Thread);
}

// A result with at least limit messages is treated as cut short: truncated is set and total is one
// above the count. For example, limit 50 with 50 messages gives total 51. An empty result stays
// nullopt even when limit is 0.
std::optional<queue::ConversationContext> parse_nostr_dm_response(const json& answer, std::uint32_t limit) {
  if (!answer.is_array()) return std::nullopt;
  std::vector<std::pair<std::uint64_t, queue::ContextMessage>> rows;
  for (const auto& element : answer)
    if (auto message = json_to_context_message(element)) rows.emplace_back(sort_time(element), std::move(*message));
  auto ctx = sorted_context(std::move(rows), std::nullopt, queue::ContextKind::Conversation);
  if (ctx && ctx->messages.size() >= limit) {
    ctx->truncated = true;
    ctx->total = ctx->messages.size() + 1;
  }
  return ctx;
}

// Keys the table by lowercased author, and a later event for an author replaces an earlier one.
// Content is parsed without throwing. Unparseable content skips the event, while valid non-object
// content still gives an empty profile. A present display_name blocks the name fallback even when
// it is not a string.
std::optional<queue::ProfileTable> parse_kind0_profile_lookup(const json& answer) {
  if (!answer.is_array()) return std::nullopt;
  queue::ProfileTable table;
  for (const auto& event : answer) {
    if (!event.is_object() || !event.contains("pubkey") || !event["pubkey"].is_string() ||
        !event.contains("content") || !event["content"].is_string())
      continue;
    const auto content = json::parse(event["content"].get<std::string>(), nullptr, false);
    if (content.is_discarded()) continue;
    const auto author = event["pubkey"].get<std::string>();
    queue::PromptProfile profile;
    if (content.is_object()) {
      if (content.contains("display_name")) {
        if (content["display_name"].is_string()) profile.display_name = content["display_name"].get<std::string>();
      } else if (content.contains("name") && content["name"].is_string()) {
        profile.display_name = content["name"].get<std::string>();
      }
      if (content.contains("nip05") && content["nip05"].is_string()) profile.nip05 = content["nip05"].get<std::string>();
    }
    // A copied attestation must not make a person look like an agent: the
    // tag has to verify for this author.
    const auto key = nostr::PublicKey::from_hex(author);
    if (key && event.contains("tags") && event["tags"].is_array()) {
      for (const auto& tag : event["tags"]) {
        // Only four-element auth tags are checked, and one that verifies is enough.
        if (!tag.is_array() || tag.size() != 4 || tag[0] != "auth") continue;
        if (tessary_pruv_sdk::nip_oa::verify_auth_tag(tag.dump(), *key)) {
          profile.is_agent = true;
          break;
        }
      }
    }
    table[nostr::ascii_lower(author)] = std::move(profile);
  }
  if (table.empty()) return std::nullopt;
  return table;
}

// Exactly 64 hex digits in either case; also applied to lowercased pubkeys, which share that
// shape.
bool is_event_id_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Sender keys are added as is. Mentions and context authors are trimmed, lowercased and kept only
// if they are 64 hex digits. The set removes duplicates and returns the keys sorted.
std::vector<std::string> collect_prompt_pubkeys(const std::vector<queue::BatchEvent>& events,
                                                const std::optional<queue::ConversationContext>& context) {
  std::set<std::string> keys;
  auto add = [&](std::string_view raw) {
    auto k = nostr::ascii_lower(platform::trim_unicode(raw));
    if (is_event_id_hex(k)) keys.insert(std::move(k));
  };
  for (const auto& e : events) {
    keys.insert(e.event.pubkey.to_hex());
    for (const auto& m : queue::parse_thread_tags(e.event).mentions) add(m);
  }
  if (context)
    for (const auto& m : context->messages) add(m.author);
  return {keys.begin(), keys.end()};
}

// Rejects a root that is not 64 hex digits without querying. One query asks for the root by id
// and, in a second filter, for up to limit kind 9 or 40002 events tagged with both the root and
// the channel. The lowercased root serves both the filters and the parser's exact id match.
pa::Task<std::optional<queue::ConversationContext>> fetch_thread_context(RelayAccess& relay, ChannelId channel,
                                                                         std::string root, std::uint32_t limit,
                                                                         pa::TimeSource& clock) {
  if (!is_event_id_hex(root)) {
    spdlog::warn("invalid root_event_id (expected 64 hex chars) \xE2\x80\x94 skipping thread context fetch (channel_id={})",
                 channel.to_string());
    co_return std::nullopt;
  }
  const auto root_lower = nostr::ascii_lower(root);
  json filters = json::array({json{{"ids", {root_lower}}},
                              json{{"kinds", {9, 40002}},
                                   {"#e", {root_lower}},
                                   {"#h", {channel.to_string()}},
                                   {"limit", limit}}});
  Parse<queue::ConversationContext> parse = [root_lower](const json& a) {
    return parse_nostr_thread_response(a, root_lower);
  };
  co_return co_await fetch_with_retry(relay, std::move(filters), kThreadRead, std::move(parse), clock);
}

pa::Task<std::optional<queue::ConversationContext>> fetch_dm_context(RelayAccess& relay, ChannelId channel,
                                                                     std::uint32_t limit, pa::TimeSource& clock) {
  json filters = json::array({json{{"kinds", {9, 40002}}, {"#h", {channel.to_string()}}, {"limit", limit}}});
  // limit goes to the parser too, so a full page is flagged as truncated.
  Parse<queue::ConversationContext> parse = [limit](const json& a) { return parse_nostr_dm_response(a, limit); };
  co_return co_await fetch_with_retry(relay, std::move(filters), kDmRead, std::move(parse), clock);
}

pa::Task<std::optional<queue::ProfileTable>> fetch_prompt_profile_lookup(RelayAccess& relay,
                                                                         std::vector<std::string> keys,
                                                                         pa::TimeSource& clock) {
  // Keys that do not parse as public keys are dropped; with none left no query is made.
  std::erase_if(keys, [](const std::string& k) { return !nostr::PublicKey::from_hex(k); });
  if (keys.empty()) co_return std::nullopt;
  json filters = json::array({json{{"kinds", {0}}, {"authors", keys}}});
  Parse<queue::ProfileTable> parse = parse_kind0_profile_lookup;
  co_return co_await fetch_with_retry(relay, std::move(filters), kProfileRead, std::move(parse), clock);
}

std::string render_canvas_section(std::string_view event_id, std::string_view modified, std::string_view channel) {
  return fmt::format(
      "[Channel Canvas]\nCanvas revision (event ID): {}\nLast modified: {}\nFetch current content with: tessary-pruv "
      "canvas get --channel {}",
      event_id, modified, channel);
}

namespace {

// 2025-03-01T09:30:00Z for any time the calendar holds.
std::optional<std::string> utc_z(std::int64_t secs) {
  using namespace std::chrono;
  // Flooring to days puts negative times on the previous day: -1 gives 1969-12-31T23:59:59Z.
  const auto days = floor<std::chrono::days>(sys_seconds(seconds(secs)));
  const year_month_day ymd(days);
  // Dates the calendar type cannot hold give nullopt instead of a garbled string.
  if (!ymd.ok()) return std::nullopt;
  const auto rest = sys_seconds(seconds(secs)) - days;
  const hh_mm_ss hms(rest);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

// Looks only at the first event. It builds a section only if every check passes in order:
// created_at fits int64, the event parses, its signature verifies, its kind is 40100, an h tag
// equals channel, the trimmed content is not blank, and the time formats. Each rejection logs and
// returns nullopt.
std::optional<std::string> canvas_section_from_query_response(const json& events, std::string_view channel) {
  if (!events.is_array() || events.empty()) return std::nullopt;
  const auto& raw = events[0];
  // A non-object first element skips the overflow check and reaches from_json.
  const auto created = raw.is_object() ? raw.find("created_at") : raw.end();
  // Checked on the raw JSON, before from_json reads created_at.
  if (created != raw.end() && created->is_number_unsigned() &&
      created->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    spdlog::warn("canvas event created_at overflows i64 \xE2\x80\x94 emitting no section (channel={})", channel);
    return std::nullopt;
  }
  auto event = nostr::Event::from_json(raw.dump());
  if (!event) {
    spdlog::warn("canvas query returned a malformed event \xE2\x80\x94 emitting no section (channel={}, err={})", channel,
                 event.error().message);
    return std::nullopt;
  }
  if (!event->verify()) {
    spdlog::warn("canvas event failed signature verification \xE2\x80\x94 emitting no section (channel={})", channel);
    return std::nullopt;
  }
  if (event->kind != 40100) {
    spdlog::warn("canvas event has unexpected kind \xE2\x80\x94 emitting no section (channel={}, kind={})", channel,
                 event->kind);
    return std::nullopt;
  }
  const bool tagged = std::any_of(event->tags.begin(), event->tags.end(), [&](const nostr::Tag& t) {
    return t.name() == "h" && t.value() == channel;
  });
  if (!tagged) {
    spdlog::warn("canvas event is missing expected h-tag \xE2\x80\x94 emitting no section (channel={})", channel);
    return std::nullopt;
  }
  if (platform::trim_unicode(event->content).empty()) {
    spdlog::debug("latest canvas event has blank content \xE2\x80\x94 emitting no section (channel={})", channel);
    return std::nullopt;
  }
  // A created_at above this bound is rejected without calling utc_z.
  constexpr std::int64_t kLatest = 185480451503999;
  const auto when = event->created_at <= kLatest ? utc_z(event->created_at) : std::nullopt;
  if (!when) {
    spdlog::warn("canvas event has out-of-range created_at \xE2\x80\x94 emitting no section (channel={}, ts_secs={})",
                 channel, event->created_at);
    return std::nullopt;
  }
  const auto id = event->id_hex();
  spdlog::info("injected channel canvas metadata section into system prompt (channel={}, event_id={})", channel, id);
  return render_canvas_section(id, *when, channel);
}

}  // namespace tessary_pruv_acp::pool
