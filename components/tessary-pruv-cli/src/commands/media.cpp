#include "tessary_pruv_cli/commands/media.hpp"

namespace tessary_pruv_cli::commands::media {

CliResult<void> dispatch(MediaCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the media commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::media
