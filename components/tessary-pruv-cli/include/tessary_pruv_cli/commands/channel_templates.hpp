#pragma once
// Channel creation from a template of the desktop application's templates
// file (`channels create --template`).
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::channel_templates {

// Creates the channel described by the template named in
// `params.template_name`; prints its report on io.out, warnings on io.err.
CliResult<void> cmd_create_channel_from_template(const TessaryPruvClient& client, ChannelsCmd::Create params,
                                                 Io io);

}  // namespace tessary_pruv_cli::commands::channel_templates
