#include "tessary_pruv_cli/commands/social.hpp"

namespace tessary_pruv_cli::commands::social {

CliResult<void> dispatch(SocialCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the social commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::social
