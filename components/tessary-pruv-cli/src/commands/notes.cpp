#include "tessary_pruv_cli/commands/notes.hpp"

namespace tessary_pruv_cli::commands::notes {

CliResult<void> dispatch(NotesCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the notes commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::notes
