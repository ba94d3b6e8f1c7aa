#include "tessary_pruv_cli/commands/reactions.hpp"

namespace tessary_pruv_cli::commands::reactions {

CliResult<void> dispatch(ReactionsCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the reactions commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::reactions
