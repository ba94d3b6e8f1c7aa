#pragma once
// The desktop application's channel-templates file (read only) and channel
// creation from one of its templates (`channels create --template`).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "platform/environment.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::channel_templates {

// The desktop application's own folder under the per-user application-data
// directory, and the store inside it.
inline constexpr const char* DESKTOP_APP_FOLDER = "com.tessary-pruv.desktop";
inline constexpr const char* TEMPLATES_FOLDER = "templates";
inline constexpr const char* TEMPLATES_FILE = "channel-templates.json";
// Largest store read; the desktop application writes a few kilobytes.
inline constexpr std::size_t MAX_TEMPLATES_FILE_BYTES = 16 * 1024 * 1024;

// "stream" and "open": what a record without the key stands for.
std::string default_channel_type();
std::string default_visibility();

struct TemplateAgentRoster {
  std::vector<std::string> personas;  // personaId of each entry, in file order
  std::vector<std::string> teams;     // teamId of each entry, in file order
  bool operator==(const TemplateAgentRoster&) const = default;
};

struct ChannelTemplateRecord {
  std::string name;
  std::optional<std::string> description;
  std::string channel_type = default_channel_type();
  std::string visibility = default_visibility();
  std::optional<std::string> canvas_template;
  TemplateAgentRoster agents;
  bool operator==(const ChannelTemplateRecord&) const = default;
};

// The store's text as a list of records. Strict: a duplicate key, trailing
// text, a missing required field or a value of the wrong type is an error
// naming what was expected. A record or entry may also be written as an
// array of its field values in declaration order.
CliResult<std::vector<ChannelTemplateRecord>> parse_templates(std::string_view text);

// The override as typed, else the default store path under the per-user
// application-data directory (HOME, then the user database, gives the home
// directory; XDG_DATA_HOME is honoured off macOS).
CliResult<std::filesystem::path> resolve_templates_path(const std::optional<std::string>& override_path,
                                                        const platform::Environment& env);

// Reads and parses the whole store (NotFound when the path cannot be
// examined, Other when it cannot be read or parsed).
CliResult<std::vector<ChannelTemplateRecord>> load_templates(const std::filesystem::path& path);
// The first record whose name equals `name` with ASCII letters folded.
CliResult<ChannelTemplateRecord> find_template(const std::filesystem::path& path, std::string_view name);

// Creates the channel described by the template named in
// `params.template_name`: channel, canvas, then one bot member per resolved
// roster persona. Prints the report on io.out, the archive warning (if any)
// on io.err. The environment locates the default store.
CliResult<void> cmd_create_channel_from_template(const TessaryPruvClient& client, ChannelsCmd::Create params,
                                                 Io io, const platform::Environment& env);

}  // namespace tessary_pruv_cli::commands::channel_templates
