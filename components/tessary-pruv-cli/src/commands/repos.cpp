#include "tessary_pruv_cli/commands/repos.hpp"

namespace tessary_pruv_cli::commands::repos {

CliResult<void> dispatch(ReposCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the repos commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::repos
