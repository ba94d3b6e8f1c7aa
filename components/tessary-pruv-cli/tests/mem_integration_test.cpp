// The memory commands in process against the dev relay: agent and owner
// reads, head resolution, writes, tombstones and patches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli_runner.hpp"
#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/mem.hpp"
#include "tessary_pruv_core/engram.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

namespace tessary_pruv_cli {
namespace {

namespace engram = tessary_pruv_core::engram;
using cli_test::Outcome;
using platform::json;

// Builds on CliRelayTest, which provides relay_ and run_as. Every test gets a fresh agent key and
// owner key. The helpers build engrams the way the CLI would, script the relay's next answer, and
// count what the relay stored or received, so each test can show whether a refusal published
// anything.
class IntegrationMem : public cli_test::CliRelayTest {
 protected:
  // Runs as `as` (the agent by default) with the owner given by --owner
  // for writes and agent-side reads.
  Outcome run(std::vector<std::string> args, const std::string& input = {}, const nostr::Keys* as = nullptr,
              std::map<std::string, std::string> env = {}) {
    // With no key given, commands run as the agent; the env map adds variables for that one run.
    return run_as(as ? *as : agent_, std::move(args), input, std::move(env));
  }
  // Adds the "mem" prefix and appends --owner after all other arguments, so the agent side always
  // names its owner explicitly.
  Outcome mem(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), "mem");
    args.insert(args.end(), {"--owner", owner_hex()});
    return run(args, input);
  }
  // The owner reading the agent's memory with its own key.
  Outcome owner_reads(std::vector<std::string> args) {
    args.insert(args.begin(), "mem");
    args.insert(args.end(), {"--agent", agent_.public_key().to_hex()});
    return run(args, {}, &owner_);
  }
  std::string owner_hex() const { return owner_.public_key().to_hex(); }
  // Signs the sha256 of the NIP-OA preimage for the agent's key with an empty string as the second
  // argument. The result is a four-element ["auth", owner hex, "", signature hex] array, the form
  // passed in TESSARY_PRUV_AUTH_TAG so the CLI can find the owner without --owner.
  std::string auth_tag_for_agent() const {
    auto sig = owner_.sign_schnorr(nostr::sha256(tessary_pruv_sdk::nip_oa::build_preimage(agent_.public_key(), "")));
    return json::array({"auth", owner_hex(), "", nostr::to_hex(sig)}).dump();
  }
  // "core" gets a core body, where an absent value becomes the empty string. Any other slug gets a
  // memory body, where an absent value makes a tombstone. The build result is dereferenced without
  // a check.
  nostr::Event engram_event(const std::string& slug, std::optional<std::string> value, std::int64_t created_at) {
    auto body = slug == "core" ? engram::Body::core(value.value_or("")) : engram::Body::memory(slug, value);
    return *engram::build_event(agent_, owner_.public_key(), body, created_at);
  }
  static json wire(const nostr::Event& e) { return json::parse(e.to_json()); }
  // The next /query is answered with exactly these events.
  void answer_next_query(const std::vector<nostr::Event>& events) {
    json list = json::array();
    for (const auto& e : events) list.push_back(wire(e));
    relay_->script("/query", json::array({{{"status", 200}, {"body", list}}}));
  }
  // Takes the engram-kind events from everything the relay holds, in the relay's own order.
  std::vector<json> stored_engrams() {
    std::vector<json> out;
    for (const auto& e : relay_->events())
      if (e["kind"] == engram::KIND_ENGRAM) out.push_back(e);
    return out;
  }
  // Counts POSTs to /events, whether or not they were accepted. Comparing the count before and
  // after shows whether a refused command still tried to publish.
  std::size_t writes() {
    std::size_t n = 0;
    for (const auto& r : relay_->requests())
      if (r["path"] == "/events") ++n;
    return n;
  }

  nostr::Keys agent_ = nostr::Keys::generate();
  nostr::Keys owner_ = nostr::Keys::generate();
};

TEST_F(IntegrationMem, WriteReadListAndTombstone) {
  auto set = mem({"set", "notes", "line one\nline two"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  auto stored = stored_engrams();
  ASSERT_EQ(stored.size(), 1u);
  // The success report goes to stderr and gives the stored event's id and created_at; stdout stays
  // empty.
  EXPECT_EQ(set.err, "wrote mem/notes (event " + stored[0]["id"].get<std::string>() + ", created_at " +
                         std::to_string(stored[0]["created_at"].get<std::int64_t>()) + ")\n");
  // The relay learns neither the slug nor the value, and no attestation rides along.
  EXPECT_EQ(stored[0]["content"].get<std::string>().find("notes"), std::string::npos);
  for (const auto& tag : stored[0]["tags"]) EXPECT_NE(tag[0], "auth");

  // Exactly the stored bytes, no line end added; the digest covers them.
  EXPECT_EQ(mem({"get", "notes"}).out, "line one\nline two");
  // The "mem/" prefix is optional: "notes" and "mem/notes" name the same slug.
  EXPECT_EQ(mem({"get", "mem/notes"}).out, "line one\nline two");
  // hash ends with a newline, unlike get, and digests exactly the bytes get prints.
  EXPECT_EQ(mem({"hash", "notes"}).out, commands::mem::sha256_hex("line one\nline two") + "\n");
  // The owner reads the same head with its own key by naming the agent.
  EXPECT_EQ(owner_reads({"get", "notes"}).out, "line one\nline two");

  ASSERT_EQ(mem({"set", "core", "I am the agent"}).code, 0);
  ASSERT_EQ(mem({"set", "b-list", "x"}).code, 0);
  EXPECT_EQ(mem({"get", "core"}).out, "I am the agent");
  auto ls = mem({"ls", "--json"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  auto rows = json::parse(ls.out);
  ASSERT_EQ(rows.size(), 2u);  // the core profile is no row
  EXPECT_EQ(rows[0]["slug"], "mem/b-list");
  EXPECT_EQ(rows[1]["slug"], "mem/notes");
  // JSON output is compact (no space after the colon) and has slug as the first key of each row.
  EXPECT_EQ(ls.out.substr(0, 9), "[{\"slug\":");
  auto text = owner_reads({"ls"});
  // The text listing has one line per row, tab-separated and starting with the slug, in the same
  // sorted order as the JSON.
  EXPECT_EQ(text.out.substr(0, text.out.find('\t')), "mem/b-list");
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2);

  auto rm = mem({"rm", "notes"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.err.rfind("tombstoned mem/notes (event ", 0), 0u);
  auto gone = mem({"get", "notes"});
  EXPECT_EQ(gone.code, 1);
  // A tombstoned slug is a not_found error with exit code 1, distinct from "not found" for a slug
  // never written.
  EXPECT_EQ(gone.error(), json::parse(R"({"error":"not_found","message":"tombstoned: mem/notes","retryable":false})"));
  EXPECT_EQ(mem({"hash", "notes"}).error()["message"], "tombstoned: mem/notes");
  EXPECT_EQ(mem({"get", "never"}).error()["message"], "not found: mem/never");
  ASSERT_EQ(mem({"rm", "b-list"}).code, 0);
  // Only the core profile is left.
  auto empty = mem({"ls"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  // The empty-list notice goes to stderr, so stdout stays empty and scripts see no rows.
  EXPECT_EQ(empty.err, "(no memories besides core)\n");
  EXPECT_EQ(mem({"ls", "--json"}).out, "[]\n");
  // A later write revives a tombstoned slug; rm of an absent slug still writes.
  ASSERT_EQ(mem({"set", "notes", "back"}).code, 0);
  EXPECT_EQ(mem({"get", "notes"}).out, "back");
  // rm does not check that the slug exists; it publishes a tombstone regardless.
  EXPECT_EQ(mem({"rm", "absent"}).code, 0);
}

TEST_F(IntegrationMem, GetReportsAnUnwritableOutput) {
  ASSERT_EQ(mem({"set", "k", "v"}).code, 0);
  std::vector<std::string> args = {"tessary", "mem", "get", "k", "--owner", owner_hex()};
  // The Io is built by hand here, so the environment is assembled directly rather than through
  // run.
  auto environment = cli_test::environment_of({{"TESSARY_PRUV_PRIVATE_KEY", agent_.secret_key().to_secret_hex()},
                                               {"TESSARY_PRUV_RELAY_URL", relay_->http_url()}});
  std::istringstream in;
  // A stream with no buffer sets badbit on every write, which stands in for a closed stdout.
  std::ostream closed(nullptr);  // every write fails
  std::ostringstream err;
  // A failed write of the value gives exit code 4 and the generic "error" kind, not a user error.
  EXPECT_EQ(run_from_args(args, Io{in, closed, err}, environment), 4);
  EXPECT_EQ(json::parse(err.str())["error"], "error");
}

TEST_F(IntegrationMem, OwnerFromAttestationAndRefusalsBeforeAnyRequest) {
  // With the attestation the owner needs no --owner. Engrams carry no
  // attestation, so the relay accepts them whatever the x-auth-tag header.
  auto write = run({"mem", "set", "k", "v"}, {}, nullptr, {{"TESSARY_PRUV_AUTH_TAG", auth_tag_for_agent()}});
  ASSERT_EQ(write.code, 0) << write.err;
  // The read finds the owner the same way from the tag, so no flag is needed on either side.
  auto read = run({"mem", "get", "k"}, {}, nullptr, {{"TESSARY_PRUV_AUTH_TAG", auth_tag_for_agent()}});
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, "v");
  // Clearing the log here lets the final check prove that no refusal below sent any request.
  relay_->clear_requests();

  // The agent's own pubkey, which --agent must never equal.
  const std::string me = agent_.public_key().to_hex();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each row fails with exit 1 and kind user_error before any network call. For the --owner "xyz"
  // row the parser appends its own text, so only the prefix is compared.
  const Case cases[] = {
      {{"mem", "get", "k"}, "owner pubkey required (set TESSARY_PRUV_AUTH_TAG with a NIP-OA attestation or pass --owner)"},
      {{"mem", "ls", "--owner", "xyz"}, nullptr},  // parser text follows the prefix
      {{"mem", "get", "k", "--agent", me}, "--agent must differ from the CLI identity; omit --agent for agent-side reads"},
      {{"mem", "get", "k", "--agent", owner_hex(), "--owner", owner_hex()},
       "--owner and --agent are mutually exclusive for read commands"},
      {{"mem", "get", "Bad", "--owner", owner_hex()},
       "invalid slug: segment 1 (\"Bad\"): first byte must be [a-z0-9]"},
      {{"mem", "rm", "core", "--owner", owner_hex()},
       "core cannot be tombstoned; overwrite it with `tessary-pruv mem set core ''` instead"},
      {{"mem", "patch", "k", "--owner", owner_hex()},
       "missing --base-hash <hex> (run `tessary-pruv mem hash <slug>` to get it). Pass --no-base-hash to skip this "
       "check at your own risk."},
      {{"mem", "patch", "k", "--no-base-hash", "--base-hash", std::string(64, 'a'), "--owner", owner_hex()},
       "--base-hash and --no-base-hash are mutually exclusive"},
      {{"mem", "patch", "k", "--base-hash", std::string(63, 'a'), "--owner", owner_hex()},
       "--base-hash must be a 64-character hex sha256 digest"},
      {{"mem", "patch", "k", "--no-base-hash", "--owner", owner_hex()},
       "refusing to apply empty patch from stdin (an upstream pipeline step likely failed)"},
      {{"mem", "patch", "k", "--no-base-hash", "--allow-empty", "--owner", owner_hex()},
       "refusing to apply empty patch from stdin (an upstream pipeline step likely failed)"},
      {{"mem", "set", "k", "-", "--owner", owner_hex()},
       "refusing to write empty value from stdin (an upstream pipeline step likely failed). Pass --allow-empty to "
       "confirm, or use `tessary-pruv mem rm <slug>` to tombstone."},
  };
  for (const auto& c : cases) {
    auto out = run(c.args);
    EXPECT_EQ(out.code, 1) << c.args[1] << ": " << out.err;
    EXPECT_EQ(out.error()["error"], "user_error");
    if (c.message) {
      EXPECT_EQ(out.error()["message"], c.message);
    } else {
      EXPECT_EQ(out.error()["message"].get<std::string>().rfind("--owner must be a 64-hex pubkey: ", 0), 0u);
    }
  }
  // Every refusal, including the empty-stdin checks, happened before the relay was contacted.
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(IntegrationMem, HeadIsNewestValidEventTiesToSmallerId) {
  // Both events have created_at 100, so the tie is broken by the lexicographically smaller hex id,
  // whichever that turns out to be.
  auto a = engram_event("mem/x", "first", 100);
  auto b = engram_event("mem/x", "second", 100);
  const auto& smaller = a.id_hex() < b.id_hex() ? a : b;
  // The address comparison shows which of the two events the reference bound to, and so which
  // value should win.
  const std::string expected = &smaller == &a ? "first" : "second";
  for (const char* cmd : {"get", "hash", "ls"}) {
    // Each command uses up one scripted answer, so the script is renewed on every pass.
    answer_next_query({a, b});
    auto out = cmd == std::string("ls") ? mem({"ls", "--json"}) : mem({cmd, "x"});
    ASSERT_EQ(out.code, 0) << out.err;
    if (cmd == std::string("get")) {
      EXPECT_EQ(out.out, expected);
    } else if (cmd == std::string("hash")) {
      EXPECT_EQ(out.out, commands::mem::sha256_hex(expected) + "\n");
    } else {
      EXPECT_EQ(json::parse(out.out)[0]["event_id"], smaller.id_hex());
    }
  }

  // A newer event with a forged signature, or one that does not decrypt,
  // is passed over; elements that are no event are skipped.
  auto old = engram_event("mem/x", "old but valid", 100);
  auto forged = engram_event("mem/x", "forged", 200);
  // Flipping one bit of the signature leaves the content intact but makes verification fail, so
  // this newer event must be passed over.
  forged.sig[0] ^= 1;
  // foreign is encrypted for a random owner. Its content is moved into an event with old's tags,
  // validly signed by the agent at time 300, so the signature checks out but decryption fails.
  auto foreign = *engram::build_event(agent_, nostr::Keys::generate().public_key(), engram::Body::memory("mem/x", "?"), 1);
  nostr::UnsignedEvent sealed_elsewhere{.kind = engram::KIND_ENGRAM, .tags = old.tags, .content = foreign.content};
  auto undecryptable = nostr::sign_event(sealed_elsewhere, agent_, 300);
  answer_next_query({forged, undecryptable, old});
  EXPECT_EQ(mem({"get", "x"}).out, "old but valid");
  // A valid, newer event of another slug (a relay that ignored the `d`
  // filter) is no version of this one.
  answer_next_query({engram_event("mem/y", "another slug", 400), old});
  EXPECT_EQ(mem({"get", "x"}).out, "old but valid");

  // A bare string and an object with a numeric id are not events; they are skipped rather than
  // failing the read.
  json mixed = json::array({"not an event", {{"id", 1}}, wire(old)});
  relay_->script("/query", json::array({{{"status", 200}, {"body", mixed}}}));
  EXPECT_EQ(mem({"get", "x"}).out, "old but valid");

  // A newer tombstone hides the value, and ls leaves the slug out.
  auto tomb = engram_event("mem/x", std::nullopt, 150);
  answer_next_query({old, tomb});
  EXPECT_EQ(mem({"get", "x"}).error()["message"], "tombstoned: mem/x");
  answer_next_query({old, tomb});
  EXPECT_EQ(mem({"ls", "--json"}).out, "[]\n");

  // An object body instead of an array gives the generic "error" kind, not a user error.
  relay_->script("/query", json::array({{{"status", 200}, {"body", {{"events", json::array()}}}}}));
  EXPECT_EQ(mem({"get", "x"}).error(),
            json::parse(R"({"error":"error","message":"relay response is not an array","retryable":false})"));
  // The non_json response makes the relay answer with a body that isn't JSON. Only the prefix is
  // checked, since the parser's text follows.
  relay_->script("/query", json::array({{{"non_json", true}}}));
  EXPECT_EQ(mem({"get", "x"}).error()["message"].get<std::string>().rfind("relay returned invalid JSON: ", 0), 0u);
}

TEST_F(IntegrationMem, WritesSupersedeTheHeadAndReadStdinWithinBounds) {
  // A head stamped in the future: the write lands one second after it.
  const std::int64_t future = nostr::unix_now() + 1000;
  relay_->seed(json::array({wire(engram_event("mem/t", "ahead", future))}));
  ASSERT_EQ(mem({"set", "t", "now"}).code, 0);
  EXPECT_EQ(stored_engrams()[0]["created_at"], future + 1);
  EXPECT_EQ(mem({"get", "t"}).out, "now");

  // A new slug gets the local time.
  const std::int64_t before = nostr::unix_now();
  ASSERT_EQ(mem({"set", "fresh", "v"}).code, 0);
  // Every engram other than the write after the future head must have a created_at no earlier than
  // the local time taken before the write.
  for (const auto& e : stored_engrams())
    if (e["created_at"] != future + 1) {
      EXPECT_GE(e["created_at"].get<std::int64_t>(), before);
    }

  // 65000 bytes fit both the stdin limit and the engram body limit once wrapped.
  std::string big(65000, 'x');
  auto ok = mem({"set", "big", "-"}, big);
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(mem({"hash", "big"}).out, commands::mem::sha256_hex(big) + "\n");
  std::size_t written = writes();
  // The largest value stdin takes still has to fit the engram body, whose
  // JSON wraps it: nothing is published.
  std::string biggest(65535, 'x');
  auto wrapped = mem({"set", "big", "-"}, biggest);
  EXPECT_EQ(wrapped.code, 4);
  EXPECT_EQ(wrapped.error()["message"], "build event failed: body exceeds 65535-byte plaintext limit (65564 bytes)");
  // 65536 bytes are refused while reading stdin, a user error with exit 1.
  auto over = mem({"set", "big", "-"}, biggest + "y");
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.error()["message"], "stdin value exceeds 65535-byte NIP-44 plaintext limit");
  // Invalid UTF-8 on stdin is a read failure (exit 4), not a user error.
  auto bad = mem({"set", "big", "-"}, "\xff\xfe");
  EXPECT_EQ(bad.code, 4);
  EXPECT_EQ(bad.error()["message"], "stdin read failed: stream did not contain valid UTF-8");
  // None of these three attempts reached /events.
  EXPECT_EQ(writes(), written);

  // Empty values: allowed from stdin only with the flag, always as an argument.
  ASSERT_EQ(mem({"set", "e", "-", "--allow-empty"}).code, 0);
  ASSERT_EQ(mem({"set", "core", ""}).code, 0);
  EXPECT_EQ(mem({"get", "core"}).out, "");
  EXPECT_EQ(mem({"get", "e"}).code, 0);
}

TEST_F(IntegrationMem, RelayAnswersToAWrite) {
  struct Case {
    json body;
    int code;
    const char* message;
  };
  // The rows show the mapping. A "duplicate" message, whether or not the event was accepted, gives
  // a conflict with exit 5. Any other refusal, a missing "accepted" or a non-boolean one counts as
  // a rejection with exit 4, quoting the message or nothing.
  const Case cases[] = {
      {{{"accepted", true}, {"message", "duplicate: have it"}}, 5,
       "conflict: relay reported event as duplicate / dominated by a newer head"},
      {{{"accepted", true}, {"message", "duplicate"}}, 5,
       "conflict: relay reported event as duplicate / dominated by a newer head"},
      {{{"accepted", false}, {"message", "blocked: not today"}}, 4, "relay rejected event: blocked: not today"},
      {{{"accepted", false}, {"message", "duplicate: have a newer version"}}, 5,
       "conflict: relay reported event as duplicate / dominated by a newer head"},
      {{{"message", "odd"}}, 4, "relay rejected event: odd"},
      {{{"accepted", "yes"}}, 4, "relay rejected event: "},
  };
  for (const auto& c : cases) {
    relay_->script("/events", json::array({{{"status", 200}, {"body", c.body}}}));
    auto out = mem({"set", "w", "v"});
    EXPECT_EQ(out.code, c.code) << c.body.dump();
    EXPECT_EQ(out.error()["message"], c.message) << c.body.dump();
  }
  relay_->script("/events", json::array({{{"status", 200}, {"body", "not json"}}}));
  // A body that doesn't parse as JSON gives its own message; only the prefix is compared.
  EXPECT_EQ(mem({"set", "w", "v"}).error()["message"].get<std::string>().rfind("relay response is not JSON: ", 0), 0u);
}

TEST_F(IntegrationMem, PatchGuardsAndApplies) {
  const std::string value = "alpha\nbeta\ngamma\n";
  ASSERT_EQ(mem({"set", "doc", value}).code, 0);
  const std::string digest = commands::mem::sha256_hex(value);
  std::string upper = digest;
  // The digest is uppercased to show that --base-hash is compared without regard to case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string patch = "--- a/doc\n+++ b/doc\n@@ -2 +2 @@\n-beta\n+BETA\n";

  auto dry = mem({"patch", "doc", "--base-hash", upper, "--dry-run"}, patch);
  ASSERT_EQ(dry.code, 0) << dry.err;
  const std::string next = "alpha\nBETA\ngamma\n";
  // A dry run writes the patch to stderr (its trailing newline followed by a blank line), then a
  // note with the sha256 the result would have. The stored value stays the same.
  EXPECT_EQ(dry.err, patch.substr(0, patch.size() - 1) + "\n\n(dry run — slug `mem/doc` not modified; would write sha256 " +
                         commands::mem::sha256_hex(next) + ")\n");
  EXPECT_EQ(mem({"get", "doc"}).out, value);

  auto done = mem({"patch", "doc", "--base-hash", upper}, patch);
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_NE(done.err.find("wrote mem/doc (event "), std::string::npos);
  EXPECT_NE(done.err.find(", sha256 " + commands::mem::sha256_hex(next) + ")\n"), std::string::npos);
  EXPECT_EQ(mem({"get", "doc"}).out, next);

  // The same patch again: the value moved on since the digest was taken.
  auto stale = mem({"patch", "doc", "--base-hash", upper}, patch);
  EXPECT_EQ(stale.code, 5);
  // The conflict (exit 5) quotes the digest as the caller gave it, here uppercase, next to the
  // current one.
  EXPECT_EQ(stale.error()["message"], "conflict: slug `mem/doc` has changed since patch was generated (expected sha256 " + upper +
                                          ", got " + commands::mem::sha256_hex(next) + "). Re-fetch and regenerate the patch.");
  std::size_t written = writes();
  struct Case {
    std::string patch;
    std::string message;
  };
  // Every row fails with exit 1 and writes nothing. The refusals are: more than one file header, a
  // malformed hunk header, context that doesn't match exactly at the given line (no fuzz), an
  // empty result without --allow-empty, and stdin over 65536 bytes.
  const Case cases[] = {
      {"--- a\n+++ b\n--- c\n+++ d\n", "multi-file patch not supported (found 2 `--- ` headers); a memory slug is a single virtual file"},
      {"@@ -1 +1\n", "malformed unified diff: error parsing patch at byte 0: hunk header unterminated"},
      {"@@ -1 +1 @@\n-BETA\n+beta\n",
       "patch did not apply cleanly to slug `mem/doc`: hunk #1 preimage mismatch at line 1: patch expects \"BETA\\n\" "
       "but value has \"alpha\\n\". Context must match the current value verbatim at the declared line numbers — no "
       "fuzz, no offset."},
      {"@@ -1,3 +1,0 @@\n-alpha\n-BETA\n-gamma\n",
       "refusing to write empty value (patch result is empty). Pass --allow-empty to confirm, or use `tessary-pruv "
       "mem rm <slug>` to tombstone."},
      {"@@ -1 +1 @@\n-alpha\n+" + std::string(65536, 'z') + "\n", "patch on stdin exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto out = mem({"patch", "doc", "--no-base-hash"}, c.patch);
    EXPECT_EQ(out.code, 1) << c.patch;
    EXPECT_EQ(out.error()["message"], c.message);
  }
  EXPECT_EQ(writes(), written);

  // From a file; absent and tombstoned slugs are never created by a patch.
  auto path = std::filesystem::temp_directory_path() / ("mem-patch-" + std::to_string(::getpid()) + ".diff");
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next command reads it.
  std::ofstream(path) << "@@ -1 +1 @@\n-alpha\n+" + std::string(65536, 'z') + "\n";
  // A file has no stdin cap, so the limit is caught on the result instead. 65536 "z" characters
  // plus a newline replace "alpha\n", and adding "BETA\ngamma\n" gives 65548 bytes, over 65535.
  EXPECT_EQ(mem({"patch", "doc", "--no-base-hash", "--patch-file", path.string()}).error()["message"],
            "patched value would exceed 65535-byte NIP-44 plaintext limit (got 65548 bytes)");
  std::ofstream(path) << "@@ -3 +3 @@\n-gamma\n+GAMMA\n";
  auto from_file = mem({"patch", "doc", "--no-base-hash", "--patch-file", path.string()});
  ASSERT_EQ(from_file.code, 0) << from_file.err;
  EXPECT_EQ(mem({"get", "doc"}).out, "alpha\nBETA\nGAMMA\n");
  std::filesystem::remove(path);
  auto missing = mem({"patch", "doc", "--no-base-hash", "--patch-file", path.string()});
  // The message includes the path and the system's error text for the file that was just removed.
  EXPECT_EQ(missing.error()["message"],
            "failed to read --patch-file " + path.string() + ": No such file or directory (os error 2)");
  // A patch never creates a slug: a slug never written is not_found, and a tombstoned one reports
  // its tombstone.
  EXPECT_EQ(mem({"patch", "nope", "--no-base-hash"}, "@@ -1 +1 @@\n-a\n+b\n").error(),
            json::parse(R"({"error":"not_found","message":"not found: mem/nope","retryable":false})"));
  ASSERT_EQ(mem({"rm", "doc"}).code, 0);
  EXPECT_EQ(mem({"patch", "doc", "--no-base-hash"}, "@@ -1 +1 @@\n-a\n+b\n").error()["message"], "tombstoned: mem/doc");
}

}  // namespace
}  // namespace tessary_pruv_cli
