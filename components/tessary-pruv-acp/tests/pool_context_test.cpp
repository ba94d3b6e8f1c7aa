// What a turn reads before it prompts and what it leaves behind: relay
// answers turned into prompt context, the canvas and core-memory sections,
// reactions in chunks, and the fate of batches and agents after a turn.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pool_test_support.hpp"
#include "queue_test_support.hpp"
#include "tessary_pruv_acp/pool/driver.hpp"
#include "tessary_pruv_acp/pool/marks.hpp"
#include "tessary_pruv_core/engram.hpp"

namespace {

using namespace pool_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace q = tessary_pruv_acp::queue;
using K = pool::PromptOutcome::Kind;

// Runs a coroutine to its end on virtual time.
template <class T>
T run_virtual(asio::io_context& io, pa::VirtualTime& clock, pa::Task<T> task) {
  // Wraps the task so its result can be stored, then advances virtual time until the result is
  // present.
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> pa::Task<void> { out = co_await std::move(task); }, asio::detached);
  EXPECT_TRUE(clock.run_until(io, [&] { return out.has_value(); }));
  return std::move(*out);
}

// Builds one relay answer row. The author defaults to 64 'a' characters, and created_at and
// content take any JSON so tests can pass bad values.
json msg(std::string id, json created_at, json content, std::string author = std::string(64, 'a')) {
  return json{{"id", id}, {"pubkey", author}, {"created_at", created_at}, {"content", content}};
}

TEST(PoolContext, ThreadAndDirectMessageAnswers) {
  const std::string root(64, 'f');
  // The root first, then replies by time (answer order among equal times).
  auto thread = pool::parse_nostr_thread_response(
      json::array({msg("r2", 30, "late"), msg(root, 10, "root"), msg("r1", 20, "early"), msg("r3", 20, "tie"),
                   msg("bad", 5, 42)}),
      root);
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->messages.size(), 4u);
  EXPECT_EQ(thread->messages[0].content, "root");
  EXPECT_EQ(thread->messages[1].content, "early");
  EXPECT_EQ(thread->messages[2].content, "tie");
  EXPECT_EQ(thread->messages[3].content, "late");
  EXPECT_EQ(thread->kind, q::ContextKind::Thread);
  EXPECT_EQ(thread->total, 4u);
  // Without the root the replies still come; only unreadable ones give nothing.
  EXPECT_TRUE(pool::parse_nostr_thread_response(json::array({msg("r1", 1, "x")}), root));
  EXPECT_FALSE(pool::parse_nostr_thread_response(json::array({msg("r1", 1, 7)}), root));
  // An answer that is not an array also gives nothing.
  EXPECT_FALSE(pool::parse_nostr_thread_response(json::object(), root));

  // Two rows against a requested count of 2 mark the answer truncated; one row against 5 does not.
  auto dm = pool::parse_nostr_dm_response(json::array({msg("b", "2025", "b"), msg("a", 1.5, "a")}), 2);
  ASSERT_TRUE(dm);
  EXPECT_TRUE(dm->truncated);
  EXPECT_EQ(dm->total, 3u);
  EXPECT_EQ(dm->messages[0].time, "2025");  // a text time is kept and sorts as 0
  // A fractional time such as 1.5 is shown as unknown.
  EXPECT_EQ(dm->messages[1].time, "unknown");
  EXPECT_FALSE(pool::parse_nostr_dm_response(json::array({msg("a", 1, "a")}), 5)->truncated);

  // The last name tag wins, so the name is "second"; the t tag gives the channel type.
  auto info = pool::parse_channel_info(
      json::parse(R"([{"tags":[["name","first"],["name","second"],["t","dm"]]}])"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "second");
  EXPECT_EQ(info->channel_type, "dm");
  // A name tag with no value falls back to unknown, and an empty answer gives nothing.
  EXPECT_EQ(pool::parse_channel_info(json::parse(R"([{"tags":[["name"]]}])"))->name, "unknown");
  EXPECT_FALSE(pool::parse_channel_info(json::array()));

  // Keys are lower-cased, so AB becomes ab. The name stands in as the display name when none is
  // given. Content that is not JSON leaves that key out.
  auto profiles = pool::parse_kind0_profile_lookup(json::parse(
      R"([{"pubkey":"AB","content":"{\"display_name\":7,\"name\":\"n\",\"nip05\":\"x@y\"}"},
          {"pubkey":"cd","content":"{\"name\":\"carol\"}"},{"pubkey":"ef","content":"not json"}])"));
  ASSERT_TRUE(profiles);
  EXPECT_FALSE(profiles->at("ab").display_name);  // a display name that is not text hides the name
  EXPECT_EQ(profiles->at("ab").nip05, "x@y");
  EXPECT_EQ(profiles->at("cd").display_name, "carol");
  EXPECT_FALSE(profiles->contains("ef"));
}

TEST(PoolContext, PromptKeysKeepOnlyHexKeys) {
  // Kept: the event author, the upper-case p tag (lower-cased) and the padded context author
  // (trimmed). Dropped: the 66-character compressed key, the npub string and the unknown
  // placeholder. The result is sorted.
  auto e = queue_test::raw_event(1, 1'700'000'000);
  const auto compressed = "02" + std::string(64, 'b');
  e.tags = {nostr::Tag{"p", std::string(64, 'C')}, nostr::Tag{"p", compressed}, nostr::Tag{"p", "npub1xyz"}};
  q::ConversationContext ctx;
  ctx.messages = {{" " + std::string(64, 'd') + " ", "t", "c"}, {"unknown", "t", "c"}};
  auto keys = pool::collect_prompt_pubkeys({{e, "mention", {}}}, ctx);
  const std::vector<std::string> expected = {queue_test::author_keys().public_key().to_hex(), std::string(64, 'c'),
                                             std::string(64, 'd')};
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
}

TEST(PoolContext, CanvasSectionChecks) {
  const auto keys = nostr::Keys::generate();
  const std::string channel = queue_test::channel(1).to_string();
  // Signs an event with the given kind, h tag, content and created_at, and returns it as relay
  // JSON.
  auto canvas = [&](std::uint16_t kind, std::string h, std::string content, std::int64_t at) {
    nostr::UnsignedEvent u{kind, {nostr::Tag{"h", std::move(h)}}, std::move(content)};
    return json::parse(nostr::sign_event(u, keys, at).to_json());
  };
  const auto good = canvas(40100, channel, "# Plan", 1'700'000'000);
  auto section = pool::canvas_section_from_query_response(json::array({good}), channel);
  ASSERT_TRUE(section);
  EXPECT_EQ(*section, "[Channel Canvas]\nCanvas revision (event ID): " + good["id"].get<std::string>() +
                          "\nLast modified: 2023-11-14T22:13:20Z\nFetch current content with: tessary-pruv canvas get "
                          "--channel " +
                          channel);
  auto tampered = good;
  tampered["content"] = "# Other";
  // Rejected rows: changed content (its id no longer matches), a wrong kind, another channel's h
  // tag, blank content, and a row without usable fields.
  for (const auto& rejected : {tampered, canvas(9, channel, "x", 1), canvas(40100, "other", "x", 1),
                               canvas(40100, channel, "   ", 1), json{{"id", 1}}})
    EXPECT_FALSE(pool::canvas_section_from_query_response(json::array({rejected}), channel)) << rejected.dump();
  EXPECT_FALSE(pool::canvas_section_from_query_response(json::array(), channel));
}

TEST(PoolContext, CoreMemorySection) {
  asio::io_context io;
  pa::VirtualTime clock;
  const auto agent = nostr::Keys::generate();
  const auto owner = nostr::Keys::generate();
  namespace engram = tessary_pruv_core::engram;
  // Builds a core engram from the agent to the owner at the given created_at, as relay JSON.
  auto core = [&](std::string text, std::int64_t at) {
    return json::parse(engram::build_event(agent, owner.public_key(), engram::Body::core(std::move(text)), at)->to_json());
  };
  auto memory = json::parse(
      engram::build_event(agent, owner.public_key(), engram::Body::memory("mem/notes", std::string("v")), 50)->to_json());
  // This row is the newest by created_at (99) but carries another event's content, so it fails
  // verification. The "newest wins" case therefore falls back to core("new", 20).
  auto bad_sig = core("forged", 99);
  bad_sig["content"] = core("other", 99)["content"];
  // An engram by someone else verifies but does not decrypt.
  const auto other = nostr::Keys::generate();
  auto foreign = json::parse(engram::build_event(other, owner.public_key(), engram::Body::core("x"), 1)->to_json());
  // This text is used when no core exists. Relay failures and undecryptable cores give no section
  // at all.
  const auto nudge = pool::core_section_text(std::nullopt);
  struct Case {
    const char* name;
    StubRelay::Reply reply;
    std::optional<std::string> section;
  };
  const std::vector<Case> cases = {
      {"none on the relay", {json::array(), {}}, nudge},
      {"newest wins", {json::array({core("old", 10), core("new", 20), bad_sig}), {}},
       "[Agent Memory \xE2\x80\x94 core]\nnew"},
      {"a memory entry is not a core", {json::array({memory}), {}}, nudge},
      {"relay error", {std::unexpected(no_answer()), {}}, std::nullopt},
      {"not an array", {json::object(), {}}, std::nullopt},
      {"nothing decrypts", {json::array({foreign, foreign}), {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto relay = std::make_shared<StubRelay>(agent, clock);
    relay->script({c.reply});
    EXPECT_EQ(run_virtual(io, clock, pool::build_core_section(relay, agent, owner.public_key())), c.section) << c.name;
  }
  auto undecryptable = pool::decode_core_body(json::array({foreign, foreign, foreign}), agent, owner.public_key());
  ASSERT_FALSE(undecryptable);
  // The error counts all three candidates and quotes the last decryption error.
  EXPECT_TRUE(undecryptable.error().starts_with("3 core candidate(s) returned but none decryptable                  "
                                                "(last error: "))
      << undecryptable.error();
}

// Counts requests in flight; each takes 100 ms on the clock.
class CountingRelay : public StubRelay {
 public:
  using StubRelay::StubRelay;
  // Each request raises running, sleeps 100 ms on this relay's own clock, then lowers running.
  // peak therefore records the most requests that overlapped.
  pa::Task<pool::RelayResult<json>> submit_event(nostr::Event event) override {
    peak = std::max(peak, ++running);
    co_await pa::sleep_for(clock_, 100ms);
    --running;
    submitted.push_back(std::move(event));
    co_return json::object();
  }
  pa::Task<pool::RelayResult<json>> query(json filters) override {
    peak = std::max(peak, ++running);
    co_await pa::sleep_for(clock_, 100ms);
    --running;
    queries.push_back(filters);
    // The agent's reactions to the event: two speech marks and one other.
    const auto target = filters[0]["#e"][0].get<std::string>();
    // The first speech reaction's id is 63 '1' characters plus the target's last character, which
    // ties it to the target event.
    co_return json::array({{{"id", std::string(63, '1') + target.substr(63)}, {"content", "\xF0\x9F\x92\xAC"}},
                           {{"id", std::string(64, '2')}, {"content", "\xF0\x9F\x92\xAC"}},
                           {{"id", std::string(64, '3')}, {"content", "+"}}});
  }
  std::size_t running = 0, peak = 0;
  pa::VirtualTime clock_;
};

TEST(PoolReactions, ChunksOfTenAndOneRemovalPerMark) {
  asio::io_context io;
  // The relay is built with the system clock, but the test drives the relay's own clock_, which is
  // also the clock passed to add_reactions.
  auto relay = std::make_shared<CountingRelay>(nostr::Keys::generate(), pa::system_time());
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(fmt::format("{:064x}", i));
  ids.push_back("not-an-id");
  auto& clock = relay->clock_;
  std::optional<bool> done;
  asio::co_spawn(io, [&]() -> pa::Task<void> {
    co_await pool::add_reactions(relay, ids, std::string(pool::kSpeech), clock);
    done = true;
  }, asio::detached);
  ASSERT_TRUE(clock.run_until(io, [&] { return done.has_value(); }));
  EXPECT_EQ(relay->submitted.size(), 25u);  // the bad id sends nothing
  EXPECT_EQ(relay->peak, 10u);
  // Three chunks one after another: 10, 10 and 6 (one of them sends nothing).
  EXPECT_EQ(clock.now() - pa::VirtualTime::kStart, 300ms);
  for (const auto& e : relay->submitted) {
    EXPECT_EQ(e.kind, 7);
    EXPECT_EQ(e.content, pool::kSpeech);
  }

  relay->submitted.clear();
  relay->peak = 0;
  done.reset();
  // Twelve ids run as two chunks, one of ten and one of two.
  const std::vector<std::string> few(ids.begin(), ids.begin() + 12);
  asio::co_spawn(io, [&]() -> pa::Task<void> {
    co_await pool::clear_reactions(relay, few, clock);
    done = true;
  }, asio::detached);
  ASSERT_TRUE(clock.run_until(io, [&] { return done.has_value(); }));
  EXPECT_EQ(relay->peak, 20u);  // two removals per id, ten ids at a time
  // Only the first speech mark of each event is deleted; the eyes find nothing.
  ASSERT_EQ(relay->submitted.size(), 12u);
  for (const auto& e : relay->submitted) {
    EXPECT_EQ(e.kind, 5);
    ASSERT_TRUE(e.tags.size() >= 1);
    // Each deletion's first tag points at the first speech reaction, whose id starts with 63 '1'
    // characters. The second speech reaction is left in place.
    EXPECT_TRUE(e.tags[0].values.at(1).starts_with(std::string(63, '1')));
  }
}

TEST(PoolResults, WhatBecomesOfBatchesAndAgents) {
  // This is the limit that appears as 7200s in the expected texts.
  const auto max_turn = 7200s;
  struct Case {
    pool::PromptOutcome outcome;
    bool removed;
    pool::BatchPlan plan;
    bool respawn;
    std::optional<std::string> error_text;
  };
  using P = pool::BatchPlan;
  namespace acp = tessary_pruv_acp::acp;
  const std::vector<Case> cases = {
      {pool::PromptOutcome::ok(acp::StopReason::EndTurn), false, P::Requeue, false, std::nullopt},
      {pool::PromptOutcome::cancelled(), false, P::RequeueCancelled, false, std::nullopt},
      {pool::PromptOutcome::cancel_drain_timeout(5s), false, P::RequeueCancelled, true,
       "Agent did not stop within 5s after cancellation; the agent process is being replaced."},
      {pool::PromptOutcome::hard_timeout(false), false, P::DeadLetterNoActivity, true,
       "Agent turn exceeded the maximum duration (7200s) \xE2\x80\x94 dead-lettered (no recent activity)"},
      {pool::PromptOutcome::hard_timeout(true), false, P::RequeueRecent, true,
       "Agent turn exceeded the maximum duration (7200s) \xE2\x80\x94 requeued for retry (recently active)"},
      {pool::PromptOutcome::idle_timeout(), false, P::Requeue, true, "Agent session timed out due to inactivity"},
      {pool::PromptOutcome::exited(), false, P::Requeue, true, "Agent process exited unexpectedly"},
      {pool::PromptOutcome::exited(), true, P::DropRemoved, true, "Agent process exited unexpectedly"},
      {pool::PromptOutcome::failed(acp::AcpError::agent_error(-32000, "boom")), false, P::Requeue, false,
       acp::AcpError::agent_error(-32000, "boom").message()},
      {pool::PromptOutcome::failed(acp::AcpError::timed(acp::AcpErrorKind::WriteTimeout, 30s)), false, P::Requeue,
       true, acp::AcpError::timed(acp::AcpErrorKind::WriteTimeout, 30s).message()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // plan_batch's second argument says whether a batch exists; without one, every outcome plans
    // None. An exited agent whose slot was removed drops its batch instead of requeueing it.
    const auto plan = pool::plan_batch(c.outcome, true, c.removed);
    EXPECT_EQ(plan, c.plan) << i;
    EXPECT_EQ(pool::plan_batch(c.outcome, false, c.removed), P::None) << i;
    // A respawn follows drain and hard timeouts, inactivity, exits and a write timeout. It does
    // not follow a clean stop, a cancel, or an error answered by the agent.
    EXPECT_EQ(pool::respawns_agent(c.outcome), c.respawn) << i;
    std::optional<std::string> note;
    // The note is appended only for the two plans that depend on recent activity.
    if (plan == P::DeadLetterNoActivity) note = " \xE2\x80\x94 dead-lettered (no recent activity)";
    if (plan == P::RequeueRecent) note = " \xE2\x80\x94 requeued for retry (recently active)";
    EXPECT_EQ(pool::turn_error_text(c.outcome, max_turn, note), c.error_text) << i;
  }
  // Without a note, a hard timeout says there was no batch to retry.
  EXPECT_EQ(pool::turn_error_text(pool::PromptOutcome::hard_timeout(true), max_turn, std::nullopt),
            "Agent turn exceeded the maximum duration (7200s) (no batch to retry)");

  const std::string w = "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't process the last request ";
  // A dead-lettered batch's notice leaves out "after multiple retries", while the requeue plans
  // include it.
  EXPECT_EQ(pool::failure_notice_text(pool::PromptOutcome::hard_timeout(false), P::DeadLetterNoActivity, max_turn),
            w + "(the turn exceeded the maximum duration (7200s)). Please re-send if it's still needed.");
  EXPECT_EQ(pool::failure_notice_text(pool::PromptOutcome::hard_timeout(true), P::RequeueRecent, max_turn),
            w + "after multiple retries (the turn exceeded the maximum duration (7200s)). Please re-send if it's "
                "still needed.");
  EXPECT_EQ(pool::failure_notice_text(pool::PromptOutcome::exited(), P::Requeue, max_turn),
            w + "after multiple retries (the agent process exited). Please re-send if it's still needed.");
  EXPECT_EQ(pool::failure_notice_text(pool::PromptOutcome::idle_timeout(), P::Requeue, max_turn),
            w + "after multiple retries (the turn timed out). Please re-send if it's still needed.");
}

TEST(PoolResults, APanickedTurnIsRecoveredAndItsSpentBatchNoticed) {
  asio::io_context io;
  pa::VirtualTime clock;
  const auto agent_keys = nostr::Keys::generate();
  auto relay = std::make_shared<StubRelay>(agent_keys, clock);
  auto context = std::make_shared<pool::PromptContext>();
  context->clock = &clock;
  context->relay = relay;
  context->dedup_mode = tessary_pruv_acp::config::DedupMode::Queue;
  q::EventQueue queue(tessary_pruv_acp::config::DedupMode::Queue);
  pool::PoolStartup plan;
  // A command path that cannot start, so the later respawn fails.
  plan.agent_command = "/nonexistent/agent";
  plan.agents = 1;
  // One agent slot, left empty, so no agent process is running.
  pool::PoolDriver driver(io.get_executor(), std::vector<std::optional<pool::OwnedAgent>>(1), context, plan, queue);

  const auto ch = queue_test::channel(1);
  auto threaded = queue_test::raw_event(1, 1'700'000'000);
  const std::string root(64, 'e');
  threaded.tags = {nostr::Tag{"e", root, "", "root"}};
  // The channel has failed as often as it may.
  queue.push({threaded, "mention", clock.now(), ch});
  auto later = [&](int i) { return clock.now() + std::chrono::hours(24 * (i + 1)); };
  for (std::uint32_t i = 0; i < q::kMaxRetries; ++i) {
    auto b = queue.flush_next(later(i));
    ASSERT_TRUE(b);
    EXPECT_FALSE(queue.requeue(std::move(*b), later(i), std::chrono::system_clock::now()));
    queue.mark_complete(ch, later(i));
  }
  auto batch = queue.flush_next(later(100));
  ASSERT_TRUE(batch);
  pool::TaskMeta meta;
  meta.turn_id = "t-1";
  meta.channel_id = ch;
  meta.batch = *batch;
  // The spent batch is registered as task 42's in-flight work before that task reports a panic.
  driver.pool().in_flight()[42] = std::move(meta);
  pa::TaskOutcome<void> failed;
  failed.id = 42;
  failed.kind = pa::TaskOutcome<void>::Kind::Panic;
  failed.panic = "boom";
  // Recovery removes the task and the channel's in-flight mark and schedules a respawn.
  driver.recover_panicked_agent(failed);
  EXPECT_TRUE(driver.pool().in_flight().empty());
  EXPECT_FALSE(queue.is_in_flight(ch));
  EXPECT_TRUE(driver.circuits()[0].respawn_pending);
  // Running for 50 ms lets the notice go out: kind 9 with the repeated-failures reason, replying
  // inside the original event's root thread.
  io.run_for(50ms);
  ASSERT_EQ(relay->submitted.size(), 1u);
  const auto& notice = relay->submitted[0];
  EXPECT_EQ(notice.kind, 9);
  EXPECT_EQ(notice.content, "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't process the last request after multiple retries "
                            "(repeated failures). Please re-send if it's still needed.");
  const bool replies_in_thread = std::any_of(notice.tags.begin(), notice.tags.end(), [&](const nostr::Tag& t) {
    return t.name() == "e" && t.value() == root;
  });
  EXPECT_TRUE(replies_in_thread);
  // The respawn failed to start the agent: its result reopens the circuit.
  std::optional<pool::PoolInput> in;
  // The next pool input is the result of the respawn attempt with the unstartable command.
  asio::co_spawn(io, [&]() -> pa::Task<void> { in = *co_await driver.next(); }, asio::detached);
  ASSERT_TRUE(clock.run_until(io, [&] { return in.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<pool::RespawnResult>(*in));
  driver.handle(std::move(*in));
  EXPECT_FALSE(driver.circuits()[0].respawn_pending);
  EXPECT_TRUE(driver.circuits()[0].is_open(clock.now()));
}

}  // namespace
