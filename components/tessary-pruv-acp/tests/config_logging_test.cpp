// The harness log filter: per-target levels with the most specific prefix
// winning, the default, and records with their fields on one line.
#include "config_test_support.hpp"

namespace {

using namespace config_test;
using logging::Level;

// A bare level sets the default for all targets. "target=level" covers the target and its "::"
// children, but not a name that only shares a prefix, such as tessary_pruv_acpx. A longer matching
// target overrides a shorter one, level names ignore case (TRACE), and "off" admits nothing.
TEST(ConfigLogging, FilterDirectives) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"tessary_pruv_acp=info", Level::Info, "tessary_pruv_acp", true},
      {"tessary_pruv_acp=info", Level::Info, "tessary_pruv_acp::config", true},
      {"tessary_pruv_acp=info", Level::Debug, "tessary_pruv_acp::config", false},
      {"tessary_pruv_acp=info", Level::Error, "pool::session", false},
      {"tessary_pruv_acp=info", Level::Info, "tessary_pruv_acpx", false},
      {"warn,pool=debug", Level::Debug, "pool::session", true},
      {"warn,pool=debug", Level::Info, "tessary_pruv_acp", false},
      {"warn,pool=debug", Level::Warn, "tessary_pruv_acp", true},
      {"tessary_pruv_acp=debug,tessary_pruv_acp::config=error", Level::Warn, "tessary_pruv_acp::config", false},
      {"tessary_pruv_acp=debug,tessary_pruv_acp::config=error", Level::Debug, "tessary_pruv_acp::filter", true},
      {"TRACE", Level::Trace, "anything", true},
      {"off", Level::Error, "tessary_pruv_acp", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(logging::set_filter(c.filter)) << c.filter;
    EXPECT_EQ(logging::enabled(c.level, c.target), c.admitted) << c.filter << " " << c.target;
  }
  // An unknown level, a directive with two '=' or an empty filter makes set_filter fail.
  EXPECT_FALSE(logging::set_filter("loud"));
  EXPECT_FALSE(logging::set_filter("a=b=c"));
  EXPECT_FALSE(logging::set_filter(""));
  // Putting the default filter back keeps the last case's "off" from reaching later tests.
  EXPECT_TRUE(logging::set_filter(logging::kDefaultLogFilter));
}

TEST(ConfigLogging, RecordsKeepToOneLine) {
  LogCapture capture;
  // Fields are written as " key=value" in the order given, with a newline in a value escaped, so a
  // record stays on one line; the debug record is not captured.
  logging::warn(logging::kTargetConfig, "message", {{"channel", "a\nb"}, {"n", "1"}});
  logging::log(Level::Debug, logging::kTargetConfig, "hidden");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].fields, " channel=a\\nb n=1");
}

}  // namespace
