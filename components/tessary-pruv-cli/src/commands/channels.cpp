#include "tessary_pruv_cli/commands/channels.hpp"

namespace tessary_pruv_cli::commands::channels {

CliResult<void> dispatch(ChannelsCmd, const TessaryPruvClient&, OutputFormat, Io) {
  return fail(CliError::other("the channels commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::channels
