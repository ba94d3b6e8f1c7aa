#include "tessary_pruv_cli/commands/canvas.hpp"

namespace tessary_pruv_cli::commands::canvas {

CliResult<void> dispatch(CanvasCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the canvas commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::canvas
