#pragma once
// The context a turn reads from the relay before it prompts: the channel's
// name and type, the thread or direct-message conversation, the profiles of
// the people in it and the channel's canvas. A read that fails only leaves
// its part out of the prompt.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/pool/relay_access.hpp"
#include "tessary_pruv_acp/pool/session_state.hpp"
#include "tessary_pruv_acp/queue/event_queue.hpp"
#include "tessary_pruv_acp/queue/prompt.hpp"

namespace tessary_pruv_acp::pool {

inline constexpr std::chrono::seconds kContextQueryLimit{3};
inline constexpr std::chrono::milliseconds kContextRetryPause{500};

// Channel names and types, cached for every copy of the resolver. Only
// successful lookups are kept.
class ChannelInfoResolver {
 public:
  ChannelInfoResolver(std::map<ChannelId, queue::PromptChannelInfo> known, std::shared_ptr<RelayAccess> relay,
                      platform::async::TimeSource& clock);
  platform::async::Task<std::optional<queue::PromptChannelInfo>> resolve(ChannelId channel) const;

 private:
  struct Cache {
    std::shared_mutex mutex;
    std::map<ChannelId, queue::PromptChannelInfo> entries;
  };
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<RelayAccess> relay_;
  platform::async::TimeSource* clock_;
};

// One read: which log lines its failures write.
struct ReadKind {
  const char* timed_out;
  const char* failed;  // "{}" takes the relay error's text
  bool warn;           // warning, else debug
};

// Queries once, and after nothing (time-out, relay error, or an answer that
// parses to nothing) once more after a pause; the second result is final.
template <class T>
using Parse = std::function<std::optional<T>(const platform::json&)>;
platform::async::Task<std::optional<platform::json>> query_once(RelayAccess& relay, platform::json filters,
                                                                const ReadKind& kind,
                                                                platform::async::TimeSource& clock);
template <class T>
platform::async::Task<std::optional<T>> fetch_with_retry(RelayAccess& relay, platform::json filters,
                                                         const ReadKind& kind, Parse<T> parse,
                                                         platform::async::TimeSource& clock) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) co_await platform::async::sleep_for(clock, kContextRetryPause);
    auto answer = co_await query_once(relay, filters, kind, clock);
    if (answer)
      if (auto parsed = parse(*answer)) co_return parsed;
  }
  co_return std::nullopt;
}

std::optional<queue::PromptChannelInfo> parse_channel_info(const platform::json& answer);
std::optional<queue::ContextMessage> json_to_context_message(const platform::json& event);
std::optional<queue::ConversationContext> parse_nostr_thread_response(const platform::json& answer,
                                                                      std::string_view root_id);
std::optional<queue::ConversationContext> parse_nostr_dm_response(const platform::json& answer, std::uint32_t limit);
// Profiles by lower-case key. A profile marks its author as an agent only
// when its owner-attestation tag verifies for that author.
std::optional<queue::ProfileTable> parse_kind0_profile_lookup(const platform::json& answer);
std::vector<std::string> collect_prompt_pubkeys(const std::vector<queue::BatchEvent>& events,
                                                const std::optional<queue::ConversationContext>& context);
bool is_event_id_hex(std::string_view text);

platform::async::Task<std::optional<queue::ConversationContext>> fetch_thread_context(
    RelayAccess& relay, ChannelId channel, std::string root, std::uint32_t limit, platform::async::TimeSource& clock);
platform::async::Task<std::optional<queue::ConversationContext>> fetch_dm_context(RelayAccess& relay,
                                                                                  ChannelId channel,
                                                                                  std::uint32_t limit,
                                                                                  platform::async::TimeSource& clock);
platform::async::Task<std::optional<queue::ProfileTable>> fetch_prompt_profile_lookup(
    RelayAccess& relay, std::vector<std::string> keys, platform::async::TimeSource& clock);

std::string render_canvas_section(std::string_view event_id, std::string_view modified, std::string_view channel);
// The section of the newest canvas event, after its checks; none when it fails one.
std::optional<std::string> canvas_section_from_query_response(const platform::json& events, std::string_view channel);

}  // namespace tessary_pruv_acp::pool
