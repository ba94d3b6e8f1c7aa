#include "tessary_pruv_cli/commands/channel_templates.hpp"

namespace tessary_pruv_cli::commands::channel_templates {

CliResult<void> cmd_create_channel_from_template(const TessaryPruvClient&, ChannelsCmd::Create, Io) {
  return fail(CliError::other("channel templates are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::channel_templates
