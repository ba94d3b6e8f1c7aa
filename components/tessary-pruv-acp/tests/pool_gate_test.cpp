// The author gate and the owner's chat commands, with profiles and commands
// signed by nostr-tools; forged attestations are refused.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pool_test_support.hpp"
#include "tessary_pruv_acp/pool/context.hpp"
#include "tessary_pruv_acp/config/config.hpp"
#include "tessary_pruv_acp/pool/marks.hpp"
#include "tessary_pruv_acp/pool/rest_access.hpp"

namespace {

using namespace pool_test;
using namespace std::chrono_literals;
using tessary_pruv_acp::config::RespondTo;
namespace asio = boost::asio;

// Keys are generated fresh for every fixture, so no test depends on fixed key material.
struct Keys4 {
  nostr::Keys owner = nostr::Keys::generate();
  nostr::Keys agent = nostr::Keys::generate();
  nostr::Keys sibling = nostr::Keys::generate();
  nostr::Keys stranger = nostr::Keys::generate();
  nostr::Keys forger = nostr::Keys::generate();
};

// Profiles signed by nostr-tools: the sibling's with its owner attestation,
// a stranger's carrying a forged one (signed by another key in the owner's
// name), and a stranger's carrying the sibling's genuine tag.
struct Profiles {
  json sibling, sibling_upper, forged, copied;
};

// Asks nostr-tools for two attestation tags: a genuine one from the owner for the sibling, and one
// from the forger for the stranger. Both are then embedded in kind 0 profiles that nostr-tools
// signs.
Profiles signed_profiles(const Keys4& k) {
  auto tags = ask_nostr_tools(json{{"op", "auth_tag"},
                                   {"items", json::array({
                                                 {{"owner_sk", secret_hex(k.owner)},
                                                  {"agent_pk", k.sibling.public_key().to_hex()},
                                                  {"conditions", "kind=9"}},
                                                 {{"owner_sk", secret_hex(k.forger)},
                                                  {"agent_pk", k.stranger.public_key().to_hex()},
                                                  {"conditions", ""}},
                                             })}});
  // An empty Profiles leaves sibling null, which each test asserts on before use.
  if (tags.size() != 2) return {};
  json genuine = tags[0];
  json upper = genuine;
  std::string owner_upper = k.owner.public_key().to_hex();
  for (auto& c : owner_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Same attestation with the owner key upper-cased, to check that the comparison ignores hex
  // case.
  upper[1] = owner_upper;
  json forged = tags[1];
  forged[1] = k.owner.public_key().to_hex();  // claims the owner, signed by the forger
  auto profile = [&](const nostr::Keys& who, json tag) {
    return json{{"sk", secret_hex(who)},
                {"created_at", 1'700'000'000},
                {"kind", 0},
                {"tags", json::array({tag})},
                {"content", R"({"name":"x"})"}};
  };
  auto events = ask_nostr_tools(json{{"op", "sign"},
                                     {"items", json::array({profile(k.sibling, genuine), profile(k.sibling, upper),
                                                            profile(k.stranger, forged),
                                                            profile(k.stranger, genuine)})}});
  // Each signed event is wrapped in its own array, the shape a relay query reply takes.
  if (events.size() != 4) return {};
  return {json::array({events[0]}), json::array({events[1]}), json::array({events[2]}), json::array({events[3]})};
}

class InteropAuthorGate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_nostr_tools()) GTEST_SKIP() << "tests/node_modules is not installed";
  }

  // Runs the gate to its verdict on virtual time.
  bool gate(std::string author, RespondTo mode, bool is_dm, const pool::OwnerCache& cache,
            const std::set<std::string>& allowlist = {}) {
    // The gate is a coroutine: it is spawned on the io_context, and the virtual clock is advanced
    // until it sets a verdict; if none ever comes, the check fails and the call returns false.
    std::optional<bool> verdict;
    asio::co_spawn(io, [&]() -> pa::Task<void> {
      verdict = co_await pool::author_allowed(author, mode, allowlist, cache, &relay, is_dm, clock);
    }, asio::detached);
    EXPECT_TRUE(clock.run_until(io, [&] { return verdict.has_value(); }));
    return verdict.value_or(false);
  }

  Keys4 k;
  asio::io_context io;
  pa::VirtualTime clock;
  // Declared after k and clock because its initializer uses both, and members are constructed in
  // declaration order.
  StubRelay relay{k.agent, clock};
};

TEST_F(InteropAuthorGate, SiblingsVerifyThroughTheOwnerAttestation) {
  const auto p = signed_profiles(k);
  ASSERT_FALSE(p.sibling.is_null());
  struct Case {
    const char* name;
    const nostr::Keys* author;
    json profile;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"genuine", &k.sibling, p.sibling, true},
      {"owner in upper case", &k.sibling, p.sibling_upper, true},
      {"forged in the owner's name", &k.stranger, p.forged, false},
      {"another agent's tag", &k.stranger, p.copied, false},
      {"no profile", &k.stranger, json::array(), false},
  };
  for (const auto& c : cases) {
    // A fresh cache for every case, so one verdict cannot leak into the next.
    pool::OwnerCache cache(k.owner.public_key().to_hex());
    relay.queries.clear();
    relay.script({{c.profile, {}}});
    const auto author = c.author->public_key().to_hex();
    EXPECT_EQ(gate(author, RespondTo::OwnerOnly, false, cache), c.allowed) << c.name;
    EXPECT_EQ(cache.is_known_sibling(author), c.allowed) << c.name;
    // The verdict is cached: the relay is asked once.
    EXPECT_EQ(gate(author, RespondTo::OwnerOnly, true, cache), c.allowed) << c.name;
    EXPECT_EQ(relay.queries.size(), 1u) << c.name;
    EXPECT_EQ(relay.queries[0], json::parse(R"([{"kinds":[0],"authors":[")" + author + R"("],"limit":1}])"));
  }
  // The prompt's profile table marks an author as an agent only when the tag verifies.
  auto table = pool::parse_kind0_profile_lookup(json::array({p.sibling[0], p.forged[0]}));
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->at(k.sibling.public_key().to_hex()).is_agent);
  EXPECT_FALSE(table->at(k.stranger.public_key().to_hex()).is_agent);
}

TEST_F(InteropAuthorGate, OnlyDefiniteAnswersAreRemembered) {
  const auto p = signed_profiles(k);
  ASSERT_FALSE(p.sibling.is_null());
  const auto author = k.sibling.public_key().to_hex();
  struct Case {
    const char* name;
    StubRelay::Reply first;
    bool cached;
  };
  // The first reply fails, or arrives after a 10 s delay, or is refused, or is not an array. The
  // second scripted reply is the genuine profile.
  const std::vector<Case> cases = {
      {"5xx or transport failure", {std::unexpected(no_answer()), {}}, false},
      {"time-out", {p.sibling, 10s}, false},
      {"refusal", {std::unexpected(refused()), {}}, true},
      {"not an array", {json::object(), {}}, true},
  };
  for (const auto& c : cases) {
    pool::OwnerCache cache(k.owner.public_key().to_hex());
    relay.queries.clear();
    relay.script({c.first, {p.sibling, {}}});
    EXPECT_FALSE(gate(author, RespondTo::OwnerOnly, false, cache)) << c.name;
    // Only a refusal or a malformed answer is cached, as a negative verdict. A transport failure
    // or a timeout leaves no entry, so the next event queries again and gets through.
    EXPECT_EQ(cache.is_known_sibling(author).has_value(), c.cached) << c.name;
    // After an unanswered check the sibling gets through on the next event.
    EXPECT_EQ(gate(author, RespondTo::OwnerOnly, false, cache), !c.cached) << c.name;
  }
}

TEST_F(InteropAuthorGate, ModesAndChannels) {
  const auto owner = k.owner.public_key().to_hex();
  const auto stranger = k.stranger.public_key().to_hex();
  // Every lookup gets an empty profile list, so no author in this table can pass as a sibling.
  relay.script({{json::array(), {}}});
  pool::OwnerCache cache(owner);
  pool::OwnerCache no_owner(std::nullopt);
  const std::set<std::string> allow{stranger};
  struct Case {
    std::string author;
    RespondTo mode;
    bool dm;
    const pool::OwnerCache* cache;
    bool allowed;
  };
  // Anyone and Allowlist admit the stranger in a channel but not in a DM, while the owner is
  // admitted in a DM; Nobody refuses even the owner. With no owner configured, OwnerOnly refuses
  // everyone, but the allowlist still applies.
  const std::vector<Case> cases = {
      {stranger, RespondTo::Anyone, false, &cache, true},   {stranger, RespondTo::Anyone, true, &cache, false},
      {owner, RespondTo::Anyone, true, &cache, true},       {stranger, RespondTo::Allowlist, false, &cache, true},
      {stranger, RespondTo::Allowlist, true, &cache, false}, {owner, RespondTo::Nobody, true, &cache, false},
      {owner, RespondTo::Nobody, false, &cache, false},     {owner, RespondTo::OwnerOnly, false, &no_owner, false},
      {stranger, RespondTo::Allowlist, false, &no_owner, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(gate(c.author, c.mode, c.dm, *c.cache, allow), c.allowed) << "case " << i;
  }
}

TEST_F(InteropAuthorGate, OwnerFromTheAgentsOwnAttestation) {
  auto tags = ask_nostr_tools(json{{"op", "auth_tag"},
                                   {"items", json::array({{{"owner_sk", secret_hex(k.owner)},
                                                           {"agent_pk", k.agent.public_key().to_hex()},
                                                           {"conditions", ""}},
                                                          {{"owner_sk", secret_hex(k.owner)},
                                                           {"agent_pk", k.stranger.public_key().to_hex()},
                                                           {"conditions", ""}}})}});
  ASSERT_EQ(tags.size(), 2u);
  tessary_pruv_acp::config::Config config(k.agent);
  // A placeholder owner from config that must win whenever the tag in the environment does not
  // attest this agent.
  config.agent_owner = std::string(64, 'c');
  struct Case {
    std::optional<std::string> env;
    std::string owner;
  };
  // Only the tag made for this agent's own key yields the owner. A tag for another agent, an empty
  // value or an unset variable all fall back to the configured owner.
  for (const auto& c : std::vector<Case>{{tags[0].dump(), k.owner.public_key().to_hex()},
                                         {tags[1].dump(), std::string(64, 'c')},  // made for another agent
                                         {"", std::string(64, 'c')},
                                         {std::nullopt, std::string(64, 'c')}}) {
    platform::MapEnvironment env;
    if (c.env) env.set("TESSARY_PRUV_AUTH_TAG", *c.env);
    EXPECT_EQ(pool::resolve_agent_owner(config, env), c.owner) << c.env.value_or("unset");
  }
}

TEST(PoolGateChannels, UnresolvedChannelsCountAsDirectMessages) {
  asio::io_context io;
  pa::VirtualTime clock;
  auto relay = std::make_shared<StubRelay>(nostr::Keys::generate(), clock);
  const auto known = *pool::ChannelId::parse("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
  const auto asked = *pool::ChannelId::parse("1f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
  // The resolver starts with one channel already known, so asking about it needs no relay query.
  pool::ChannelInfoResolver resolver({{known, {"general", "stream"}}}, relay, clock);
  auto is_dm = [&](pool::ChannelId ch) {
    std::optional<bool> out;
    asio::co_spawn(io, [&]() -> pa::Task<void> { out = co_await pool::is_dm_channel(resolver, ch); }, asio::detached);
    EXPECT_TRUE(clock.run_until(io, [&] { return out.has_value(); }));
    return out.value_or(false);
  };
  EXPECT_FALSE(is_dm(known));
  EXPECT_TRUE(relay->queries.empty());
  relay->script({{std::unexpected(no_answer()), {}}});
  // A failed lookup is treated as a DM, the restrictive side of the gate. It makes two queries and
  // caches nothing.
  EXPECT_TRUE(is_dm(asked));  // fail closed; asked twice, nothing cached
  EXPECT_EQ(relay->queries.size(), 2u);
  relay->queries.clear();
  // A channel event tagged hidden resolves to a DM; the first answer is cached, so the second call
  // makes no query.
  relay->script({{json::parse(R"([{"tags":[["name","x"],["hidden"]]}])"), {}}});
  EXPECT_TRUE(is_dm(asked));
  EXPECT_TRUE(is_dm(asked));
  EXPECT_EQ(relay->queries.size(), 1u);  // resolved once, then cached
}

TEST(PoolGateChannels, OnlyAnAnswerBelow500IsDefinite) {
  using tessary_pruv_acp::relay::RelayError;
  struct Case {
    RelayError error;
    bool retryable;
  };
  // The status is read from the error text. 400 and 404 are definite; 500, 503, text without a
  // status and a closed connection are all retryable.
  for (const auto& c : std::vector<Case>{
           {RelayError::http("POST https://r/query returned HTTP 400 Bad Request"), false},
           {RelayError::http("POST https://r/query returned HTTP 404 Not Found"), false},
           {RelayError::http("POST https://r/query returned HTTP 503 Service Unavailable"), true},
           {RelayError::http("POST https://r/query returned HTTP 500 Internal Server Error"), true},
           {RelayError::http("connection refused"), true},
           {RelayError::http("POST https://r/query failed after retries"), true},
           {RelayError::connection_closed(), true},
       })
    EXPECT_EQ(pool::relay_failure(c.error).retryable(), c.retryable) << c.error.message();
}

TEST(PoolOwnerCache, EmptiesItselfWhenFull) {
  pool::OwnerCache cache(std::string(64, 'a'));
  // 256 entries fit; the 257th clears the whole cache before it is stored, which leaves one entry.
  for (int i = 0; i < 256; ++i) cache.cache_sibling(std::to_string(i), false);
  EXPECT_EQ(cache.cached(), 256u);
  cache.cache_sibling("one more", true);
  EXPECT_EQ(cache.cached(), 1u);
  EXPECT_EQ(cache.is_known_sibling("one more"), true);
  EXPECT_FALSE(cache.is_known_sibling("0"));
}

TEST_F(InteropAuthorGate, OwnerCommandsSignedByNostrTools) {
  const auto agent = k.agent.public_key().to_hex();
  struct Case {
    int kind;
    std::string content;
    json tags;
    bool command;
  };
  // A command matches only as the exact lowercase text after trimming surrounding whitespace, in a
  // kind 9 event with a p tag naming this agent. Wrong case, extra words, a missing, empty or
  // foreign p tag, or kind 7 all fail.
  const std::vector<Case> cases = {
      {9, "  !cancel \n", json::array({json::array({"p", agent})}), true},
      {9, "!Cancel", json::array({json::array({"p", agent})}), false},
      {9, "!cancel now", json::array({json::array({"p", agent})}), false},
      {9, "!cancel", json::array(), false},
      {9, "!cancel", json::array({json::array({"p"})}), false},
      {9, "!cancel", json::array({json::array({"p", k.stranger.public_key().to_hex()})}), false},
      {7, "!cancel", json::array({json::array({"p", agent})}), false},
  };
  json items = json::array();
  for (const auto& c : cases)
    items.push_back({{"sk", secret_hex(k.owner)}, {"created_at", 1'700'000'000}, {"kind", c.kind}, {"tags", c.tags},
                     {"content", c.content}});
  auto signed_events = ask_nostr_tools(json{{"op", "sign"}, {"items", items}});
  ASSERT_EQ(signed_events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Every event must parse and verify first, so any refusal below comes from the command rules
    // and not from a bad signature.
    auto event = nostr::Event::from_json(signed_events[i].dump());
    ASSERT_TRUE(event) << i;
    ASSERT_TRUE(event->verify()) << i;
    EXPECT_EQ(pool::is_owner_control_command(*event, event->kind, "!cancel", agent), cases[i].command) << i;
  }
  // A command whose text was changed after signing no longer verifies; the
  // main loop drops it before it is read as a command.
  auto forged = signed_events[0];
  // The id and signature still cover the original text, so changing the content after signing
  // makes verification fail.
  forged["content"] = "!shutdown";
  auto parsed = nostr::Event::from_json(forged.dump());
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->verify());
}

}  // namespace
