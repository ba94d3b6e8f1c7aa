#pragma once
// The `rg` helper: commands run by the shell tool search text under the
// familiar name. It hands the call to the first real `rg` on the search path
// that is not this program, and only without one runs its own small literal
// search (the fallback), which knows -n, -i, -l, -g, -C and --files.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Environment;
}

namespace tessary_pruv_dev_mcp::rg {

inline constexpr std::size_t kMaxOutputBytes = 51'200;
inline constexpr std::size_t kMaxOutputLines = 2'000;
inline constexpr std::size_t kMaxLineBytes = 1'048'576;
inline constexpr std::size_t kMaxContext = 100;
inline constexpr std::size_t kMaxDepth = 50;

struct Args {
  std::optional<std::string> pattern;
  std::vector<std::string> paths;  // "." when none was given
  std::optional<std::string> glob;
  std::size_t context = 0;
  bool line_number = false;
  bool ignore_case = false;
  bool files_with_matches = false;
  bool files = false;
};

// The fallback's arguments, or the usage message (exit status 2).
std::expected<Args, std::string> parse_args(const std::vector<std::string>& args);

// Whole-text wildcard match over characters: "*" any run (slashes too), "?"
// one character, everything else itself.
bool simple_glob(std::string_view pattern, std::string_view text);

// The fallback search; its output (at most 51,200 bytes and 2,000 lines) is
// appended to `out`, diagnostics to `err`. Returns the exit status.
int fallback(const Args& args, std::string& out, std::string& err);

// The helper's entry: the arguments after the program name. Writes to the
// standard streams and returns the exit status.
int run(const std::vector<std::string>& args, const platform::Environment& env);

}  // namespace tessary_pruv_dev_mcp::rg
