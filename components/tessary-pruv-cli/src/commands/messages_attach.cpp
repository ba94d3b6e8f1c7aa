// Attachments of `messages send`: each file is uploaded to the relay's
// media store and carried as an imeta tag.
#include "tessary_pruv_cli/commands/messages_internal.hpp"
#include "tessary_pruv_cli/media.hpp"

namespace tessary_pruv_cli::commands::messages {

CliResult<UploadedAttachment> upload_attachment(const TessaryPruvClient& client, const std::string& path) {
  auto blob = client.upload_file(path);
  if (!blob) return fail(blob.error());
  return UploadedAttachment{build_imeta_tag(*blob), blob->type, blob->url};
}

}  // namespace tessary_pruv_cli::commands::messages
