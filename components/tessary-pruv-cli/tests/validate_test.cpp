/*
 * Exercises the CLI's input checks and helpers: UUID, hex key, event ID and repo ID parsing,
 * content size, reading from a file or stdin, diff truncation, language inference, mapping SDK
 * errors, and lossy UTF-8 decoding. Each test checks the returned value on success and, on
 * failure, the error's display text and its kind or exit code. Across these cases user input
 * errors carry exit code 1, while a stdin read failure and most mapped SDK errors carry 4. Several
 * helpers are checked against each other, so that the three UUID entry points agree on the same
 * input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/error.hpp"
#include "testsupport/paths.hpp"

namespace tessary_pruv_cli::validate {
namespace {

TEST(ValidateTest, UuidFormsBecomeCanonicalLowercase) {
  // Upper case, missing hyphens, braces and the urn:uuid: prefix all normalise to this one
  // lower-case form in all three functions.
  const char* canonical = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  for (const char* input : {"0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", "0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D",
                            "0b1c2d3e4f504a6b8c7d9e0f1a2b3c4d", "{0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d}",
                            "urn:uuid:0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"}) {
    EXPECT_EQ(parse_uuid(input).value(), canonical) << input;
    EXPECT_EQ(validate_uuid(input).value(), canonical) << input;
    EXPECT_EQ(read_uuid(input).value().to_string(), canonical) << input;
  }
}

TEST(ValidateTest, UuidFailuresQuoteParserOrInput) {
  // A leading blank is rejected rather than trimmed, and a single non-hex character is enough to
  // fail.
  for (const char* input : {"", "not-a-uuid", " 0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d",
                            "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4g"}) {
    auto parsed = parse_uuid(input);
    ASSERT_FALSE(parsed) << input;
    EXPECT_TRUE(parsed.error().message().starts_with("invalid UUID: ")) << input;
    EXPECT_EQ(parsed.error().exit_code(), 1);
    auto validated = validate_uuid(input);
    ASSERT_FALSE(validated);
    // validate_uuid quotes the raw input after the prefix, while parse_uuid only guarantees the
    // prefix, and read_uuid repeats parse_uuid's text exactly.
    EXPECT_EQ(validated.error().display(), std::string("invalid UUID: ") + input);
    auto read = read_uuid(input);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), parsed.error().display());
  }
}

TEST(ValidateTest, Hex64AcceptsEitherCaseAndReturnsLowercase) {
  std::string upper(64, 'A');
  EXPECT_EQ(validate_hex64(upper).value(), std::string(64, 'a'));
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                          std::string(62, 'a') + "é"}) {
    auto r = validate_hex64(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "must be a 64-character hex string: " + bad);
  }
}

TEST(ValidateTest, EventIdParsesHex) {
  std::string hex = "ab" + std::string(62, '0');
  auto id = parse_event_id(hex);
  ASSERT_TRUE(id);
  // The first two hex characters, "ab", become the first byte.
  EXPECT_EQ((*id)[0], 0xab);
  auto bad = parse_event_id("xyz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("invalid event ID: "));
  EXPECT_EQ(bad.error().kind(), CliError::Kind::User);
}

TEST(ValidateTest, RepoIdChecksInOrder) {
  struct Case {
    std::string id;
    std::string message;  // empty: accepted
  };
  // The cases fix the order of the checks: length, then a leading dot, then "..", then the
  // character set, which is why ".hidden/x" reports the dot and not the slash.
  const Case cases[] = {
      {"", "repo ID must be 1-64 characters (got 0)"},
      {std::string(65, 'a'), "repo ID must be 1-64 characters (got 65)"},
      {std::string(64, 'a'), ""},
      {".hidden/x", "repo ID must not start with '.'"},
      {"a..b", "repo ID must not contain '..'"},
      {"a/b", "repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): a/b"},
      {"My_repo-1.2", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_repo_id(c.id);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

TEST(ValidateTest, ContentSizeLimitIsInclusiveBytes) {
  // The limit is inclusive: 65536 bytes pass and 65537 fail.
  EXPECT_TRUE(validate_content_size(std::string(65536, 'x')));
  auto r = validate_content_size(std::string(65537, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "content exceeds maximum size (65537 > 65536 bytes)");
  // Bytes, not characters: 21846 three-byte characters are 65538 bytes.
  std::string wide;
  for (int i = 0; i < 21846; ++i) wide += "€";
  EXPECT_FALSE(validate_content_size(wide));
}

TEST(ValidateTest, OnlyASingleHyphenReadsStdin) {
  std::istringstream in("from stdin");
  // Only the exact string "-" reads from stdin, and anything else, including "--", " -" and "", is
  // returned as given.
  EXPECT_EQ(read_or_stdin("--", in).value(), "--");
  EXPECT_EQ(read_or_stdin(" -", in).value(), " -");
  EXPECT_EQ(read_or_stdin("", in).value(), "");
  EXPECT_EQ(read_or_stdin("-", in).value(), "from stdin");
  // Bytes that are not valid UTF-8 on stdin fail with exit 4, unlike file failures, which use 1.
  std::istringstream bad("\xff\xfe");
  auto r = read_or_stdin("-", bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("failed to read stdin: "));
  EXPECT_EQ(r.error().exit_code(), 4);
}

TEST(ValidateTest, ReadFileFailuresAreUserErrorsWithQuotedPath) {
  testsupport::TempDir dir;
  auto good = dir.path() / "a.txt";
  std::ofstream(good) << "hello";
  std::istringstream unused;
  EXPECT_EQ(read_file_or_stdin(good.string(), unused).value(), "hello");

  auto missing = dir.path() / "no \"such\".txt";
  auto r = read_file_or_stdin(missing.string(), unused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_code(), 1);
  EXPECT_TRUE(r.error().display().starts_with("failed to read " + validate::quoted(missing.string()) + ": "))
      << r.error().display();
  // quoted escapes the inner double quotes with backslashes.
  EXPECT_NE(r.error().display().find("\\\"such\\\""), std::string::npos);

  auto binary = dir.path() / "b.bin";
  std::ofstream(binary, std::ios::binary) << "\xc3\x28";
  // A file whose bytes are not valid UTF-8 is also a user error with exit 1.
  EXPECT_EQ(read_file_or_stdin(binary.string(), unused).error().exit_code(), 1);
}

TEST(ValidateTest, TruncateDiffCases) {
  const std::string marker(DIFF_TRUNCATED_MARKER);
  // The marker is 42 bytes, so the budgets below are written as 42 plus the room left for content.
  ASSERT_EQ(marker.size(), 42u);
  // Short enough: unchanged.
  EXPECT_EQ(truncate_diff("abc", 3), std::make_pair(std::string("abc"), false));
  // Maximum below the marker size: the marker alone.
  EXPECT_EQ(truncate_diff("abcdef", 5), std::make_pair(marker, true));
  // Cut before the last hunk header within the budget.
  std::string diff = "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n@@ -9 +9 @@\n-p\n+q\n" + std::string(100, 'z');
  // With 40 bytes of room, the second hunk header starts at byte 30 and would end past 40, so the
  // cut falls just before it, keeping 29 bytes plus the marker, 71 in all.
  auto [kept, cut] = truncate_diff(diff, 42 + 40);
  EXPECT_TRUE(cut);
  EXPECT_EQ(kept, "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y" + marker);
  EXPECT_LE(kept.size(), 82u);
  // No line feed within the budget: the head at a character boundary.
  std::string euros;
  for (int i = 0; i < 40; ++i) euros += "€";
  // With 10 bytes of room and 3 bytes per €, three characters fit in 9 bytes and a fourth would be
  // split.
  auto [head, cut2] = truncate_diff(euros, 42 + 10);
  EXPECT_TRUE(cut2);
  EXPECT_EQ(head, std::string("€€€") + marker);  // 9 bytes, never half a character
  // Only a hunk header at the very start: fall back to the last line feed.
  std::string start = "@@ a\nline one\nline two that is long and longer than the limit allows";
  // Cutting at the hunk header at byte 0 would keep nothing, so the last line feed within 20
  // bytes, at byte 13, is used instead.
  auto [kept3, cut3] = truncate_diff(start, 42 + 20);
  EXPECT_TRUE(cut3);
  EXPECT_EQ(kept3, "@@ a\nline one" + marker);
}

TEST(ValidateTest, InferLanguageTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/main.rs", "rust"}, {"a/b.tsx", "typescript"}, {"x.h", "c"},     {"x.hpp", "cpp"},
      {"dockerfile", "dockerfile"}, {"README.md", "markdown"}, {"x.RS", nullptr}, {"Dockerfile", nullptr},
      {"a.tar.gz", nullptr}, {"noext", nullptr}, {"a.", nullptr},
  };
  for (auto [path, lang] : cases) {
    auto r = infer_language(path);
    if (lang) EXPECT_EQ(r, std::optional<std::string>(lang)) << path;
    else EXPECT_EQ(r, std::nullopt) << path;
  }
}

TEST(ValidateTest, SdkErrorMapping) {
  using tessary_pruv_sdk::SdkError;
  // Only invalid_input maps to a user error with exit 1; the other SDK errors become Other with
  // exit 4, and every message passes through unchanged.
  auto user = sdk_err(SdkError::invalid_input("pubkey must be a 64-character hex pubkey"));
  EXPECT_EQ(user.kind(), CliError::Kind::User);
  EXPECT_EQ(user.display(), "pubkey must be a 64-character hex pubkey");
  EXPECT_EQ(user.exit_code(), 1);
  for (const auto& e : {SdkError::content_too_large(65536, 70000), SdkError::invalid_tag("Empty tag"),
                        SdkError::emoji_too_long(), SdkError::too_many_mentions(),
                        SdkError::invalid_diff_metadata("x")}) {
    auto other = sdk_err(e);
    EXPECT_EQ(other.kind(), CliError::Kind::Other);
    EXPECT_EQ(other.display(), e.message());
    EXPECT_EQ(other.exit_code(), 4);
  }
}

TEST(ValidateTest, LossyUtf8ReplacesEachBadByte) {
  // These are the UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string raw, shown;
  };
  // Each invalid byte becomes one replacement character, so a bad sequence of n bytes yields n of
  // them, including a sequence cut short at the end of the input.
  const Case cases[] = {
      {"plain ☕", "plain ☕"},
      {"a\x80" "b", "a" + r + "b"},              // stray continuation byte
      {"\xC0\xAF", r + r},                         // overlong form
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},  // no such lead byte
      {"x\xE2\x98", "x" + r + r},                  // cut short at the end
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.raw), c.shown) << c.shown;
}

}  // namespace
}  // namespace tessary_pruv_cli::validate
