#pragma once
// The `tree` helper: one compact listing of a directory for the model, each
// file with its number of lines and each directory with the lines below it,
// honouring the tree's ignore files, within fixed limits.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace platform {
class Environment;
}

namespace tessary_pruv_dev_mcp::tree {

inline constexpr std::size_t kMaxDepth = 50;
inline constexpr std::size_t kMaxEntries = 1'999;
inline constexpr std::size_t kMaxOutputBytes = 51'200;
inline constexpr std::uintmax_t kMaxCountedFile = 10'485'760;

struct Args {
  std::string path = ".";
  std::size_t depth = kMaxDepth;
};

// The arguments, or the usage message (exit status 2).
std::expected<Args, std::string> parse_args(const std::vector<std::string>& args);

// The whole listing, or the error message ("not a directory: {path}").
std::expected<std::string, std::string> listing(const Args& args, const platform::Environment& env);

// The helper's entry: the arguments after the program name. Returns 0 after a
// listing, 2 after an error or when the listing could not be written.
int run(const std::vector<std::string>& args, const platform::Environment& env);

}  // namespace tessary_pruv_dev_mcp::tree
