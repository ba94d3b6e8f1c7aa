/*
 * Checks that one binary picks its behaviour from the name it was started under, and that its MCP
 * server leaves the temporary folder empty however it ends. The stem table calls `program_stem`
 * directly. The fixture tests make symlinks with chosen names that point at the built
 * `tessary-dev-mcp` and run them in a scratch home with a fixed PATH and TMPDIR. The signal test
 * spawns the binary itself and waits for one answer so that its temporary files exist, then
 * signals it and checks that they are gone.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "testsupport/paths.hpp"
#include "testsupport/program_runner.hpp"
#include "tessary_pruv_dev_mcp/entry.hpp"

namespace tessary_pruv_dev_mcp {
namespace {
namespace fs = std::filesystem;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";

TEST(Entry, StemOfTheInvokedName) {
  struct Case {
    std::string argv0, stem;
  };
  // The stem is the last path component, lowercased, with only the final extension dropped:
  // "/usr/local/bin/Tree" gives "tree", "tree.tar.gz" keeps "tree.tar", and a name ending in a
  // slash gives an empty stem.
  for (const auto& c : {Case{"RG", "rg"}, Case{"/usr/local/bin/Tree", "tree"}, Case{"rg.exe", "rg"},
                        Case{"tree.tar.gz", "tree.tar"}, Case{"tessary-pruv-dev", "tessary-pruv-dev"},
                        Case{"", ""}, Case{"/", ""}, Case{"dir/", ""}})
    EXPECT_EQ(program_stem(c.argv0), c.stem) << c.argv0;
}

class EntryProgram : public ::testing::Test {
 protected:
  // A link to the program under `name`, in a folder of its own.
  fs::path link(const std::string& name) {
    // Every link goes into one shared bin folder inside the fixture's directory, so only the
    // link's name tells the runs apart.
    fs::path p = dir.path() / "bin" / name;
    fs::create_directories(p.parent_path());
    // Asking for the same name twice reuses the existing symlink, because create_symlink throws
    // when the path already exists.
    if (!fs::is_symlink(p)) fs::create_symlink(testsupport::bin_dir() / "tessary-dev-mcp", p);
    return p;
  }
  // The server's temporary folder, to see what it leaves behind.
  std::map<std::string, std::string> env() {
    fs::create_directories(tmp());
    // HOME points inside the scratch folder and PATH holds only system directories; TMPDIR points
    // at tmp() so that tmp_empty() sees whatever the program leaves behind.
    return {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp().string()}, {"HOME", dir.path().string()}};
  }
  fs::path tmp() { return dir.path() / "tmp"; }
  bool tmp_empty() { return fs::is_empty(tmp()); }
  testsupport::ProgramResult run(fs::path program, std::vector<std::string> args, std::string input = {}) {
    // The scratch folder is also the working directory, so relative arguments such as needle.txt
    // resolve inside it.
    return testsupport::run_program({.program = program, .args = std::move(args), .env = env(),
                                     .stdin_data = std::move(input), .cwd = dir.path()},
                                    dir.path());
  }
  testsupport::TempDir dir;
};

TEST_F(EntryProgram, NamesSelectTheProgram) {
  auto help = run(link("tessary-pruv"), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage"), std::string::npos) << help.out;

  auto unknown = run(link("tessary-pruv"), {"no-such-command"});
  EXPECT_EQ(unknown.status, 1);
  // An unknown command fails with status 1 and a JSON error object on stderr.
  EXPECT_TRUE(unknown.err.starts_with("{\"error\":\"user_error\"")) << unknown.err;

  testsupport::write_file(dir.path() / "needle.txt", "hay\nneedle\n");
  // Upper-case "RG" still selects the search program, and -n prefixes the match with its line
  // number, 2.
  auto rg = run(link("RG"), {"-n", "needle", "needle.txt"});
  EXPECT_EQ(rg.status, 0);
  EXPECT_NE(rg.out.find("2:needle"), std::string::npos) << rg.out;

  // gpg-style arguments reach the signing program, which never speaks MCP.
  auto sign = run(link("git-sign-nostr"), {"--status-fd=2", "-bsau", "0000"}, "payload");
  // The signer exits with status 1 in this run, writes nothing that looks like JSON-RPC, and
  // leaves TMPDIR empty.
  EXPECT_EQ(sign.status, 1);
  EXPECT_EQ(sign.out.find("jsonrpc"), std::string::npos);
  EXPECT_TRUE(tmp_empty());
}

TEST_F(EntryProgram, ServerCleansUpAfterItsInputEnds) {
  // With empty stdin the server reaches end of input before any request, exits 1 with an "Error: "
  // line, and must still leave tmp empty.
  auto closed = run(link("tessary-dev-mcp"), {});
  EXPECT_EQ(closed.status, 1);
  EXPECT_TRUE(closed.err.starts_with("Error: ")) << closed.err;
  EXPECT_TRUE(tmp_empty());

  // "rgx" is not one of the other programs' names, so the server runs; one initialize line
  // followed by end of input gives exit 0 and a reply carrying the server's name.
  auto served = run(link("rgx"), {}, kInitialize);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find("\"name\":\"tessary-pruv-dev-mcp\""), std::string::npos) << served.out;
  EXPECT_TRUE(tmp_empty());
}

TEST_F(EntryProgram, ServerCleansUpOnSigtermAndSigint) {
  platform::process::EnvList env;
  for (auto& [k, v] : this->env()) env.emplace_back(k, v);
  // Each signal gets a fresh child, and every child has the same private key in its environment.
  env.emplace_back("NOSTR_PRIVATE_KEY", std::string(64, '1'));
  for (int signal : {SIGTERM, SIGINT}) {
    auto child = platform::process::Child::spawn({.program = (testsupport::bin_dir() / "tessary-dev-mcp").string(),
                                                  .env = env,
                                                  .cwd = dir.path().string(),
                                                  .stderr_mode = platform::process::Stdio::Null});
    ASSERT_TRUE(child);
    const int in = child->take_stdin(), out = child->take_stdout();
    ASSERT_EQ(::write(in, kInitialize.data(), kInitialize.size()), static_cast<ssize_t>(kInitialize.size()));
    char buf[4096];
    ASSERT_GT(::read(out, buf, sizeof buf), 0);  // answered: the shim and the key file exist now
    EXPECT_FALSE(tmp_empty());
    // kill returns a falsy value on success, so ASSERT_FALSE stops the test if the signal could
    // not be sent.
    ASSERT_FALSE(child->kill(signal));
    std::optional<platform::process::ExitStatus> status;
    while (!(status = child->try_wait())) ::usleep(1000);
    EXPECT_EQ(status->signal, signal);
    EXPECT_TRUE(tmp_empty()) << signal;
    ::close(in);
    ::close(out);
  }
}

}  // namespace
}  // namespace tessary_pruv_dev_mcp
