// Media upload and reads against the dev relay, whose media store checks
// the kind-24242 authorization with nostr-tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli_runner.hpp"
#include "nostr/base64.hpp"
#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/media.hpp"
#include "testsupport/paths.hpp"

namespace tessary_pruv_cli {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::json;

// A PNG header with no image data, enough for the type to be recognised from content.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0"s;
const std::string kMp4 = "\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s;

// The same auth tag in JSON form and as a tag. client(true) passes both, and the upload sends the
// JSON form as x-auth-tag.
const std::string kAuthJson =
    R"(["auth",")" + std::string(64, 'b') + R"(","kind=9",")" + std::string(128, 'c') + R"("])";
const nostr::Tag kAuthTag{"auth", std::string(64, 'b'), "kind=9", std::string(128, 'c')};

// Uses the client library directly rather than the CLI. SetUp turns on the relay's /upload route
// before each test.
class IntegrationMedia : public cli_test::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    admin("POST", "/admin/media/config", R"({"upload_route":true})");
  }

  // The sleep hook records each wait instead of sleeping, so retries run at once. The uniform hook
  // always returns 0.5. value() makes a failed creation throw.
  TessaryPruvClient client(bool with_auth = false) {
    ClientOptions options;
    options.timeout = 2s;
    options.connect_timeout = 2s;
    options.hooks.sleep = [this](std::chrono::nanoseconds d) { waits_.push_back(d); };
    options.hooks.uniform = [] { return 0.5; };
    return TessaryPruvClient::create(relay_->http_url(), keys_, with_auth ? std::optional(kAuthTag) : std::nullopt,
                                     with_auth ? std::optional(kAuthJson) : std::nullopt, options)
        .value();
  }
  // Calls the relay's admin routes over plain HTTP, expects 200 and returns the parsed body.
  static json admin(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto reply = testsupport::http_request(relay_->port(), method, path, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }
  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Matches the path exactly, so "/media/<hash>" and "/media/<hash>.png" are counted apart.
  std::vector<json> requests_to(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : relay_->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // The authorization event of a logged request.
  static json authorization_event(const json& request) {
    // The header is "Nostr " followed by a base64url-encoded event, and substr(6) drops the
    // prefix.
    std::string header = request["headers"]["authorization"];
    EXPECT_TRUE(header.starts_with("Nostr "));
    auto bytes = nostr::base64url_decode(header.substr(6)).value();
    return json::parse(std::string(bytes.begin(), bytes.end()));
  }
  static std::string tag(const json& event, const std::string& name) {
    for (const auto& t : event["tags"])
      if (t[0] == name) return t[1];
    return "<none>";
  }

  nostr::Keys keys_ = nostr::Keys::generate();
  testsupport::TempDir dir_;
  std::vector<std::chrono::nanoseconds> waits_;
};

// The file is named .txt but starts with PNG bytes. Its size is kPng plus the 7 bytes of
// "payload".
TEST_F(IntegrationMedia, UploadThenReadBack) {
  auto c = client(true);
  const auto path = write_file("photo.txt", kPng + "payload");
  auto blob = c.upload_file(path);
  ASSERT_TRUE(blob) << blob.error().display();
  const std::string hash = nostr::to_hex(nostr::sha256(kPng + "payload"));
  EXPECT_EQ(blob->sha256, hash);
  EXPECT_EQ(blob->type, "image/png");  // by content, not by name
  EXPECT_EQ(blob->size, kPng.size() + 7);
  // The URL's extension comes from the detected type, not from the file name.
  EXPECT_EQ(blob->url, relay_->http_url() + "/media/" + hash + ".png");

  auto uploads = requests_to("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["method"], "PUT");
  EXPECT_EQ(uploads[0]["headers"]["content-type"], "image/png");
  EXPECT_EQ(uploads[0]["headers"]["x-sha-256"], hash);
  EXPECT_EQ(uploads[0]["headers"]["x-auth-tag"], kAuthJson);
  auto event = authorization_event(uploads[0]);
  EXPECT_EQ(event["kind"], 24242);
  EXPECT_EQ(event["content"], "Upload file");
  // The server tag is the relay's host and port.
  EXPECT_EQ(tag(event, "server"), "127.0.0.1:" + std::to_string(relay_->port()));
  // For an image, expiration minus created_at is 600 seconds.
  const auto expiry = std::stoll(tag(event, "expiration")) - event["created_at"].get<std::int64_t>();
  EXPECT_EQ(expiry, 600);

  // Read by URL, by bare hash and by /media/ name: the same bytes.
  for (const std::string& input : {blob->url, hash, "/media/" + hash + ".png"}) {
    auto bytes = c.download_media(input);
    ASSERT_TRUE(bytes) << input << ": " << bytes.error().display();
    EXPECT_EQ(*bytes, kPng + "payload");
  }
  // Of the three inputs, only the bare hash requests "/media/<hash>". The URL and the /media/ name
  // both request "/media/<hash>.png", so exactly one request matches here.
  auto reads = requests_to("/media/" + hash);
  ASSERT_EQ(reads.size(), 1u);
  auto get = authorization_event(reads[0]);
  EXPECT_EQ(get["content"], "Get media");
  EXPECT_EQ(tag(get, "t"), "get");
  EXPECT_EQ(tag(get, "server"), "127.0.0.1:" + std::to_string(relay_->port()));
}

// A video upload's authorization runs 3600 seconds instead of 600.
TEST_F(IntegrationMedia, VideoAuthorizationLastsAnHour) {
  auto c = client();
  auto blob = c.upload_file(write_file("clip.bin", kMp4));
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_EQ(blob->type, "video/mp4");
  auto event = authorization_event(requests_to("/upload").at(0));
  EXPECT_EQ(std::stoll(tag(event, "expiration")) - event["created_at"].get<std::int64_t>(), 3600);
}

TEST_F(IntegrationMedia, FallsBackToMediaUploadOn404And405Only) {
  auto c = client();
  // The mode is spliced into the config body as a JSON value: false, or the string "method". Per
  // the test name these are the 404 and 405 cases.
  for (const char* mode : {"false", "\"method\""}) {
    relay_->clear_requests();
    // In each mode, one request to /upload is followed by one to /media/upload carrying the same
    // hash header.
    admin("POST", "/admin/media/config", std::string(R"({"upload_route":)") + mode + "}");
    auto blob = c.upload_file(write_file("a.png", kPng + mode));
    ASSERT_TRUE(blob) << blob.error().display();
    EXPECT_EQ(requests_to("/upload").size(), 1u);
    auto second = requests_to("/media/upload");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["headers"]["x-sha-256"], blob->sha256);
  }
  admin("POST", "/admin/media/config", R"({"upload_route":true})");
  relay_->clear_requests();
  // A 413 is not a fallback status. The call fails as a Relay error with that status, the body is
  // kept as the message, and /media/upload is never tried.
  relay_->script("/upload", json::array({{{"status", 413}, {"body", "too big for us"}}}));
  auto refused = c.upload_file(write_file("b.png", kPng));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CliError::Kind::Relay);
  EXPECT_EQ(refused.error().status(), 413);
  EXPECT_EQ(refused.error().message(), "too big for us");  // the whole body, unchanged
  EXPECT_EQ(requests_to("/media/upload").size(), 0u);
}

TEST_F(IntegrationMedia, GatewayErrorsAreRetriedAndDecodeFailuresToo) {
  auto c = client();
  // Two gateway failures followed by the relay's normal reply give three requests to /upload.
  relay_->script("/upload", json::array({{{"status", 503}}, {{"status", 502}}}));
  auto blob = c.upload_file(write_file("a.png", kPng));
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_EQ(requests_to("/upload").size(), 3u);
  // Each attempt signs anew.
  auto uploads = requests_to("/upload");
  // The first and third authorization headers differ because each attempt signs a new event.
  EXPECT_NE(uploads[0]["headers"]["authorization"], uploads[2]["headers"]["authorization"]);

  relay_->clear_requests();
  // A 200 reply without the "uploaded" field fails to decode. That is retried too, three attempts
  // in all, and it ends as a Network error of kind Decode with no fallback.
  const json lacking = {{"url", "u"}, {"sha256", "s"}, {"size", 1}, {"type", "image/png"}};
  relay_->script("/upload", json::array({{{"status", 200}, {"body", lacking}},
                                         {{"status", 200}, {"body", lacking}},
                                         {{"status", 200}, {"body", lacking}}}));
  auto bad = c.upload_file(write_file("b.png", kPng + "b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CliError::Kind::Network);
  ASSERT_NE(bad.error().transport(), nullptr);
  EXPECT_EQ(bad.error().transport()->kind, platform::http::TransportKind::Decode);
  EXPECT_NE(bad.error().display().find("missing field `uploaded`"), std::string::npos) << bad.error().display();
  EXPECT_EQ(requests_to("/upload").size(), 3u);
  EXPECT_EQ(requests_to("/media/upload").size(), 0u);
}

// Each refusal happens before any request, so the relay log must stay empty.
TEST_F(IntegrationMedia, LocalRefusalsSendNothing) {
  auto c = client();
  struct Case {
    std::filesystem::path path;
    CliError::Kind kind;
    std::string message;
  };
  const auto text = write_file("image.png", "just some text, not an image");
  const auto dir = dir_.path() / "folder";
  std::filesystem::create_directory(dir);
  const auto missing = dir_.path() / "missing.png";
  // Sparse files: the size is judged before anything is read.
  const auto big_png = write_file("big.png", kPng);
  // The limits are 52428800 bytes (50 × 1024 × 1024) for images and 524288000 bytes (500 × 1024 ×
  // 1024) for video. truncate makes each file one byte over without writing data.
  ASSERT_EQ(::truncate(big_png.c_str(), 52428801), 0);
  const auto big_mp4 = write_file("big.mp4", kMp4);
  ASSERT_EQ(::truncate(big_mp4.c_str(), 524288001), 0);
  // A missing file is Kind Other and carries the system's error text. The other refusals are Kind
  // User.
  Case cases[] = {
      {text, CliError::Kind::User, "unsupported file type: application/octet-stream"},
      {dir, CliError::Kind::User, dir.string() + " is not a file"},
      {missing, CliError::Kind::Other, "cannot access " + missing.string() + ": No such file or directory (os error 2)"},
      {big_png, CliError::Kind::User, "file too large: 52428801 bytes (max 52428800)"},
      {big_mp4, CliError::Kind::User, "file too large: 524288001 bytes (max 524288000)"},
  };
  for (const auto& k : cases) {
    auto r = c.upload_file(k.path);
    ASSERT_FALSE(r) << k.path;
    EXPECT_EQ(r.error().kind(), k.kind) << k.path;
    EXPECT_EQ(r.error().message(), k.message);
  }
  // Skipped when running as root, because root can read a file with mode 0.
  if (::geteuid() != 0) {
    const auto locked = write_file("locked.png", kPng);
    ::chmod(locked.c_str(), 0);
    auto r = c.upload_file(locked);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to read " + locked.string() + ": ")) << r.error().message();
  }
  EXPECT_TRUE(relay_->requests().empty());
}

// The first read gets a 302. It is not followed: the call fails as a Relay error with that status
// and the body as message, after a single request.
TEST_F(IntegrationMedia, ReadsNeverFollowRedirects) {
  auto c = client();
  const std::string hash(64, 'a');
  relay_->script("/media/" + hash,
                 json::array({{{"status", 302}, {"body", "moved"}, {"headers", {{"location", "http://127.0.0.1:1/x"}}}}}));
  auto r = c.download_media(hash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CliError::Kind::Relay);
  EXPECT_EQ(r.error().status(), 302);
  EXPECT_EQ(r.error().message(), "moved");
  EXPECT_EQ(relay_->requests().size(), 1u);

  // Nothing was uploaded under this hash, so the relay answers 404 with its JSON error body.
  auto missing = c.download_media(hash + ".png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(missing.error().message(), R"({"error":"blob not found"})");

  // An input that is refused sends nothing.
  relay_->clear_requests();
  // A URL on another origin is refused before anything is signed or sent.
  auto foreign = c.download_media("http://example.com/media/" + hash);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "refusing to sign media GET for a non-relay origin");
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(IntegrationMedia, FailedReadToFileKeepsTheOldFile) {
  auto c = client();
  auto blob = c.upload_file(write_file("a.png", kPng + "new"));
  ASSERT_TRUE(blob);
  const auto target = write_file("out.png", "old content");
  // Only the path of this blob's .png name gets the scripted 500.
  relay_->script("/media/" + blob->sha256 + ".png", json::array({{{"status", 500}, {"body", "boom"}}}));
  auto failed = c.download_media_to_file(blob->url, target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500);
  std::ifstream old(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old content");

  ASSERT_TRUE(c.download_media_to_file(blob->url, target));
  std::ifstream fresh(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fresh), {}), kPng + "new");
  // No temporary file is left beside it.
  std::size_t entries = 0;
  // Counts any leftover entry whose name starts with ".out.png" next to the target.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with(".out.png")) ++entries;
  EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace tessary_pruv_cli
