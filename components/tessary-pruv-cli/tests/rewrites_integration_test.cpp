// The commands that rewrite a replaceable or addressable event (notes,
// profiles, contact and other lists, emoji sets, repository announcements,
// memory entries), against the dev relay: what they read before writing and
// when the new version is dated.
#include <gtest/gtest.h>

#include <functional>

#include "cli_runner.hpp"
#include "nostr/event.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_core/engram.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;
namespace engram = tessary_pruv_core::engram;

class IntegrationRewrites : public cli_test::CliRelayTest {
 protected:
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return run_as(keys_, std::move(args), {}, std::move(env));
  }
  json signed_by(const nostr::Keys& keys, std::uint16_t kind, std::vector<nostr::Tag> tags, std::string content,
                 std::int64_t created_at) {
    nostr::UnsignedEvent u{kind, std::move(tags), std::move(content), true};
    return json::parse(nostr::sign_event(u, keys, created_at).to_json());
  }
  json mine(std::uint16_t kind, std::vector<nostr::Tag> tags, std::int64_t created_at, std::string content = {}) {
    return signed_by(keys_, kind, std::move(tags), std::move(content), created_at);
  }
  json engram_at(std::int64_t created_at) {
    return json::parse(engram::build_event(keys_, owner_.public_key(), engram::Body::memory("mem/k", "old"), created_at)
                           ->to_json());
  }
  // The next /query is answered with exactly this body.
  void answer_next_query(const json& body) { relay_->script("/query", json::array({{{"status", 200}, {"body", body}}})); }

  // One rewriting command and the stored version it starts from.
  struct Rewrite {
    const char* group;
    std::vector<std::string> args;
    std::function<json(std::int64_t)> stored;
  };
  std::vector<Rewrite> rewrites() {
    const std::string emoji_d = "tessary-pruv:custom-emoji";
    return {
        {"notes", {"notes", "set", "--name", "n1", "--content", "new"},
         [=, this](std::int64_t t) { return mine(30023, {{"d", "n1"}, {"title", "T"}}, t, "old"); }},
        {"users", {"users", "set-profile", "--about", "a"},
         [=, this](std::int64_t t) { return mine(0, {}, t, R"({"name":"x"})"); }},
        {"emoji", {"emoji", "set", "--shortcode", "w", "--url", "https://e/w.gif"},
         [=, this](std::int64_t t) { return mine(30030, {{"d", emoji_d}}, t); }},
        {"contacts", {"social", "set-contacts", "--contacts", "[]"},
         [=, this](std::int64_t t) { return mine(3, {}, t); }},
        {"list", {"social", "set-list", "--kind", "30000", "--tags", R"([["d","friends"]])"},
         [=, this](std::int64_t t) { return mine(30000, {{"d", "friends"}}, t); }},
        {"repos", {"repos", "protect", "set", "--id", "demo", "--ref", "refs/heads/main", "--no-delete"},
         [=, this](std::int64_t t) { return mine(30617, {{"d", "demo"}}, t); }},
        {"mem", {"mem", "set", "k", "v", "--owner", owner_.public_key().to_hex()},
         [=, this](std::int64_t t) { return engram_at(t); }},
        // A deletion covers the note only when dated at or above it; a
        // re-announcement replaces the stored announcement.
        {"notes rm", {"notes", "rm", "--name", "n1"},
         [=, this](std::int64_t t) { return mine(30023, {{"d", "n1"}, {"title", "T"}}, t, "old"); }},
        {"repos create", {"repos", "create", "--id", "demo", "--name", "Demo"},
         [=, this](std::int64_t t) { return mine(30617, {{"d", "demo"}}, t); }},
    };
  }

  nostr::Keys keys_ = nostr::Keys::generate();
  nostr::Keys owner_ = nostr::Keys::generate();
};

TEST_F(IntegrationRewrites, EveryRewriteIsDatedAboveTheVersionItReplaces) {
  // A stored version ahead of the clock, as two edits within one second
  // leave it: the new version is dated one second later, not now.
  const std::int64_t ahead = nostr::unix_now() + 1000;
  for (const auto& r : rewrites()) {
    relay_->reset();
    relay_->seed(json::array({r.stored(ahead)}));
    auto out = run(r.args);
    ASSERT_EQ(out.code, 0) << r.group << ": " << out.err;
    json written = posted().back();
    EXPECT_EQ(written["created_at"], ahead + 1) << r.group;
    // The relay holds the new version, not the old one.
    json held = relay_->events();
    EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const json& e) { return e["id"] == written["id"]; }))
        << r.group;
  }
}

TEST_F(IntegrationRewrites, AnUnusableReadAnswerWritesNothing) {
  const nostr::Keys other = nostr::Keys::generate();
  json no_tags = mine(30030, {{"d", "tessary-pruv:custom-emoji"}}, 100);
  no_tags.erase("tags");
  struct Case {
    std::vector<std::string> args;
    json answer;
    const char* message;  // the start of it
  };
  const Case cases[] = {
      {{"users", "set-profile", "--about", "a"}, {{"not", "a list"}},
       "failed to parse profile query: expected an array of events, found object"},
      {{"emoji", "set", "--shortcode", "w", "--url", "https://e/w.gif"}, json::array({no_tags}),
       "failed to parse own emoji set: event 0: missing member \"tags\""},
      {{"notes", "set", "--name", "n1", "--content", "x", "--title", "t"},
       json::array({signed_by(other, 30023, {{"d", "n1"}}, "", 100)}), "failed to parse relay response: event "},
      {{"social", "set-contacts", "--contacts", "[]"}, json::array({mine(1, {}, 100)}),
       "failed to parse relay response: event "},
      {{"repos", "protect", "set", "--id", "demo", "--ref", "refs/heads/main", "--no-delete"},
       json::array({signed_by(other, 30617, {{"d", "demo"}}, "", 100)}), "failed to parse relay response: event "},
  };
  for (const auto& c : cases) {
    relay_->reset();
    answer_next_query(c.answer);
    auto out = run(c.args);
    EXPECT_EQ(out.code, 4) << c.args[0] << ": " << out.out;
    EXPECT_EQ(out.message().rfind(c.message, 0), 0u) << out.message();
    EXPECT_TRUE(posted().empty()) << c.args[0];
  }
}

TEST_F(IntegrationRewrites, TheCurrentVersionIsNewestThenSmallerIdNeverTheAnswersOrder) {
  json old_profile = mine(0, {}, 100, R"({"name":"old"})");
  json new_profile = mine(0, {}, 200, R"({"name":"new"})");
  json a = mine(0, {}, 300, R"({"name":"a"})"), b = mine(0, {}, 300, R"({"name":"b"})");
  const json& smaller = a["id"] < b["id"] ? a : b;
  const json& larger = a["id"] < b["id"] ? b : a;
  const std::string d = "tessary-pruv:custom-emoji";
  json old_set = mine(30030, {{"d", d}, {"emoji", "gone", "https://e/g.gif"}}, 100);
  json new_set = mine(30030, {{"d", d}, {"emoji", "kept", "https://e/k.gif"}}, 200);
  struct Case {
    std::vector<std::string> args;
    json answer;
    std::function<void(const json&)> check;
  };
  const Case cases[] = {
      {{"users", "set-profile", "--about", "x"}, json::array({old_profile, new_profile}),
       [](const json& e) { EXPECT_EQ(json::parse(e["content"].get<std::string>())["name"], "new"); }},
      {{"users", "set-profile", "--about", "x"}, json::array({larger, smaller}),
       [&](const json& e) {
         EXPECT_EQ(json::parse(e["content"].get<std::string>())["name"],
                   json::parse(smaller["content"].get<std::string>())["name"]);
       }},
      {{"emoji", "set", "--shortcode", "w", "--url", "https://e/w.gif"}, json::array({new_set, old_set}),
       [](const json& e) { EXPECT_EQ(e["tags"][1], json::parse(R"(["emoji","kept","https://e/k.gif"])")); }},
  };
  for (const auto& c : cases) {
    relay_->reset();
    answer_next_query(c.answer);
    auto out = run(c.args);
    ASSERT_EQ(out.code, 0) << out.err;
    c.check(posted().back());
  }
}

TEST_F(IntegrationRewrites, AWriteDeliveredOnAResendIsASuccess) {
  // The first attempt is stored but its answer lost (503); the resend is
  // answered "duplicate": our own event arrived, no other writer's.
  for (const auto& r : rewrites()) {
    if (std::string(r.group) != "mem" && std::string(r.group) != "repos" && std::string(r.group) != "notes") continue;
    relay_->reset();
    relay_->seed(json::array({r.stored(100)}));
    relay_->script("/events", json::array({{{"process", true}, {"status", 503}}}));
    auto out = run(r.args, {{"TESSARY_PRUV_RETRY_MAX_WAIT_MS", "0"}});
    EXPECT_EQ(out.code, 0) << r.group << ": " << out.err;
    ASSERT_EQ(posted().size(), 2u) << r.group;
  }
}

}  // namespace
}  // namespace tessary_pruv_cli
