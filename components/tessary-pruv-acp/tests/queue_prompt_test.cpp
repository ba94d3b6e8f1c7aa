// Prompt texts byte for byte. Every variant is compared with a golden file
// under tests/golden (the texts of one prompt separated by a line of "=");
// the clock and the zone are fixed. Run with TP_UPDATE_GOLDEN=1 to rewrite
// the files after a deliberate change, then read the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config_test_support.hpp"
#include "queue_test_support.hpp"
#include "tessary_pruv_acp/queue/prompt.hpp"
#include "tessary_pruv_core/runtime_context.hpp"
#include "testsupport/paths.hpp"

namespace {

using namespace queue_test;
namespace rc = tessary_pruv_core::runtime_context;
using nostr::Tag;

// joined puts this only between texts, so a variant with a single text has no separator line.
constexpr std::string_view kSeparator = "\n==========\n";

// Fixes the current instant, a one-hour UTC offset and the zone name, so texts that show times
// come out the same on every machine.
class FixedSource final : public rc::TimeSource {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::seconds{1772373909}};  // 2026-03-01T14:05:09Z
  }
  std::chrono::seconds utc_offset_at(std::chrono::sys_seconds) const override { return std::chrono::hours{1}; }
  std::optional<std::string> tz_variable() const override { return "Europe/Berlin"; }
};

const FixedSource kSource;
// Built from kSource, which is declared just above it; objects at namespace scope in one file are
// initialized in order of declaration.
const rc::SystemClock kClock(kSource);

// Built once, on the first call, and shared by later ones; at() throws for any n outside 0 to 3.
const nostr::Keys& keys(int n) {
  static const std::vector<nostr::Keys> all = [] {
    std::vector<nostr::Keys> out;
    for (char c : std::string("3456"))
      out.emplace_back(*nostr::SecretKey::from_hex(std::string(63, '0') + c));
    return out;
  }();
  return all.at(static_cast<std::size_t>(n));
}
// Author 0 is a person, 1 and 2 are agents, 3 has no profile.
std::string pub(int n) { return keys(n).public_key().to_hex(); }

// Real keys and a fixed created_at make the ids and signatures repeatable, and with them the
// golden texts.
nostr::Event signed_event(int author, std::int64_t created_at, std::string content, std::vector<Tag> tags) {
  nostr::UnsignedEvent u{9, std::move(tags), std::move(content)};
  return nostr::sign_event(u, keys(author), created_at);
}

const q::ChannelId kChannel = *q::ChannelId::parse("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
const std::string kRoot = std::string(64, 'a');
const std::string kParent = std::string(64, 'b');

// Each event gets the prompt tag at its own index, or "mentions" when tags is shorter, and a
// queued_at of at(0s).
q::FlushBatch batch_of(std::vector<nostr::Event> events, std::vector<std::string> tags = {}) {
  q::FlushBatch b;
  b.channel_id = kChannel;
  for (std::size_t i = 0; i < events.size(); ++i)
    b.events.push_back({std::move(events[i]), i < tags.size() ? tags[i] : "mentions", at(0s)});
  return b;
}

// Gives profiles to authors 0 to 2 only: author 1 has a blank display name to test the fallback to
// its second field, and author 2 a 70-character name to test the cut.
q::ProfileTable profiles() {
  q::ProfileTable t;
  t[pub(0)] = {"Ada Lovelace", "ada@example.org", false};
  t[pub(1)] = {"  ", "helper@agents.example", true};
  t[pub(2)] = {std::string(70, 'Z'), std::nullopt, true};
  return t;
}

// Every section carries extra blank lines or spaces, so the golden text records how padding around
// each section ends up in the prompt.
q::PromptInputs all_sections() {
  q::PromptInputs in;
  in.base_prompt = "You are a workspace agent.\n\n  ";
  in.system_prompt = "Answer briefly.\n";
  in.team_instructions = "\n  Keep the release notes current.  \n";
  in.core_section = "[Core Memory]\nI review patches.";
  in.canvas_section = "[Channel Canvas]\nRoadmap: ship v2.";
  in.channel_info = q::PromptChannelInfo{"general", "stream"};
  return in;
}

q::ConversationContext thread_context() {
  // Includes an entry whose author is the literal "unknown", beside a real key with a profile.
  return {q::ContextKind::Thread, true, 7,
          {{pub(0), "2026-03-01T13:00:00Z", "Can someone check the build?"},
           {"unknown", "2026-03-01T13:01:00Z", "It fails on arm64."}}};
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += kSeparator;
    out += texts[i];
  }
  return out;
}

// With TP_UPDATE_GOLDEN set to exactly "1", the file is rewritten and nothing is compared, so that
// run always passes; binary streams keep the bytes and line endings exact.
void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = testsupport::source_dir() / "components/tessary-pruv-acp/tests/golden" / (name + ".txt");
  if (const char* update = std::getenv("TP_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT in a void helper only returns from the helper, so a missing file fails its own variant
  // and the loop goes on.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

struct Variant {
  std::string name;
  // Returns every prompt text of one variant; joined turns them into the single string stored in
  // the golden file.
  std::function<std::vector<std::string>()> texts;
};

TEST(PromptGolden, EveryVariantMatchesItsGoldenText) {
  const std::vector<Variant> variants = {
      {"channel_top_level_all_sections",
       [] {
         // The model name keeps spaces around it, so the golden text records how it is written
         // out.
         return q::format_prompt_with_model(batch_of({signed_event(0, 1772370000, "Please review the patch.", {})}),
                                            all_sections(), "  gpt-x  ", kClock);
       }},
      {"channel_top_level_in_session_no_model_no_info",
       [] {
         auto in = all_sections();
         in.sections_in_session = true;
         in.channel_info.reset();
         return q::format_prompt_with_model(batch_of({signed_event(0, 1772370000, "Hi", {{"h", "x"}})}), in,
                                            std::nullopt, kClock);
       }},
      {"channel_agents_only_no_reply_instruction",
       [] {
         q::PromptInputs in;
         in.profiles = profiles();
         // An agent author mentions another agent under the prompt tag "agents", with an empty
         // model string rather than none.
         return q::format_prompt_with_model(
             batch_of({signed_event(1, 1772370000, "status?", {{"p", pub(2)}})}, {"agents"}), in, "", kClock);
       }},
      {"thread_with_context_and_profiles",
       [] {
         q::PromptInputs in;
         in.channel_info = q::PromptChannelInfo{"general", "stream"};
         in.conversation = thread_context();
         in.profiles = profiles();
         return q::format_prompt_with_model(
             batch_of({signed_event(0, 1772370000, "@helper please look",
                                    {{"e", kRoot, "", "root"}, {"e", kParent, "", "reply"}, {"p", pub(1)},
                                     {"p", pub(3)}})}),
             in, std::nullopt, kClock);
       }},
      {"thread_reply_marker_only",
       [] {
         q::PromptInputs in;
         return q::format_prompt_with_model(
             batch_of({signed_event(0, 1772370000, "same here", {{"e", kParent, "", "reply"}})}), in,
             std::nullopt, kClock);
       }},
      {"dm_without_root_with_context",
       [] {
         q::PromptInputs in;
         in.channel_info = q::PromptChannelInfo{"Ada", "dm"};
         in.conversation = q::ConversationContext{q::ContextKind::Conversation, false, 1, {{pub(0), "t", "hello"}}};
         return q::format_prompt_with_model(batch_of({signed_event(0, 1772370000, "are you there?", {})}), in,
                                            std::nullopt, kClock);
       }},
      {"dm_with_root_without_context",
       [] {
         q::PromptInputs in;
         in.channel_info = q::PromptChannelInfo{"Ada", "dm"};
         return q::format_prompt_with_model(
             batch_of({signed_event(0, 1772370000, "and this?",
                                    {{"e", kRoot, "", "root"}, {"e", kParent, "", "reply"}})}),
             in, std::nullopt, kClock);
       }},
      {"three_events_with_prompt_tags",
       [] {
         q::PromptInputs in;
         in.channel_info = q::PromptChannelInfo{"general", "stream"};
         in.profiles = profiles();
         return q::format_prompt_with_model(
             batch_of({signed_event(0, 1772370000, "one", {}), signed_event(3, 1772370001, "two", {{"p", pub(1)}}),
                       signed_event(0, 1772370002, "three\nlines \"quoted\"", {{"t", "tag"}})},
                      {"deploys", "mentions", "deploys"}),
             in, std::nullopt, kClock);
       }},
      {"cancelled_steering_wording_one_new_event",
       [] {
         auto b = batch_of({signed_event(0, 1772370005, "also check docs", {})});
         b.cancelled_events = batch_of({signed_event(0, 1772370000, "fix the build", {})}).events;
         return q::format_prompt_with_model(b, q::PromptInputs{}, std::nullopt, kClock);
       }},
      {"cancelled_supersede_wording_two_new_events",
       [] {
         auto b = batch_of({signed_event(0, 1772370005, "stop that", {}), signed_event(0, 1772370006, "do this", {})});
         b.cancelled_events = batch_of({signed_event(0, 1772370000, "fix the build", {})}).events;
         b.steer_framing = false;
         return q::format_prompt_with_model(b, q::PromptInputs{}, std::nullopt, kClock);
       }},
      {"heartbeat_builtin_legacy_agent",
       [] {
         // An agent without out-of-band system prompts: base in front, runtime context at the end.
         const auto text = q::prepend_base_for_legacy(1, std::string("You are a workspace agent.\n"),
                                                      q::kBuiltinHeartbeatPrompt);
         // The runtime context goes on after the base has been put in front, matching the comment
         // above.
         return std::vector<std::string>{rc::append_current_runtime_context(text, "gpt-x", kClock)};
       }},
      {"steer_text",
       [] {
         return std::vector<std::string>{q::format_steer_text(
             kChannel, "mentions", signed_event(3, 1772370010, "one more thing", {{"p", pub(1)}}))};
       }},
  };
  for (const auto& v : variants) expect_golden(v.name, joined(v.texts()));
}

// Pins the length, so any edit to the built-in heartbeat text fails here until the number is
// updated.
TEST(PromptText, BuiltinHeartbeatPromptIsItsFixedLength) { EXPECT_EQ(q::kBuiltinHeartbeatPrompt.size(), 848u); }

TEST(PromptText, EmptyBatchGivesNoTexts) {
  config_test::LogCapture log;
  EXPECT_TRUE(q::format_prompt_with_model(q::FlushBatch{}, q::PromptInputs{}, "m", kClock).empty());
  // An empty batch gives no texts and logs exactly one message.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"format_prompt called with empty batch — returning empty prompt"});
}

TEST(PromptText, ReplyTargetFollowsTheHumanFacingRule) {
  struct Case {
    const char* name;
    int author;
    std::vector<Tag> tags;
    bool with_profiles;
    bool instruction;
  };
  // The IMPORTANT instruction is expected for a person author without profiles, and for an agent
  // author who mentions a person or a key with no profile; agent-only mentions give none, even
  // when the key is upper case and padded with blanks.
  const std::vector<Case> cases = {
      {"person, no profiles", 0, {}, false, true},
      {"agent author, no mentions", 1, {}, true, false},
      {"agent author, agent mention", 1, {{"p", pub(2)}}, true, false},
      {"agent author, mention without profile", 1, {{"p", pub(2)}, {"p", pub(3)}}, true, true},
      {"agent author, person mentioned", 1, {{"p", pub(0)}}, true, true},
      {"agent key in upper case with blanks", 1, {{"p", " " + [] {
                                                   auto k = pub(2);
                                                   for (auto& c : k) c = static_cast<char>(std::toupper(c));
                                                   return k;
                                                 }() + " "}},
       true, false},
  };
  for (const auto& c : cases) {
    q::PromptInputs in;
    if (c.with_profiles) in.profiles = profiles();
    auto texts = q::format_prompt_with_model(batch_of({signed_event(c.author, 1, "x", c.tags)}), in, std::nullopt,
                                             kClock);
    // at(0) throws if a case yields no text at all, instead of reading past the end.
    EXPECT_EQ(texts.at(0).find("IMPORTANT") != std::string::npos, c.instruction) << c.name;
  }
}

TEST(PromptText, LabelsAreTrimmedAndCut) {
  const auto table = profiles();
  EXPECT_EQ(q::resolve_prompt_label(pub(0), &table), "Ada Lovelace");
  EXPECT_EQ(q::resolve_prompt_label(pub(1), &table), "helper@agents.example");  // blank display name
  // Seventy characters are cut down to 64.
  EXPECT_EQ(q::resolve_prompt_label(pub(2), &table), std::string(64, 'Z'));
  EXPECT_EQ(q::resolve_prompt_label(pub(3), &table), std::nullopt);
  EXPECT_EQ(q::resolve_prompt_label(pub(0), nullptr), std::nullopt);
  q::ProfileTable wide;
  // 63 ASCII characters plus two two-byte characters; the cut keeps 64 characters, 65 bytes,
  // without splitting the second character.
  wide["k"] = {std::string(63, 'x') + "\xC3\xA9\xC3\xA9", std::nullopt, false};  // cut between characters
  // Looking up "K" finds the entry stored under "k", so the key match here ignores case.
  EXPECT_EQ(q::resolve_prompt_label("K", &wide), std::string(63, 'x') + "\xC3\xA9");
  EXPECT_EQ(q::format_prompt_actor("k", &wide), std::string(63, 'x') + "\xC3\xA9 (k)");
}

TEST(PromptText, EventTimeOutsideTheCalendarIsDecimal) {
  // Shown as UTC with an explicit +00:00, even though the fixed clock has a one-hour offset.
  EXPECT_EQ(q::format_event_time(1740821400), "2025-03-01T09:30:00+00:00");
  EXPECT_EQ(q::format_event_time(-1), "1969-12-31T23:59:59+00:00");
  // These two values lie just past either end of the range written as a date, so they come out as
  // plain decimal seconds.
  EXPECT_EQ(q::format_event_time(253402300800), "253402300800");
  EXPECT_EQ(q::format_event_time(-62167219201), "-62167219201");
}

TEST(PromptText, SlashCommandAfterLeadingMentions) {
  struct Case {
    std::string content;
    std::optional<std::string> command;
  };
  // A command counts only at the start of the content after blanks, nostr: references and
  // @mentions; a slash with nothing after it, or followed by a space, gives none.
  const std::vector<Case> cases = {
      {"/compact now", "/compact now"},
      {"  \n/compact", "/compact"},
      {"nostr:npub1abcdef /model gpt-x", "/model gpt-x"},
      {"nostr:nprofile1qqsabc\t/help", "/help"},
      {"@HELPER bot /status", "/status"},      // longest name first, any case
      {"@helper /status", "/status"},
      {"@helperbot /x", "/x"},                 // no name matches: the handle is skipped
      {"@someone.else-1 /review", "/review"},
      {"@ /x", std::nullopt},
      {"/", std::nullopt},
      {"/ compact", std::nullopt},
      {"hello /compact", std::nullopt},
      {"@helper", std::nullopt},
      {"nostr:npub1abc", std::nullopt},
  };
  // Both names share the prefix "helper", so the case "@HELPER bot" shows the longer name being
  // tried first.
  const std::vector<std::string> names = {"helper", "helper bot"};
  for (const auto& c : cases) {
    auto b = batch_of({signed_event(0, 1, c.content, {})});
    EXPECT_EQ(q::slash_command_for_batch(b, names), c.command) << c.content;
  }
  auto two = batch_of({signed_event(0, 1, "/a", {}), signed_event(0, 2, "/b", {})});
  // A batch of more than one event gives no command, and so does a single event that carries
  // cancelled work.
  EXPECT_EQ(q::slash_command_for_batch(two, names), std::nullopt);
  auto with_cancelled = batch_of({signed_event(0, 1, "/a", {})});
  with_cancelled.cancelled_events = batch_of({signed_event(0, 0, "x", {})}).events;
  EXPECT_EQ(q::slash_command_for_batch(with_cancelled, names), std::nullopt);
}

}  // namespace
