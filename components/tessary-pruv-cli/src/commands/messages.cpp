#include "tessary_pruv_cli/commands/messages.hpp"

namespace tessary_pruv_cli::commands::messages {

CliResult<void> dispatch(MessagesCmd, const TessaryPruvClient&, OutputFormat, Io) {
  return fail(CliError::other("the messages commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::messages
