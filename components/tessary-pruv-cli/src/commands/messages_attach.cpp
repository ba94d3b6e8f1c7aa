// Attachments of `messages send`: each file is uploaded to the relay's
// media store and carried as an imeta tag.
#include "tessary_pruv_cli/commands/messages_internal.hpp"

namespace tessary_pruv_cli::commands::messages {

CliResult<UploadedAttachment> upload_attachment(const TessaryPruvClient&, const std::string&) {
  return fail(CliError::other("file uploads are not available in this build"));
}

}  // namespace tessary_pruv_cli::commands::messages
