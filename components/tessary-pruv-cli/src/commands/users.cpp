#include "tessary_pruv_cli/commands/users.hpp"

namespace tessary_pruv_cli::commands::users {

CliResult<void> dispatch(UsersCmd, const TessaryPruvClient&, OutputFormat, Io) {
  return fail(CliError::other("the users commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::users
