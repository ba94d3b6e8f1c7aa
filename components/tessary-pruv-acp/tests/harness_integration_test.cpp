// The harness as a process against the dev relay and the scripted ACP agent:
// a mention gets the "👀" reaction, its prompt reaches the agent, the agent's
// reply (sent with the command-line client, as a real agent would) reaches
// the channel and the reaction goes; owner commands; membership notices; a
// relay restart in a turn; SIGTERM in a turn; setup mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "testsupport/dev_relay.hpp"
#include "testsupport/paths.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Channel id for every "h" tag and membership notice in these tests. Each test builds its own
// World around it.
const std::string kChannel = "6f1c2a3b-0000-4000-8000-0000000000c1";

// Whole seconds since the epoch, used as created_at for signed events and membership notices.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the whole file as one string. A file that can't be opened reads as empty, so log() just
// returns "" until the child has created its log.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `check` until it holds; a real process is waited for, not a timer.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds guard = 20s) {
  // The deadline is on the steady clock, so a change to the wall clock neither cuts a wait short
  // nor stretches it.
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline counts a condition that came true during the final sleep.
  // With a guard of 0ms, the loop never runs and this is the only check.
  return check();
}

// The command name in /proc/<pid>/stat is in parentheses and may hold spaces or ')', so the state
// letter is found two characters after the last ')'. A zombie ('Z') counts as gone, and so does a
// stat file that can't be read.
bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Processes whose parent is `pid`, read from /proc.
std::vector<int> children_of(int pid) {
  // Only direct children are found, not their descendants. Entries that vanish between listing and
  // reading are skipped.
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") ", which leaves the state letter and then the parent pid as the first two fields.
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// Runs tessary-acp as a real child process whose environment is exactly `env`, since execve
// inherits nothing. Its stdout and stderr both go to harness.log in this object's own temp dir.
class Harness {
 public:
  Harness(std::vector<std::string> args, std::vector<std::string> env) {
    const auto program = (testsupport::bin_dir() / "tessary-acp").string();
    // argv[0] is the full program path.
    args.insert(args.begin(), program);
    pid_ = ::fork();
    // Child side. Its own process group comes first, so the destructor's kill(-pid) also reaches
    // any agent process it starts. If execve fails, _exit(127) leaves without running atexit
    // handlers or flushing stdio buffers inherited from the test process.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The log file takes the place of both stdout and stderr, truncated on each start.
      const int fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // argv and envp point into the `args` and `env` strings, which live until execve. execve
      // needs both arrays to end with nullptr.
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // Cleans up only if fork gave a pid and wait() has not reaped it yet. SIGKILL goes to the whole
  // process group, and waitpid then reaps the child so no zombie remains.
  ~Harness() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  std::filesystem::path log_path() const { return dir_.path() / "harness.log"; }
  // Re-read from disk on every call, so it always shows the latest output.
  std::string log() const { return read_all(log_path()); }
  // Polls the log for `text` until it appears or `guard` runs out.
  bool logged(const std::string& text, std::chrono::milliseconds guard = 20s) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, guard);
  }
  // Waits for the process; its exit status, or 128 + signal.
  int wait() {
    // Example: death by SIGKILL gives 128 + 9 = 137, and a clean exit(0) gives 0.
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    // Setting status_ tells the destructor the process is already reaped and must not be killed.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }

 private:
  // Members are built before the constructor body, so the temp dir exists when the forked child
  // opens the log in it.
  testsupport::TempDir dir_;
  int pid_ = -1;
  // -1 means wait() has not been called.
  int status_ = -1;
};

// One relay, one temp dir and three fresh key pairs per test. `agent` is the harness's own
// identity, passed through the environment. `owner` is passed as --agent-owner, and `stranger` is
// neither.
struct World {
  testsupport::DevRelay relay;
  testsupport::TempDir dir;
  nostr::Keys agent = nostr::Keys::generate();
  nostr::Keys owner = nostr::Keys::generate();
  nostr::Keys stranger = nostr::Keys::generate();

  // Used as the "p" tag of mentions and notices, and to pick the agent's events out of the relay
  // store.
  std::string agent_hex() const { return agent.public_key().to_hex(); }
  // The script's "record" entry points the fake agent at this file. received() reads it back as
  // one JSON object per line.
  std::filesystem::path record() const { return dir.path() / "record.jsonl"; }

  std::vector<std::string> env(const json& script) const {
    // The temporary stream is flushed and closed at the end of this statement, so script.json is
    // complete before the Harness starts. Calling env() again rewrites it.
    std::ofstream(dir.path() / "script.json") << [&] {
      json s = script;
      s["record"] = record().string();
      return s.dump();
    }();
    // Only these variables reach the harness. PATH is copied in so `node` can be found, and HOME
    // is the test's temp dir.
    return {"PATH=" + std::string(std::getenv("PATH")),
            "FAKE_AGENT_SCRIPT_FILE=" + (dir.path() / "script.json").string(),
            "TESSARY_PRUV_PRIVATE_KEY=" + agent.secret_key().to_secret_hex(),
            "TESSARY_PRUV_RELAY_URL=" + relay.ws_url(),
            "SPDLOG_LEVEL=tessary_pruv_acp=debug",
            "HOME=" + dir.path().string()};
  }
  std::vector<std::string> args() const {
    return {"--agent-command", "node", "--agent-args",
            (testsupport::source_dir() / "tests/support/fake-agent/fake-agent.mjs").string(), "--agent-owner",
            owner.public_key().to_hex(), "--no-memory"};
  }

  // POSTs to a relay admin endpoint and requires status 200. ASSERT_EQ in a void helper returns
  // only from the helper, so the calling test goes on after a failure.
  void admin(const std::string& path, const json& body) {
    auto reply = testsupport::http_request(relay.port(), "POST", path, body.dump());
    ASSERT_EQ(reply.status, 200) << path << ": " << reply.body;
  }
  // Each notice gets its own second, so that a repeated one is a new event.
  void membership(int kind) {
    // created_at is now plus a running count. Three notices sent in the same second get t, t+1 and
    // t+2.
    admin("/admin/ws/membership",
          {{"kind", kind}, {"channel", kChannel}, {"p", agent_hex()}, {"created_at", unix_now() + notices_++}});
  }
  int notices_ = 0;
  // A signed kind 9 event in kChannel by `author`, stamped with the current second. A "p" tag for
  // the agent is added only when `mention` is set.
  nostr::Event message(const nostr::Keys& author, const std::string& content, bool mention = true) {
    nostr::UnsignedEvent u;
    u.kind = 9;
    u.content = content;
    u.tags = {nostr::Tag{"h", kChannel}};
    if (mention) u.tags.push_back(nostr::Tag{"p", agent_hex()});
    return nostr::sign_event(u, author, unix_now());
  }
  // The relay endpoint takes an array of event objects.
  void publish(const nostr::Event& e) { admin("/admin/ws/publish", json::array({json::parse(e.to_json())})); }

  // Events in the relay's store by the agent of this kind.
  std::vector<json> agent_events(int kind) {
    // Filters the whole store on each call, so callers can poll it.
    std::vector<json> out;
    for (auto& e : relay.events())
      if (e["pubkey"] == agent_hex() && e["kind"] == kind) out.push_back(e);
    return out;
  }
  // Requests the agent made, as the relay logged them (reactions go by HTTP).
  bool reacted_to(const std::string& event_id) {
    // Bodies that aren't valid JSON parse to a non-object, since exceptions are off, and are
    // skipped. The event id may appear anywhere in the body, such as in a tag. This still finds
    // the reaction after it has left the store.
    for (auto& r : relay.requests()) {
      if (r["path"] != "/events") continue;
      auto body = json::parse(r["body"].get<std::string>(), nullptr, false);
      if (body.is_object() && body["kind"] == 7 && body["content"] == "👀" && body.dump().find(event_id) != std::string::npos)
        return true;
    }
    return false;
  }
  // Methods the fake agent recorded, in the order it wrote them. A missing record file gives an
  // empty list, and lines that aren't JSON objects are skipped.
  std::vector<json> received(const std::string& method) {
    std::vector<json> out;
    std::ifstream in(record());
    std::string line;
    while (std::getline(in, line)) {
      auto m = json::parse(line, nullptr, false);
      if (m.is_object() && m["method"] == method) out.push_back(m);
    }
    return out;
  }
};

class IntegrationHarness : public ::testing::Test {
 protected:
  // Skips rather than fails when either binary is missing or node is not on PATH.
  void SetUp() override {
    if (!std::filesystem::exists(testsupport::bin_dir() / "tessary-acp") ||
        !std::filesystem::exists(testsupport::bin_dir() / "tessary"))
      GTEST_SKIP() << "tessary-acp and tessary are not built";
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(IntegrationHarness, MentionOwnerCommandsMembershipAndSigterm) {
  World w;
  const auto tessary = (testsupport::bin_dir() / "tessary").string();
  // One step list per turn, in order. The first turn runs the command-line client to send "pong"
  // into the channel, and the second never finishes.
  json script = {{"turns", json::array()}};
  script["turns"].push_back(json::array({{{"exec", {tessary, "messages", "send", "--channel", kChannel, "--content", "pong"}}}}));
  script["turns"].push_back(json::parse(R"([{"hang": true}])"));
  Harness h(w.args(), w.env(script));
  // Each input is sent only after the log shows the harness reached the previous state, so inputs
  // arrive in a known order.
  ASSERT_TRUE(h.logged("listening")) << h.log();

  // Added to a channel: the harness subscribes from the notice on.
  w.membership(44100);
  ASSERT_TRUE(h.logged("membership notification: subscribing to new channel")) << h.log();

  // A stranger's "!shutdown" is an ordinary message the owner-only gate drops.
  w.publish(w.message(w.stranger, "!shutdown"));
  ASSERT_TRUE(h.logged("inbound author gate — dropping event")) << h.log();

  // The owner's mention: reaction, prompt, the agent's own reply, reaction gone.
  auto hello = w.message(w.owner, "hello agent");
  // Hex id, matched inside the reaction request's body.
  const auto hello_id = nostr::to_hex(hello.id);
  w.publish(hello);
  // The first kind 9 event signed with the agent's key is the reply sent from inside the turn.
  ASSERT_TRUE(eventually([&] { return !w.agent_events(9).empty(); })) << h.log();
  EXPECT_EQ(w.agent_events(9)[0]["content"], "pong");
  EXPECT_TRUE(w.reacted_to(hello_id));
  auto prompts = w.received("session/prompt");
  // The owner's mention reached the agent as exactly one prompt.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].dump().find("hello agent"), std::string::npos);
  // The reaction went out earlier, as reacted_to shows, so an empty store here means it was taken
  // away after the turn.
  EXPECT_TRUE(eventually([&] { return w.agent_events(7).empty(); })) << "the 👀 reaction stays";
  ASSERT_TRUE(h.logged("turn complete for channel")) << h.log();

  // "!cancel" with no turn running.
  w.publish(w.message(w.owner, "!cancel"));
  EXPECT_TRUE(h.logged("!cancel received but no in-flight task — no-op")) << h.log();

  // A second mention starts a turn that never ends; SIGTERM in it shuts down
  // in order and leaves no agent process.
  w.publish(w.message(w.owner, "second"));
  // Two recorded prompts mean the hanging turn has begun, so its agent is now a child of the
  // harness.
  ASSERT_TRUE(eventually([&] { return w.received("session/prompt").size() == 2; })) << h.log();
  // Captured before the signal, while the agent is still running, to check afterwards that it
  // died.
  const auto agents = children_of(h.pid());
  ASSERT_FALSE(agents.empty());
  ::kill(h.pid(), SIGTERM);
  // A turn that never ends must not stop a graceful exit with status 0.
  EXPECT_EQ(h.wait(), 0) << h.log();
  const auto log = h.log();
  // A missing text gives npos, the largest value. A missing earlier text fails its EXPECT_LT, and
  // the ASSERT on "stopped" covers the last one.
  const auto at = [&](const char* text) { return log.find(text); };
  ASSERT_NE(at("tessary-pruv-acp stopped"), std::string::npos) << log;
  EXPECT_LT(at("shutting down"), at("shutdown: waiting for in-flight prompts"));
  EXPECT_LT(at("shutdown: waiting for in-flight prompts"), at("presence set to offline"));
  EXPECT_LT(at("presence set to offline"), at("tessary-pruv-acp stopped"));
  // A zombie counts as gone, so this fails only for a process still running.
  for (int pid : agents) EXPECT_FALSE(process_alive(pid)) << "agent process " << pid << " left behind";
}

TEST_F(IntegrationHarness, OwnerShutdownAndMembershipRemoval) {
  World w;
  // An empty script, since no prompt should happen in this test.
  Harness h(w.args(), w.env(json::object()));
  ASSERT_TRUE(h.logged("listening")) << h.log();
  w.membership(44100);
  ASSERT_TRUE(h.logged("membership notification: subscribing to new channel")) << h.log();
  w.membership(44101);
  // The 44101 notice ends the subscription.
  ASSERT_TRUE(h.logged("membership notification: unsubscribing from channel")) << h.log();
  // Removed: a mention in that channel no longer arrives.
  w.publish(w.message(w.owner, "anyone there?"));
  w.membership(44100);
  const std::string subscribing = "membership notification: subscribing to new channel";
  // find and rfind differ only once the text appears at least twice, meaning the second
  // subscription has happened.
  ASSERT_TRUE(eventually([&] { return h.log().find(subscribing) != h.log().rfind(subscribing); })) << h.log();
  // The padding checks that whitespace around the command is ignored.
  w.publish(w.message(w.owner, " !shutdown "));
  // The owner's command alone ends the process, with status 0.
  EXPECT_EQ(h.wait(), 0) << h.log();
  // 0ms makes this a single check, which is enough because the process has exited and its log is
  // final.
  EXPECT_TRUE(h.logged("shutdown command from owner — exiting gracefully", 0ms));
  // The mention sent while removed never became a prompt, even after the agent rejoined.
  EXPECT_TRUE(w.received("session/prompt").empty());
}

TEST_F(IntegrationHarness, RelayRestartInATurnLosesNoEvent) {
  World w;
  // The first turn sleeps so that the relay restart lands inside it, and the second turn does
  // nothing.
  Harness h(w.args(), w.env(json::parse(R"({"turns": [[{"sleep": 1500}], []]})")));
  ASSERT_TRUE(h.logged("listening")) << h.log();
  w.membership(44100);
  ASSERT_TRUE(h.logged("membership notification: subscribing to new channel")) << h.log();
  w.publish(w.message(w.owner, "first"));
  ASSERT_TRUE(eventually([&] { return w.received("session/prompt").size() == 1; })) << h.log();
  // The relay goes away mid-turn; a mention is stored while it is down.
  auto missed = w.message(w.owner, "sent while the relay was down");
  // The event is stored only while the relay is down. The harness must fetch it after it
  // reconnects.
  w.admin("/admin/ws/restart", {{"down_ms", 300}, {"during", json::array({json::parse(missed.to_json())})}});
  // A longer guard covers the reconnect.
  ASSERT_TRUE(eventually([&] { return w.received("session/prompt").size() == 2; }, 30s)) << h.log();
  EXPECT_NE(w.received("session/prompt")[1].dump().find("sent while the relay was down"), std::string::npos);
  ::kill(h.pid(), SIGTERM);
  EXPECT_EQ(h.wait(), 0);
}

TEST_F(IntegrationHarness, SetupModeNudgesAndStartsNoAgent) {
  World w;
  auto env = w.env(json::object());
  // The setup payload in the environment puts the harness in setup mode.
  env.push_back(R"(TESSARY_PRUV_ACP_SETUP_PAYLOAD={"agent_name":"Scout","agent_pubkey":"k","requirements":[]})");
  Harness h(w.args(), env);
  ASSERT_TRUE(h.logged("setup-mode: connected and subscribed to membership notifications")) << h.log();
  w.membership(44100);
  ASSERT_TRUE(h.logged("setup-mode: subscribed to new channel")) << h.log();
  auto ask = w.message(w.owner, "are you there?");
  w.publish(ask);
  ASSERT_TRUE(eventually([&] { return !w.agent_events(9).empty(); })) << h.log();
  auto nudge = w.agent_events(9)[0];
  // The reply is the setup nudge, not an agent's answer.
  EXPECT_NE(nudge["content"].get<std::string>().find("tessary-pruv:config-nudge"), std::string::npos);
  // The nudge refers to the message it answers by that message's id.
  EXPECT_NE(nudge.dump().find(nostr::to_hex(ask.id)), std::string::npos);
  EXPECT_TRUE(children_of(h.pid()).empty()) << "setup mode started a process";
  // No "initialize" record means no ACP session was ever started.
  EXPECT_TRUE(w.received("initialize").empty());
  ::kill(h.pid(), SIGTERM);
  // The exit status is not checked here.
  h.wait();
}

}  // namespace
