#pragma once
// Pieces the source files of the messages group share; not for other groups.
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_cli::commands::messages {

// One uploaded file as a message carries it.
struct UploadedAttachment {
  tessary_pruv_sdk::builders::AttachmentTag imeta;
  std::string type;  // MIME type the media server reported
  std::string url;
};
CliResult<UploadedAttachment> upload_attachment(const TessaryPruvClient& client, const std::string& path);

CliResult<void> cmd_get(const TessaryPruvClient& client, const MessagesCmd::Get& params, OutputFormat format,
                        Io io);
CliResult<void> cmd_thread(const TessaryPruvClient& client, const MessagesCmd::Thread& params,
                           OutputFormat format, Io io);
CliResult<void> cmd_search(const TessaryPruvClient& client, const MessagesCmd::Search& params,
                           OutputFormat format, Io io);
CliResult<void> cmd_edit(const TessaryPruvClient& client, const MessagesCmd::Edit& params, Io io);
CliResult<void> cmd_delete(const TessaryPruvClient& client, const MessagesCmd::Delete& params, Io io);
CliResult<void> cmd_vote(const TessaryPruvClient& client, const MessagesCmd::Vote& params, Io io);

}  // namespace tessary_pruv_cli::commands::messages
