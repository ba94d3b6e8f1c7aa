// The shared log: filter directives, one line per record on the chosen
// stream, and spdlog's own lines brought under the same filter and format.
#include <spdlog/spdlog.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace lg = platform::log;

namespace {

// `getline` drops each newline, and a trailing newline adds no empty element, so the count equals
// the number of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Log, FilterDirectives) {
  struct Case {
    std::string filter;
    lg::Level level;
    std::string target;
    bool admitted;
  };
  // Targets match on whole "::" segments: "app" covers "app::part" but not "appx". Without a bare
  // level, an unmatched target is refused even at Error. The parser ignores spaces and case and
  // accepts "Warning". The "app::part=ERROR" directive also governs "app::part::deep", and "off"
  // refuses everything.
  const std::vector<Case> cases = {
      {"app=info", lg::Level::Info, "app::part", true},
      {"app=info", lg::Level::Debug, "app::part", false},
      {"app=info", lg::Level::Error, "other", false},
      {"app=info", lg::Level::Info, "appx", false},
      {"warn,pool=debug", lg::Level::Debug, "pool::session", true},
      {"warn,pool=debug", lg::Level::Info, "app", false},
      {" Warning , app::part = ERROR ", lg::Level::Warn, "app", true},
      {" Warning , app::part = ERROR ", lg::Level::Warn, "app::part::deep", false},
      {"off", lg::Level::Error, "app", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(lg::set_filter(c.filter)) << c.filter;
    EXPECT_EQ(lg::enabled(c.level, c.target), c.admitted) << c.filter << " " << c.target;
  }
  // Refused forms are an empty filter, an unknown level, two '=', an empty target and a directive
  // list with nothing in it. The filter is process-wide, so it is reset to "info" afterwards.
  for (const char* bad : {"", "loud", "a=b=c", "=info", ","}) EXPECT_FALSE(lg::set_filter(bad)) << bad;
  EXPECT_TRUE(lg::set_filter("info"));
}

TEST(Log, LinesOnTheChosenStreamWithSpdlogLinesUnderTheDefaultTarget) {
  // Capture starts before `init` so the chosen stderr stream is the captured one.
  testing::internal::CaptureStderr();
  // spdlog's own calls are logged under `default_target` "lib", so "lib=debug" admits
  // `spdlog::debug` but not `trace`.
  lg::init({.stream = lg::Stream::Stderr, .filter = "warn,lib=debug", .default_target = "lib"});
  lg::warn("app", "two\nlines", {{"channel", "a\rb"}, {"n", "1"}});
  lg::info("app", "filtered out");
  spdlog::debug("from a library: {}", 42);
  spdlog::trace("too fine");
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  // Only the warn and the spdlog debug line remain, because info for "app" falls below warn.
  ASSERT_EQ(lines.size(), 2u);
  const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  EXPECT_TRUE(std::regex_search(lines[0], time)) << lines[0];
  // CR and LF in the message and in field values are written as \r and \n, keeping one line per
  // record, and fields follow as key=value in the order given.
  EXPECT_TRUE(lines[0].ends_with(" WARN app: two\\nlines channel=a\\rb n=1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("DEBUG lib: from a library: 42")) << lines[1];

  // An unparsable filter falls back.
  testing::internal::CaptureStderr();
  // "loud" does not parse, so `fallback_filter` "error" applies and hides the warn.
  lg::init({.stream = lg::Stream::Stderr, .filter = "loud", .fallback_filter = "error"});
  lg::warn("app", "hidden");
  lg::error("app", "shown");
  EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()).size(), 1u);
  EXPECT_TRUE(lg::set_filter("info"));
}

}  // namespace
