#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::emoji {

// Largest emoji document `import` reads, from standard input or a file.
inline constexpr std::size_t MAX_IMPORT_BYTES = 10'000'000;

// One custom emoji as the group prints and reads it.
struct EmojiEntry {
  std::string shortcode;
  std::string url;
  bool operator==(const EmojiEntry&) const = default;
};

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(EmojiCmd cmd, const TessaryPruvClient& client, Io io);

// The ["emoji", shortcode, url] tags of one relay event, in tag order.
std::vector<EmojiEntry> emoji_tags_of(const nlohmann::json& event);
// The palette of many sets: one entry per shortcode (newest set wins, then
// the smaller URL), sorted by shortcode.
std::vector<EmojiEntry> union_custom_emoji(const nlohmann::json& events);
// The whole import text from the file, or from io.in when no path is given.
CliResult<std::string> read_source(const std::optional<std::string>& path, Io io);
// The text to the file as it is, or to io.out with a line feed.
CliResult<void> write_output(const std::string& text, const std::optional<std::string>& path, Io io);

}  // namespace tessary_pruv_cli::commands::emoji
