#include "tessary_pruv_cli/commands/emoji.hpp"

namespace tessary_pruv_cli::commands::emoji {

CliResult<void> dispatch(EmojiCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the emoji commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::emoji
