/*
 * Handles the upload command: it sends the file through the client and prints the returned blob as
 * pretty JSON, or passes the client's error on.
 */
#include "tessary_pruv_cli/commands/upload.hpp"

#include <ostream>

#include "tessary_pruv_cli/media.hpp"

namespace tessary_pruv_cli::commands::upload {

CliResult<void> dispatch(UploadCmd cmd, const TessaryPruvClient& client, Io io) {
  const auto& file = std::get<UploadCmd::File>(cmd.cmd);
  auto blob = client.upload_file(file.file);
  if (!blob) return fail(blob.error());
  io.out << blob->to_json_pretty() << '\n';
  return {};
}

}  // namespace tessary_pruv_cli::commands::upload
