#pragma once
// The prompt text an agent receives for a batch of channel events: optional
// sections (base prompt, system prompt, team instructions, core memory,
// canvas, runtime context), the context block with the reply instruction,
// the conversation context and the events themselves. Each text of the
// result is sent as one text block of the prompt. Also the event block that
// native steering reuses, the heartbeat prompt and slash-command detection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nostr/event.hpp"
#include "tessary_pruv_acp/queue/event_queue.hpp"

namespace tessary_pruv_core::runtime_context {
class RuntimeClock;
}

namespace tessary_pruv_acp::queue {

// The name of the command-line client in the texts given to agents.
inline constexpr std::string_view kCliName = "tessary-pruv";

struct PromptChannelInfo {
  std::string name;
  std::string channel_type;  // "dm" marks a direct-message channel
};

struct ContextMessage {
  std::string author;  // hex public key, or "unknown"
  std::string time;
  std::string content;
};

enum class ContextKind { Thread, Conversation };

struct ConversationContext {
  ContextKind kind = ContextKind::Conversation;
  bool truncated = false;
  std::uint64_t total = 0;  // messages covered before any cut
  std::vector<ContextMessage> messages;
};

struct PromptProfile {
  std::optional<std::string> display_name;  // display name, else name
  std::optional<std::string> nip05;
  bool is_agent = false;  // the profile carries an owner attestation
};

// Keyed by lower-case hex public key.
using ProfileTable = std::unordered_map<std::string, PromptProfile>;

struct PromptInputs {
  std::optional<std::string> core_section;
  std::optional<PromptChannelInfo> channel_info;
  std::optional<ConversationContext> conversation;
  std::optional<ProfileTable> profiles;
  std::optional<std::string> base_prompt;
  std::optional<std::string> system_prompt;
  std::optional<std::string> team_instructions;
  std::optional<std::string> canvas_section;
  // The session already carries the sections above: leave them out.
  bool sections_in_session = false;
};

// The prompt texts of a channel batch. With a model (an empty text counts),
// the runtime-context block read from `clock` is one of the sections.
std::vector<std::string> format_prompt_with_model(const FlushBatch& batch, const PromptInputs& inputs,
                                                  std::optional<std::string_view> model,
                                                  const tessary_pruv_core::runtime_context::RuntimeClock& clock);
// The same on the system clock.
std::vector<std::string> format_prompt_with_model(const FlushBatch& batch, const PromptInputs& inputs,
                                                  std::optional<std::string_view> model);

// "Event ID: ...\nChannel: ...\nKind: ...\nFrom: ...\nTime: ...\nContent: ...\nTags: [...]"
// and, when the event has a thread position or mentions, "\nParsed: ...".
std::string format_event_block(const ChannelId& channel, std::optional<std::string_view> channel_name,
                               const nostr::Event& event, const ProfileTable* profiles);

// "{label} ({key})", or the key alone without a label.
std::string format_prompt_actor(std::string_view pubkey, const ProfileTable* profiles);
// The profile's display name, else its NIP-05 identifier, trimmed and cut to
// 64 characters; none when both are blank or there is no profile.
std::optional<std::string> resolve_prompt_label(std::string_view pubkey, const ProfileTable* profiles);
void append_reply_instruction(std::string& text, std::string_view event_id);
// A turn is not human-facing when its author and every mentioned key are
// known agents; without a profile table it always is.
bool turn_is_human_facing(const nostr::Event& last, const ThreadTags& tags, const ProfileTable* profiles);

// The slash command a lone message starts with, after leading mentions of
// the agent (`names`, matched without regard to ASCII case) or of others.
std::optional<std::string> slash_command_for_batch(const FlushBatch& batch, const std::vector<std::string>& names);

// The event's creation time as 2025-03-01T09:30:00+00:00 (decimal seconds
// outside the years 0 to 9999).
std::string format_event_time(std::int64_t created_at);

// Heartbeat turns without a configured prompt get this text.
extern const std::string_view kBuiltinHeartbeatPrompt;

// The single text handed to a running turn by a native steer: the event
// block (no channel name, no profiles) between the heading and the note.
std::string format_steer_text(const ChannelId& channel, std::string_view label, const nostr::Event& event);

// For agents that take no out-of-band system prompt (protocol version below
// 2): "[Base]\n{base}\n\n{text}" and "{canvas}\n\n{text}"; otherwise the text.
std::string prepend_base_for_legacy(std::uint32_t protocol_version, const std::optional<std::string>& base_prompt,
                                    std::string_view text);
std::string prepend_canvas_for_legacy(std::uint32_t protocol_version,
                                      const std::optional<std::string>& canvas_section, std::string_view text);

}  // namespace tessary_pruv_acp::queue
