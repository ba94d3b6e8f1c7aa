/*
 * Reads and writes a channel's canvas from the command line. Get queries for canvas-kind events
 * tagged with the channel and prints the first event's content text, or `null` when there is none.
 * Set takes its content from the argument or standard input, parses the channel, and hands the
 * built canvas event to `submit_built`. `dispatch` routes on the command variant.
 */
#include "tessary_pruv_cli/commands/canvas.hpp"

#include <ostream>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/message.hpp"

namespace tessary_pruv_cli::commands::canvas {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;

CliResult<void> cmd_get_canvas(const TessaryPruvClient& client, std::string_view channel, Io io) {
  auto id = validate::validate_uuid(channel);
  if (!id) return fail(id.error());
  // Matches by event kind and by the channel id in the `h` tag.
  json filter = {{"kinds", json::array({builders::KIND_CANVAS})}, {"#h", json::array({*id})}};
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  // Only the first event of the answer counts; anything unreadable is no canvas.
  auto events = platform::parse(*answer);
  const json* content = nullptr;
  if (events && events->is_array() && !events->empty() && (*events)[0].is_object()) {
    auto it = (*events)[0].find("content");
    if (it != (*events)[0].end() && it->is_string()) content = &*it;
  }
  // The content is printed raw, not JSON-quoted, so a canvas whose text is the word null prints
  // the same as no canvas at all.
  if (content == nullptr)
    io.out << "null\n";
  else
    io.out << content->get_ref<const std::string&>() << '\n';
  return {};
}

CliResult<void> cmd_set_canvas(const TessaryPruvClient& client, std::string_view channel, std::string_view content,
                               Io io) {
  // The content is read before the channel is checked, so a content error is reported ahead of a
  // bad channel.
  auto text = validate::read_or_stdin(content, io.in);
  if (!text) return fail(text.error());
  auto uuid = validate::read_uuid(channel);
  if (!uuid) return fail(uuid.error());
  return submit_built(client, builders::build_set_canvas(*uuid, *text), "build_set_canvas", io);
}

CliResult<void> dispatch(CanvasCmd cmd, const TessaryPruvClient& client, Io io) {
  if (auto* get = std::get_if<CanvasCmd::Get>(&cmd.cmd)) return cmd_get_canvas(client, get->channel, io);
  // Any alternative other than Get is treated as Set; std::get throws std::bad_variant_access if
  // the variant holds something else.
  const auto& set = std::get<CanvasCmd::Set>(cmd.cmd);
  return cmd_set_canvas(client, set.channel, set.content, io);
}

}  // namespace tessary_pruv_cli::commands::canvas
