// The tool server against independent peers: the MCP SDK's client over stdio,
// and real git run by the shell tool through the shim.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "nostr/base64.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "testsupport/paths.hpp"
#include "testsupport/program_runner.hpp"

namespace tessary_pruv_dev_mcp {
namespace {
namespace fs = std::filesystem;
using platform::json;

// Runs a Node client built on the MCP SDK against the server, with the scratch folder as the path
// it is given; the script prints one JSON report, which the checks below read, and its stderr is
// discarded so that only stdout gets parsed.
TEST(InteropMcpSdk, ListsValidatesAndCallsEveryTool) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "seed.txt", "first line\n");
  const auto script = testsupport::source_dir() / "tests/interop/dev_mcp_client.mjs";
  auto result = testsupport::run_command("cd '" + testsupport::source_dir().string() + "/tests' && node '" +
                                         script.string() + "' '" + (testsupport::bin_dir() / "tessary-dev-mcp").string() +
                                         "' '" + dir.path().string() + "' 2>/dev/null");
  ASSERT_EQ(result.status, 0);
  const json out = json::parse(result.out);

  EXPECT_EQ(out["server"], json({{"name", "tessary-pruv-dev-mcp"}, {"version", "0.1.0"}}));
  EXPECT_EQ(out["capabilities"], json({{"tools", json::object()}}));
  EXPECT_TRUE(out["instructions"].get<std::string>().starts_with("Working directory: "));
  // All twelve listed tools must pass the client's schema validation.
  ASSERT_EQ(out["tools"].size(), 12u);
  for (const auto& t : out["tools"]) EXPECT_TRUE(t["valid"].get<bool>()) << t.dump();

  const auto& calls = out["calls"];
  EXPECT_EQ(calls["read_file"]["text"], "seed.txt (lines 1-1 of 1)\n1:first line\n");
  // write_file reports the canonical absolute path, so the expected text goes through
  // fs::canonical of the scratch folder.
  EXPECT_EQ(calls["write_file"]["text"], "Wrote " + (fs::canonical(dir.path()) / "new.txt").string() + " (7 bytes).");
  EXPECT_EQ(calls["todo"]["text"], "[ ] 1. a  \u2190 next\n[x] 2. b\n");
  // The hooks are called in list order, before `todo`: on an empty list.
  EXPECT_EQ(calls["_Stop"], json({{"isError", false}, {"text", ""}}));
  EXPECT_EQ(calls["_PostCompact"], json({{"isError", false}, {"text", ""}}));
  // The shell tool's text is itself JSON, and its stdout field holds the command's output.
  EXPECT_EQ(json::parse(calls["shell"]["text"].get<std::string>())["stdout"], "from-shell\n");
  EXPECT_EQ(calls["current_time"]["isError"], false);
  // These calls only have to get an answer, either an error object carrying a code or a tool
  // result with isError.
  for (auto name : {"view_image", "create_spreadsheet", "web_search", "web_fetch", "str_replace"})
    EXPECT_TRUE(calls[name].contains("code") || calls[name].contains("isError")) << name;

  EXPECT_TRUE(out["cancel"].get<std::string>().starts_with("rejected")) << out["cancel"];
  EXPECT_EQ(out["cancelled_process"], "ended");
}

// MCP over the server's own pipes, one request at a time.
class McpSession {
 public:
  // Spawns the server with stderr discarded and sends initialize straight away, so every later
  // request goes to an initialized session.
  McpSession(const fs::path& cwd, platform::process::EnvList env) {
    auto child = platform::process::Child::spawn({.program = (testsupport::bin_dir() / "tessary-dev-mcp").string(),
                                                  .env = std::move(env),
                                                  .cwd = cwd.string(),
                                                  .stderr_mode = platform::process::Stdio::Null});
    EXPECT_TRUE(child);
    child_ = std::move(*child);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
    request("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}});
  }
  // Closing stdin gives the server end of input.
  ~McpSession() {
    ::close(in_);
    ::close(out_);
  }
  // Ids count up from 1. The reply is read one byte at a time up to the first newline, so it must
  // be a single line and must be the next message the server writes.
  json request(const std::string& method, json params) {
    const std::string line =
        json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}}).dump() + "\n";
    EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string answer;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') answer += c;
    return json::parse(answer);
  }
  // The shell tool's report.
  json shell(const std::string& command) {
    auto a = request("tools/call", {{"name", "shell"}, {"arguments", {{"command", command}}}});
    // The shell tool's report is JSON packed inside the first content item's text.
    return json::parse(a["result"]["content"][0]["text"].get<std::string>());
  }

 private:
  platform::process::Child child_;
  int in_ = -1, out_ = -1;
  int id_ = 0;
};

TEST(InteropGitThroughShim, SignedCommitAndCredentialExchange) {
  testsupport::TempDir dir;
  // A fixed 64-digit secret gives the same key pair on every run; the hex form of its public key
  // is the local part of the expected author email.
  const nostr::Keys keys = *nostr::Keys::parse(std::string(64, '3'));
  const std::string hex = keys.public_key().to_hex();
  // Git's system and global config are switched off. The expected author name is the npub, and the
  // email is the hex key at the host of the relay URL.
  McpSession mcp(dir.path(), {{"PATH", "/usr/bin:/bin"},
                              {"HOME", dir.path().string()},
                              {"GIT_CONFIG_NOSYSTEM", "1"},
                              {"GIT_CONFIG_GLOBAL", "/dev/null"},
                              {"NOSTR_PRIVATE_KEY", keys.secret_key().to_nsec()},
                              {"TESSARY_PRUV_RELAY_URL", "wss://relay.example.org/"}});

  // One shell call makes a signed empty commit and verifies it, prints the author, counts gpgsig
  // headers (expected 1), and shows that NOSTR_PRIVATE_KEY is not set for the command.
  auto commit = mcp.shell(
      "git init -q r && cd r && git commit -q --allow-empty -m signed && git verify-commit HEAD && "
      "git log -1 --format='%an %ae' && git cat-file commit HEAD | grep -c '^gpgsig ' && "
      "echo \"${NOSTR_PRIVATE_KEY-no key in the environment}\"");
  EXPECT_EQ(commit["exit_code"], 0) << commit.dump();
  EXPECT_EQ(commit["stdout"],
            keys.public_key().to_npub() + " " + hex + "@relay.example.org\n1\nno key in the environment\n");

  // Feeds git-credential-nostr a credential request whose www-authenticate challenge uses the
  // Nostr scheme.
  auto cred = mcp.shell(
      "printf 'capability[]=authtype\\nprotocol=https\\nhost=git.example.org\\npath=org/repo.git\\n"
      "wwwauth[]=Nostr method=\"GET\"\\n\\n' | git-credential-nostr get");
  ASSERT_EQ(cred["exit_code"], 0) << cred.dump();
  const std::string text = cred["stdout"];
  const std::string marker = "credential=";
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  const auto end = text.find('\n', at);
  // The credential= value runs to the end of its line and is base64 of a Nostr event's JSON.
  auto decoded = nostr::base64_decode(text.substr(at + marker.size(), end - at - marker.size()));
  ASSERT_TRUE(decoded);
  auto event = nostr::Event::from_json(std::string(decoded->begin(), decoded->end()));
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->verify());
  EXPECT_EQ(event->pubkey, keys.public_key());
  // The event must be kind 27235 and carry a u tag holding the full URL, built from the request's
  // protocol, host and path.
  EXPECT_EQ(event->kind, 27235);
  EXPECT_NE(std::find(event->tags.begin(), event->tags.end(), nostr::Tag{"u", "https://git.example.org/org/repo.git"}),
            event->tags.end());
}

}  // namespace
}  // namespace tessary_pruv_dev_mcp
