#pragma once
// Reactions the agent puts on events ("👀" queued, "💬" being worked on), the
// core-memory section of a new session, and the author gate. Reactions are
// best-effort: every failure is logged and otherwise ignored.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/async/clock.hpp"
#include "platform/json.hpp"
#include "platform/environment.hpp"
#include "tessary_pruv_acp/config/options.hpp"
#include "tessary_pruv_acp/pool/context.hpp"
#include "tessary_pruv_acp/pool/relay_access.hpp"

namespace tessary_pruv_acp::config {
struct Config;
}

namespace tessary_pruv_acp::pool {

inline constexpr std::string_view kEyes = "\xF0\x9F\x91\x80";          // 👀
inline constexpr std::string_view kSpeech = "\xF0\x9F\x92\xAC";        // 💬
inline constexpr std::chrono::milliseconds kReactionAddLimit{500};
inline constexpr std::chrono::seconds kReactionRemoveLimit{1};
inline constexpr std::size_t kReactionChunk = 10;

platform::async::Task<void> reaction_add(std::shared_ptr<RelayAccess> relay, std::string event_id,
                                         std::string emoji, platform::async::TimeSource& clock);
platform::async::Task<void> reaction_remove(std::shared_ptr<RelayAccess> relay, std::string event_id,
                                            std::string emoji, platform::async::TimeSource& clock);
// Adds `emoji` to each id, ten at a time, each chunk finished before the next.
platform::async::Task<void> add_reactions(std::shared_ptr<RelayAccess> relay, std::vector<std::string> ids,
                                          std::string emoji, platform::async::TimeSource& clock);
// Removes both marks from each id, ten ids at a time.
platform::async::Task<void> clear_reactions(std::shared_ptr<RelayAccess> relay, std::vector<std::string> ids,
                                            platform::async::TimeSource& clock);

// The core-memory section: the agent's core text, or a nudge when the relay
// positively has none; nothing when the relay could not be trusted to answer.
platform::async::Task<std::optional<std::string>> build_core_section(std::shared_ptr<RelayAccess> relay,
                                                                     nostr::Keys agent, nostr::PublicKey owner);
// The core text, nothing (no usable core: the nudge), or an error text.
std::expected<std::optional<std::string>, std::string> decode_core_body(const platform::json& events,
                                                                        const nostr::Keys& agent,
                                                                        const nostr::PublicKey& owner);
std::string core_section_text(const std::optional<std::string>& core);

// The owner and the cached verdicts on other agents of the same owner.
class OwnerCache {
 public:
  static constexpr std::size_t kMaxSiblings = 256;
  explicit OwnerCache(std::optional<std::string> owner) : owner_(std::move(owner)) {}
  const std::optional<std::string>& owner() const { return owner_; }
  std::optional<bool> is_known_sibling(const std::string& author) const;
  void cache_sibling(const std::string& author, bool verdict) const;
  std::size_t cached() const;

 private:
  std::optional<std::string> owner_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, bool> siblings_;
};

// The owner: from the agent's own attestation (TESSARY_PRUV_AUTH_TAG) when it
// verifies, else the configured owner.
std::optional<std::string> resolve_agent_owner(const config::Config& config, const platform::Environment& env);

// A channel whose type cannot be resolved counts as a direct-message
// channel: only the owner and siblings get through (fail closed).
platform::async::Task<bool> is_dm_channel(const ChannelInfoResolver& resolver, ChannelId channel);

// What a sibling check found: a definite verdict, or no answer from the
// relay (not remembered, so the next event asks again).
enum class SiblingCheck { Sibling, NotSibling, NoAnswer };
inline constexpr std::chrono::seconds kSiblingQueryLimit{2};

// Judges a profile answer: a sibling when one of its `auth` tags names the
// owner (either case) and verifies for the author.
bool profile_names_sibling(const platform::json& answer, const nostr::PublicKey& author, std::string_view owner);

platform::async::Task<bool> is_owner_or_sibling(std::string author, const OwnerCache& cache, RelayAccess* relay,
                                                platform::async::TimeSource& clock);
platform::async::Task<bool> author_allowed(std::string author, config::RespondTo mode,
                                           const std::set<std::string>& allowlist, const OwnerCache& cache,
                                           RelayAccess* relay, bool is_dm, platform::async::TimeSource& clock);

// The owner's chat command ("!shutdown", "!cancel", "!rotate") addressed to
// this agent; the author is checked by the caller.
bool is_owner_control_command(const nostr::Event& event, std::uint16_t kind, std::string_view command,
                              std::string_view agent_hex);

}  // namespace tessary_pruv_acp::pool
