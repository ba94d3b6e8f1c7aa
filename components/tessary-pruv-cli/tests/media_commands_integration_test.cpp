// `upload file` and `media get` in process against the dev relay's media
// store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli_runner.hpp"
#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/media.hpp"
#include "testsupport/paths.hpp"

namespace tessary_pruv_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using cli_test::Outcome;
using platform::json;

// Leading bytes of each accepted type, followed by bytes of every value.
std::string with_tail(std::string head) {
  // Appending all 256 byte values, NUL and 0xff among them, makes every later comparison prove the
  // bytes travel unchanged.
  for (int i = 0; i < 256; ++i) head.push_back(static_cast<char>(i));
  return head;
}
const std::string kPng = with_tail("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s);
const std::string kGif = with_tail("GIF89a\x01\0\x01\0"s);
const std::string kJpeg = with_tail("\xff\xd8\xff\xe0\0\x10JFIF"s);
const std::string kWebp = with_tail("RIFF\x24\0\0\0WEBPVP8 "s);
const std::string kMp4 = with_tail("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s);

// Binary mode with a stream iterator returns the file byte for byte, NULs included.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test signs as a fresh key and writes into its own temporary directory, so directory
// listings start clean.
class IntegrationMediaCommands : public cli_test::CliRelayTest {
 protected:
  // Sets TESSARY_PRUV_RETRY_MAX_WAIT_MS to 1 for every run in the suite. The scripted failures
  // further down make the command fail several times in a row.
  static void SetUpTestSuite() {
    CliRelayTest::SetUpTestSuite();
    suite_env_["TESSARY_PRUV_RETRY_MAX_WAIT_MS"] = "1";
  }

  Outcome run(std::vector<std::string> args) { return run_as(keys_, std::move(args)); }
  fs::path write(const std::string& name, const std::string& content) {
    auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Uploads and returns the descriptor.
  json upload(const std::string& name, const std::string& content) {
    // Goes through the CLI's upload command and returns its parsed JSON output.
    auto r = run({"upload", "file", "--file", write(name, content).string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out);
  }
  // Sorted so that comparing the lists is independent of directory order. An extra name would
  // reveal a leftover temporary file.
  std::vector<std::string> dir_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  nostr::Keys keys_ = nostr::Keys::generate();
  testsupport::TempDir dir_;
};

// Each file's name and content agree. The type and extension checks below show what the upload
// reports for each.
TEST_F(IntegrationMediaCommands, UploadEachAcceptedType) {
  struct Case {
    const char* name;
    const std::string* bytes;
    const char* type;
    const char* ext;
  };
  const Case cases[] = {{"a.png", &kPng, "image/png", "png"},   {"b.gif", &kGif, "image/gif", "gif"},
                        {"c.jpg", &kJpeg, "image/jpeg", "jpg"}, {"d.webp", &kWebp, "image/webp", "webp"},
                        {"e.mp4", &kMp4, "video/mp4", "mp4"}};
  for (const auto& c : cases) {
    auto r = run({"upload", "file", "--file", write(c.name, *c.bytes).string()});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    // Indented by two blanks, one member per line, the descriptor's order.
    EXPECT_TRUE(r.out.starts_with("{\n  \"url\": \"")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n}\n")) << r.out;
    json blob = json::parse(r.out);
    EXPECT_EQ(blob["type"], c.type);
    // The size includes the 256-byte tail, so the whole file was sent.
    EXPECT_EQ(blob["size"], c.bytes->size());
    EXPECT_TRUE(blob["url"].get<std::string>().ends_with("." + std::string(c.ext))) << blob["url"];
    // sha256 must come before size in the printed text, which json::parse alone would not show.
    auto sha = r.out.find("\n  \"sha256\": ");
    auto size = r.out.find("\n  \"size\": ");
    EXPECT_TRUE(sha != std::string::npos && size != std::string::npos && sha < size) << r.out;
  }
}

// The name says .png, but the content matches no accepted type, so the upload is refused with exit
// 1 before any request is made.
TEST_F(IntegrationMediaCommands, UploadRefusesOtherTypes) {
  auto text = run({"upload", "file", "--file", write("notes.png", "just text, whatever the name").string()});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.error()["error"], "user_error");
  EXPECT_EQ(text.error()["message"], "unsupported file type: application/octet-stream");
  EXPECT_EQ(text.out, "");
  EXPECT_TRUE(relay_->requests().empty());

  // A missing file must fail without printing anything on stdout.
  auto missing = run({"upload", "file", "--file", (dir_.path() / "absent.png").string()});
  EXPECT_NE(missing.code, 0);
  EXPECT_EQ(missing.out, "");
}

TEST_F(IntegrationMediaCommands, GetToStandardOutputByteForByte) {
  json blob = upload("p.png", kPng);
  // No -o, "-o -" and "--output -" must all write the raw bytes to stdout.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, std::vector<std::string>{"-o", "-"},
                                         std::vector<std::string>{"--output", "-"}}) {
    std::vector<std::string> args = {"media", "get", blob["url"]};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kPng);
  }
  // A blob name works as well as the URL.
  auto by_name = run({"media", "get", blob["sha256"].get<std::string>() + ".png"});
  ASSERT_EQ(by_name.code, 0) << by_name.err;
  EXPECT_EQ(by_name.out, kPng);
}

// With -o the bytes go to the file and nothing is printed.
TEST_F(IntegrationMediaCommands, GetToFile) {
  json blob = upload("p.png", kPng);
  const fs::path target = dir_.path() / "copy.png";
  auto r = run({"media", "get", blob["url"], "-o", target.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(target), kPng);

  // Replacing an existing file keeps its mode.
  ::chmod(target.c_str(), 0640);
  // The second download replaces copy.png. Its 0640 mode must stay, and the directory must hold
  // only the two source files and the target.
  json other = upload("g.gif", kGif);
  ASSERT_EQ(run({"media", "get", other["url"], "-o", target.string()}).code, 0);
  EXPECT_EQ(read_file(target), kGif);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"copy.png", "g.gif", "p.png"}));
}

// Each failure must leave keep.png as it was and add no file to the directory.
TEST_F(IntegrationMediaCommands, FailedGetKeepsTheExistingFile) {
  json blob = upload("p.png", kPng);
  const fs::path target = write("keep.png", "precious");
  struct Case {
    const char* what;
    json steps;
    std::string input;
  };
  // The relay path of the uploaded blob, which the scripted replies below are attached to.
  const std::string path = "/media/" + blob["sha256"].get<std::string>() + ".png";
  // Three scripted failures cover repeated attempts. The missing blob case needs no script,
  // because the relay has no such blob.
  const Case cases[] = {
      {"missing blob", json::array(), "/media/" + std::string(64, '0') + ".png"},
      {"body cut short", json::array({{{"truncate", true}}, {{"truncate", true}}, {{"truncate", true}}}),
       blob["url"]},
      {"server error", json::array({{{"status", 500}}, {{"status", 500}}, {{"status", 500}}}), blob["url"]},
  };
  for (const auto& c : cases) {
    if (!c.steps.empty()) relay_->script(path, c.steps);
    auto r = run({"media", "get", c.input, "-o", target.string()});
    EXPECT_NE(r.code, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(read_file(target), "precious") << c.what;
    EXPECT_EQ(dir_entries(), (std::vector<std::string>{"keep.png", "p.png"})) << c.what;
  }

  // A refused input fails before any request.
  relay_->clear_requests();
  // A path-like input with ".." is refused as user_error before any request.
  auto bad = run({"media", "get", "../etc/passwd", "-o", target.string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.error()["error"], "user_error");
  EXPECT_TRUE(relay_->requests().empty());
}

// Targets that cannot be written fail with exit 4 and the system's error text after the path.
TEST_F(IntegrationMediaCommands, UnwritableTargets) {
  json blob = upload("p.png", kPng);
  const fs::path nowhere = dir_.path() / "no-such-dir" / "x.png";
  auto r = run({"media", "get", blob["url"], "-o", nowhere.string()});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.error()["message"], "could not write " + nowhere.string() + ": No such file or directory");
  auto dir = run({"media", "get", blob["url"], "-o", dir_.path().string()});
  EXPECT_EQ(dir.error()["message"], "could not write " + dir_.path().string() + ": Is a directory");

  // A symbolic link is followed: the file it names gets the bytes.
  const fs::path real = write("real.png", "old");
  // The write goes through the link: the link itself stays a link and real.png receives the bytes.
  fs::create_symlink(real, dir_.path() / "link.png");
  ASSERT_EQ(run({"media", "get", blob["url"], "-o", (dir_.path() / "link.png").string()}).code, 0);
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.png"));
  EXPECT_EQ(read_file(real), kPng);
}

}  // namespace
}  // namespace tessary_pruv_cli
