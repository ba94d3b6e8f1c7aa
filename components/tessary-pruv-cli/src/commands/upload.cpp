#include "tessary_pruv_cli/commands/upload.hpp"

namespace tessary_pruv_cli::commands::upload {

CliResult<void> dispatch(UploadCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the upload commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::upload
