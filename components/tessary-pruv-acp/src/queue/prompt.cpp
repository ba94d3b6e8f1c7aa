/*
 * Builds the text an agent receives for a queued batch of relay events. format_prompt_with_model
 * returns a list of separate sections. It starts with optional static sections (base, system,
 * team, core, canvas, runtime context) unless the session already holds them. Then come a context
 * block derived from the batch's last event and its thread tags, an optional conversation excerpt,
 * and the event blocks themselves. Author labels come from an optional profile table looked up by
 * trimmed, lowercased pubkey; with no table, raw keys are shown and every turn counts as
 * human-facing. Batches carrying cancelled events are split into earlier events, newer events and
 * a closing note, worded as steering or as superseding.
 */
#include "tessary_pruv_acp/queue/prompt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/json.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_core/runtime_context.hpp"

namespace tessary_pruv_acp::queue {

namespace {

namespace rc = tessary_pruv_core::runtime_context;

// Cap, counted in UTF-8 characters rather than bytes, that usable_label applies to display names
// and nip05 values.
constexpr std::size_t kMaxLabelChars = 64;

constexpr std::string_view kHintThreadWithContext =
    "Thread context included below. Use `tessary-pruv messages thread --channel <UUID> --event <ID>` for full "
    "history if truncated.";
constexpr std::string_view kHintConversationWithContext =
    "Conversation context included below. Use `tessary-pruv messages get --channel <UUID>` for full history if "
    "truncated.";
constexpr std::string_view kHintDmThread =
    "Use `tessary-pruv messages thread --channel <UUID> --event <ID>` to fetch the reply chain.";
constexpr std::string_view kHintDmConversation =
    "Use `tessary-pruv messages get --channel <UUID>` for conversation context.";
constexpr std::string_view kHintChannel =
    "Hint: Use `tessary-pruv messages get --channel <UUID>` for recent messages if needed.";
constexpr std::string_view kHintThread =
    "Use `tessary-pruv messages thread --channel <UUID> --event <ID>` to fetch thread context.";

// Headers and closing note for a batch that carries cancelled events; format_prompt_with_model
// picks kSteering unless the batch's steer_framing is explicitly false.
struct Wording {
  std::string_view cancelled_header;
  std::string_view one_header;
  std::string_view several_header;  // followed by " — {n} events]"
  std::string_view note;
};
constexpr Wording kSteering{
    "[What you were working on]",
    "[New message — arrived while you were working]",
    "[New messages — arrived while you were working",
    "Note: A new message arrived while you were working. Continue your in-progress work and incorporate the new "
    "message if it's relevant; if it's unrelated, you may briefly acknowledge it and carry on.",
};
constexpr Wording kSupersede{
    "[Previous request — interrupted before completion]",
    "[New request — supersedes previous]",
    "[New request — supersedes previous",
    "Note: The previous request was interrupted. Please address the new request.\nIf the new request is unrelated "
    "to the previous one, you may briefly acknowledge the interruption.",
};

// Folds only ASCII A–Z; bytes of multi-byte UTF-8 sequences are above 0x7F and stay unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A null table yields no profile. The key is trimmed and ASCII-lowercased before lookup, so " AbC"
// and "abc" find the same entry, which means the table must be keyed in that form.
const PromptProfile* find_profile(std::string_view pubkey, const ProfileTable* profiles) {
  if (!profiles) return nullptr;
  auto it = profiles->find(ascii_lower(platform::trim_unicode(pubkey)));
  return it == profiles->end() ? nullptr : &it->second;
}

// The first `n` characters (UTF-8 sequences) of the text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // Counts lead bytes and skips continuation bytes (10xxxxxx), stopping at the lead byte of
  // character n+1 so a sequence is never split. For "héllo" with n = 2: h and é are counted, é's
  // continuation byte is skipped, and the loop stops at l (byte 3), giving "hé". Shorter text is
  // returned whole; n = 0 gives empty.
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < s.size(); ++pos) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) continue;
    if (count++ == n) break;
  }
  return s.substr(0, pos);
}

// Empty or whitespace-only values give nullopt so resolve_prompt_label can fall through to the
// next candidate.
std::optional<std::string> usable_label(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto cut = first_chars(platform::trim_unicode(*value), kMaxLabelChars);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

std::string channel_label(const ChannelId& channel, std::optional<std::string_view> name) {
  // For name "general" this gives "general (#<id>)"; without a name, only the id string.
  if (name) return fmt::format("{} (#{})", *name, channel.to_string());
  return channel.to_string();
}

// Each tag becomes an inner JSON array of its values, so two tags give [[...],[...]].
std::string tags_json(const std::vector<nostr::Tag>& tags) {
  platform::json out = platform::json::array();
  for (const auto& tag : tags) out.push_back(tag.values);
  return platform::dump(out);
}

void append_events(std::string& text, const std::vector<BatchEvent>& events, const ChannelId& channel,
                   std::optional<std::string_view> name, const ProfileTable* profiles) {
  // Numbering restarts at 1 on each call, so cancelled and new events are numbered separately.
  std::size_t i = 0;
  for (const auto& e : events)
    text += fmt::format("\n\n--- Event {} ({}) ---\n{}", ++i, e.prompt_tag,
                        format_event_block(channel, name, e.event, profiles));
}

std::string context_block(const FlushBatch& batch, const PromptInputs& inputs, const nostr::Event& last,
                          const ThreadTags& tags, bool is_dm, const ProfileTable* profiles) {
  // target is the event id the agent is told to reply to. In a DM it is set only inside a thread
  // and points at the last event; elsewhere it is set only for human-facing turns, pointing at the
  // thread root or, for a top-level message, at the message itself.
  std::optional<std::string> target;
  if (is_dm) {
    if (tags.root) target = last.id_hex();
  } else if (turn_is_human_facing(last, tags, profiles)) {
    target = tags.root ? *tags.root : last.id_hex();
  }
  const std::string label = channel_label(
      batch.channel_id, inputs.channel_info ? std::optional<std::string_view>(inputs.channel_info->name) : std::nullopt);
  // When a conversation excerpt follows, the hints say context is included and the CLI is only
  // needed if it was truncated.
  const bool with_context = inputs.conversation.has_value();
  std::string text;
  // Only called when tags.root is set; the Parent line is added only when the parent differs from
  // the root.
  auto thread_lines = [&] {
    text += "\nThread root: " + *tags.root;
    if (tags.parent != tags.root) text += "\nParent: " + *tags.parent;
  };
  if (is_dm) {
    std::string_view hint = tags.root ? (with_context ? kHintThreadWithContext : kHintDmThread)
                                      : (with_context ? kHintConversationWithContext : kHintDmConversation);
    text = fmt::format("[Context]\nScope: dm\nChannel: {}\n{}", label, hint);
    if (tags.root) {
      thread_lines();
      if (target) append_reply_instruction(text, *target);
    }
  } else if (!tags.root) {
    text = fmt::format("[Context]\nScope: channel\nChannel: {}\n{}", label, kHintChannel);
    if (target)
      text += fmt::format(
          "\nIMPORTANT: This is a new top-level message. For ordinary replies in this turn, use `--reply-to {}` on "
          "`tessary-pruv messages send` — the triggering message is the thread root. Do NOT reply into any other "
          "(older) thread. If the human explicitly asks for a channel-root, top-level, or broadcast post, send that "
          "message without `--reply-to`.",
          *target);
  } else {
    text = fmt::format("[Context]\nScope: thread\nChannel: {}", label);
    thread_lines();
    text += '\n';
    text += with_context ? kHintThreadWithContext : kHintThread;
    if (target) append_reply_instruction(text, *target);
  }
  return text;
}

std::string conversation_text(const ConversationContext& c, const ProfileTable* profiles) {
  // Header reads e.g. "[Thread Context (3 of 10 messages, truncated)]", where 3 is the number of
  // messages shown and 10 is c.total.
  std::string text =
      fmt::format("[{} ({} of {} messages{})]", c.kind == ContextKind::Thread ? "Thread Context" : "Conversation Context",
                  c.messages.size(), c.total, c.truncated ? ", truncated" : "");
  std::size_t i = 0;
  for (const auto& m : c.messages)
    text += fmt::format("\n[{}] {} ({}): {}", ++i, format_prompt_actor(m.author, profiles), m.time, m.content);
  return text;
}

// ASCII-only case folding, used to match @names regardless of case; text shorter than the prefix
// never matches.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Strips leading whitespace one sequence at a time until leading_space_len reports none.
std::string_view trim_start(std::string_view s) {
  while (std::size_t n = platform::leading_space_len(s)) s.remove_prefix(n);
  return s;
}

// Everything from the first white-space character on (empty without one).
std::string_view from_first_space(std::string_view s) {
  // Checks every byte offset, so a whitespace sequence is found wherever it begins.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (platform::leading_space_len(s.substr(i)) != 0) return s.substr(i);
  return {};
}

}  // namespace

std::string format_event_time(std::int64_t created_at) {
  using namespace std::chrono;
  // 0000-01-01T00:00:00 to 9999-12-31T23:59:59
  if (created_at < -62167219200LL || created_at > 253402300799LL) return std::to_string(created_at);
  const sys_seconds t{seconds(created_at)};
  // floor rounds toward negative infinity, so pre-1970 times still get a non-negative time of day;
  // created_at = 0 gives "1970-01-01T00:00:00+00:00".
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// display_name is preferred and nip05 is the fallback; the result is nullopt when there is no
// profile or neither value survives trimming.
std::optional<std::string> resolve_prompt_label(std::string_view pubkey, const ProfileTable* profiles) {
  const PromptProfile* profile = find_profile(pubkey, profiles);
  if (!profile) return std::nullopt;
  if (auto label = usable_label(profile->display_name)) return label;
  return usable_label(profile->nip05);
}

std::string format_prompt_actor(std::string_view pubkey, const ProfileTable* profiles) {
  // Gives e.g. "Alice (<pubkey>)"; unknown keys are shown bare.
  if (auto label = resolve_prompt_label(pubkey, profiles)) return fmt::format("{} ({})", *label, pubkey);
  return std::string(pubkey);
}

void append_reply_instruction(std::string& text, std::string_view event_id) {
  text += fmt::format(
      "\nIMPORTANT: For ordinary replies in this turn, use `--reply-to {}` on `tessary-pruv messages send` so the "
      "conversation stays threaded. If the human explicitly asks for a channel-root, top-level, or broadcast post, "
      "send that message without `--reply-to`. If the requested destination is ambiguous, ask before sending.",
      event_id);
}

bool turn_is_human_facing(const nostr::Event& last, const ThreadTags& tags, const ProfileTable* profiles) {
  // Without a profile table no one can be recognised as an agent, so every turn is treated as
  // human-facing.
  if (!profiles) return true;
  auto is_agent = [&](std::string_view key) {
    const PromptProfile* p = find_profile(key, profiles);
    return p && p->is_agent;
  };
  if (!is_agent(last.pubkey.to_hex())) return true;
  // An agent-authored turn is human-facing only if at least one mention is not a known agent.
  // all_of is true on an empty list, so an agent message with no mentions is not human-facing.
  return !std::all_of(tags.mentions.begin(), tags.mentions.end(), is_agent);
}

std::string format_event_block(const ChannelId& channel, std::optional<std::string_view> channel_name,
                               const nostr::Event& event, const ProfileTable* profiles) {
  const std::string hex = event.pubkey.to_hex();
  const std::string npub = event.pubkey.to_npub();
  // With a label this is "Alice (npub: …, hex: …)"; without one, "<npub> (hex: <hex>)".
  std::string from = resolve_prompt_label(hex, profiles)
                         .transform([&](const std::string& label) {
                           return fmt::format("{} (npub: {}, hex: {})", label, npub, hex);
                         })
                         .value_or(fmt::format("{} (hex: {})", npub, hex));
  std::string text = fmt::format("Event ID: {}\nChannel: {}\nKind: {}\nFrom: {}\nTime: {}\nContent: {}\nTags: {}",
                                 event.id_hex(), channel_label(channel, channel_name), event.kind, from,
                                 format_event_time(event.created_at), event.content, tags_json(event.tags));
  // The Parsed line repeats parent, root and mentions as read from the tags, and is left out when
  // none are present.
  const ThreadTags tags = parse_thread_tags(event);
  std::vector<std::string> parsed;
  if (tags.parent) parsed.push_back("parent=" + *tags.parent);
  if (tags.root) parsed.push_back("root=" + *tags.root);
  if (!tags.mentions.empty()) {
    std::vector<std::string> actors;
    for (const auto& m : tags.mentions) actors.push_back(format_prompt_actor(m, profiles));
    parsed.push_back(fmt::format("mentions=[{}]", fmt::join(actors, ", ")));
  }
  if (!parsed.empty()) text += fmt::format("\nParsed: {}", fmt::join(parsed, ", "));
  return text;
}

std::vector<std::string> format_prompt_with_model(const FlushBatch& batch, const PromptInputs& inputs,
                                                  std::optional<std::string_view> model,
                                                  const rc::RuntimeClock& clock) {
  std::vector<std::string> texts;
  // An empty batch has no last event to derive context from, so it is logged and an empty section
  // list is returned.
  if (batch.events.empty()) {
    logging::error(kQueueLogTarget, "format_prompt called with empty batch — returning empty prompt");
    return texts;
  }
  // Thread position and DM status follow the last event in the batch, so reply instructions target
  // the newest message.
  const nostr::Event& last = batch.events.back().event;
  const ThreadTags tags = parse_thread_tags(last);
  const bool is_dm = inputs.channel_info && inputs.channel_info->channel_type == "dm";
  const ProfileTable* profiles = inputs.profiles ? &*inputs.profiles : nullptr;

  // With sections_in_session set, the base, system, team, core, canvas and runtime-context
  // sections are all skipped; only the per-turn sections follow.
  if (!inputs.sections_in_session) {
    if (inputs.base_prompt)
      texts.push_back(fmt::format("[Base]\n{}", platform::trim_end_unicode(*inputs.base_prompt)));
    if (inputs.system_prompt) texts.push_back("[System]\n" + *inputs.system_prompt);
    if (inputs.team_instructions) {
      // Team instructions are trimmed and dropped if blank. The base prompt only loses trailing
      // whitespace, and the system prompt is kept verbatim.
      const auto team = platform::trim_unicode(*inputs.team_instructions);
      if (!team.empty()) texts.push_back(fmt::format("[Team Instructions]\n{}", team));
    }
    if (inputs.core_section) texts.push_back(*inputs.core_section);
    if (inputs.canvas_section) texts.push_back(*inputs.canvas_section);
    if (model) texts.push_back(rc::append_current_runtime_context("", *model, clock));
  }

  texts.push_back(context_block(batch, inputs, last, tags, is_dm, profiles));
  if (inputs.conversation) texts.push_back(conversation_text(*inputs.conversation, profiles));

  const std::optional<std::string_view> name =
      inputs.channel_info ? std::optional<std::string_view>(inputs.channel_info->name) : std::nullopt;
  const auto& events = batch.events;
  // Without cancelled events, one section carries all events: a single event gets its prompt tag
  // in the header, while several get a count header and numbered blocks.
  if (batch.cancelled_events.empty()) {
    if (events.size() == 1) {
      texts.push_back(fmt::format("[Tessary-Pruv event: {}]\n{}", events[0].prompt_tag,
                                  format_event_block(batch.channel_id, name, events[0].event, profiles)));
    } else {
      std::string text = fmt::format("[Tessary-Pruv events — {} events]", events.size());
      append_events(text, events, batch.channel_id, name, profiles);
      texts.push_back(std::move(text));
    }
    return texts;
  }
  // An unset steer_framing counts as steering. The output is three sections: the cancelled events,
  // the new events, then the wording's note.
  const Wording& w = batch.steer_framing.value_or(true) ? kSteering : kSupersede;
  std::string cancelled(w.cancelled_header);
  append_events(cancelled, batch.cancelled_events, batch.channel_id, name, profiles);
  texts.push_back(std::move(cancelled));
  std::string fresh = events.size() == 1 ? std::string(w.one_header)
                                         : fmt::format("{} — {} events]", w.several_header, events.size());
  append_events(fresh, events, batch.channel_id, name, profiles);
  texts.push_back(std::move(fresh));
  texts.emplace_back(w.note);
  return texts;
}

std::vector<std::string> format_prompt_with_model(const FlushBatch& batch, const PromptInputs& inputs,
                                                  std::optional<std::string_view> model) {
  // Convenience overload using the system clock for the runtime-context section.
  return format_prompt_with_model(batch, inputs, model, rc::SystemClock());
}

std::optional<std::string> slash_command_for_batch(const FlushBatch& batch, const std::vector<std::string>& names) {
  // Only a lone event with nothing cancelled can be a slash command; any other batch yields
  // nullopt.
  if (batch.events.size() != 1 || !batch.cancelled_events.empty()) return std::nullopt;
  std::string_view text = trim_start(batch.events[0].event.content);
  std::vector<std::string_view> sorted(names.begin(), names.end());
  // Longest names come first, so "@bot-helper" is tried against "bot-helper" before "bot";
  // stable_sort keeps the given order for names of equal length.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  // Each pass strips one leading mention and then retries; the first non-mention token decides the
  // result.
  while (!text.empty()) {
    if ((text.size() > 10 && text.starts_with("nostr:npub1")) ||
        (text.size() > 14 && text.starts_with("nostr:nprofile1"))) {
      // A nostr: mention token is skipped up to its first whitespace; a token with nothing after
      // it leaves text empty and ends in nullopt.
      text = trim_start(from_first_space(text));
      continue;
    }
    if (text.starts_with('@')) {
      const std::string_view rest = text.substr(1);
      bool matched = false;
      for (std::string_view n : sorted) {
        if (n.empty() || !starts_with_ascii_ci(rest, n)) continue;
        const std::string_view after = rest.substr(n.size());
        // A name counts only if it ends the text or is followed by whitespace, so "@botx" doesn't
        // match name "bot".
        if (!after.empty() && platform::leading_space_len(after) == 0) continue;
        text = trim_start(after);
        matched = true;
        break;
      }
      if (matched) continue;
      // Unknown @names are skipped over a run of letters, digits, '.', '_' and '-'. A bare '@', or
      // one followed by any other character, yields nullopt.
      std::size_t run = 0;
      while (run < rest.size() && (is_ascii_alnum(rest[run]) || rest[run] == '.' || rest[run] == '_' || rest[run] == '-'))
        ++run;
      if (run == 0) return std::nullopt;
      text = trim_start(rest.substr(run));
      continue;
    }
    // Returns the command with its arguments, e.g. "@Bot  /compact now" with name "bot" gives
    // "/compact now". The '/' must be followed by an ASCII letter or digit.
    if (text.size() >= 2 && text[0] == '/' && is_ascii_alnum(text[1])) return std::string(text);
    return std::nullopt;
  }
  return std::nullopt;
}

const std::string_view kBuiltinHeartbeatPrompt =
    "[System: Heartbeat]\n\nYou have been awakened for a routine heartbeat. You have NO incoming messages or\nactive "
    "channel context for this turn.\n\nYour tasks:\n1. Run `tessary-pruv feed get --types needs_action` to check for "
    "pending workflow approvals or\nhigh-priority requests addressed to you.\n2. Run `tessary-pruv feed get --types "
    "mentions` to check for unanswered @mentions.\n3. If you find actionable items, address them using the "
    "appropriate CLI commands\n(e.g., `tessary-pruv workflows approve --token <UUID>`, `tessary-pruv messages "
    "send`,\n`tessary-pruv messages send --reply-to <event-id>`).\n4. If there are no pending actions or mentions, end "
    "your turn immediately.\n\nDo not run `tessary-pruv channels list` or `tessary-pruv messages search` unless you "
    "have a specific reason.\nDo not invent work — only act on items surfaced by the feed commands.";

// Mirrors the single-event steering section but passes no channel name and no profile table, so
// the channel shows as the bare id and the author as npub and hex only.
std::string format_steer_text(const ChannelId& channel, std::string_view label, const nostr::Event& event) {
  return fmt::format("{}\n\n[Tessary-Pruv event: {}]\n{}\n\n{}", kSteering.one_header, label,
                     format_event_block(channel, std::nullopt, event, nullptr), kSteering.note);
}

std::string prepend_base_for_legacy(std::uint32_t protocol_version, const std::optional<std::string>& base_prompt,
                                    std::string_view text) {
  // Protocol version 2 and later get the text unchanged; older versions get the base prompt, with
  // trailing whitespace trimmed, in front when one is given.
  if (protocol_version >= 2 || !base_prompt) return std::string(text);
  return fmt::format("[Base]\n{}\n\n{}", platform::trim_end_unicode(*base_prompt), text);
}

std::string prepend_canvas_for_legacy(std::uint32_t protocol_version,
                                      const std::optional<std::string>& canvas_section, std::string_view text) {
  // Same version rule as prepend_base_for_legacy, prepending the canvas section verbatim.
  if (protocol_version >= 2 || !canvas_section) return std::string(text);
  return fmt::format("{}\n\n{}", *canvas_section, text);
}

}  // namespace tessary_pruv_acp::queue
