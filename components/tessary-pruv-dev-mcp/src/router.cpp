#include "tessary_pruv_dev_mcp/router.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tessary_pruv_core/runtime_context.hpp"
#include "tessary_pruv_dev_mcp/params.hpp"
#include "tessary_pruv_dev_mcp/paths.hpp"
#include "tessary_pruv_dev_mcp/schemas.hpp"
#include "tessary_pruv_dev_mcp/shell.hpp"
#include "tessary_pruv_dev_mcp/spreadsheet.hpp"
#include "tessary_pruv_dev_mcp/str_replace.hpp"
#include "tessary_pruv_dev_mcp/view_image.hpp"
#include "tessary_pruv_dev_mcp/web.hpp"
#include "platform/environment.hpp"

namespace tessary_pruv_dev_mcp {
namespace {

using platform::async::Task;
using Entry = Task<Answer> (*)(DevMcp&, const json&, CancelSignal&);

ToolError bad_arguments(std::string reason) {
  // Every argument-reading failure maps to kInvalidParams with this prefix in front of the
  // reader's reason.
  return ToolError{kInvalidParams, "failed to deserialize parameters: " + reason};
}

// Reads the arguments into the tool's record before its body runs.
template <class P, Task<Answer> (*Body)(DevMcp&, P, CancelSignal&)>
Task<Answer> with_params(DevMcp& server, const json& args, CancelSignal& cancel) {
  // Body is a template argument, so each instance is an ordinary function of type Entry and can
  // sit in the constexpr table; the body runs only when P::read succeeds.
  auto params = P::read(args);
  if (!params) co_return std::unexpected(bad_arguments(std::move(params.error())));
  co_return co_await Body(server, std::move(*params), cancel);
}

Answer from_text(std::expected<std::string, ToolError> r) {
  // Errors pass through unchanged; a string becomes a text result not flagged as an error.
  if (!r) return std::unexpected(std::move(r.error()));
  return text_result(std::move(*r));
}

// Takes no typed parameters, so any arguments are accepted and ignored.
Task<Answer> current_time(DevMcp&, const json&, CancelSignal&) {
  namespace rc = tessary_pruv_core::runtime_context;
  const auto snap = rc::SystemClock().snapshot();
  co_return text_result(fmt::format("Authoritative runtime time\nUTC: {}\nLocal: {}\nTimezone: {} (UTC offset {})",
                                    rc::format_utc(snap.utc), rc::format_local(snap.local), snap.timezone,
                                    rc::format_offset(snap.local.offset)));
}

Task<Answer> shell_tool(DevMcp& server, ShellParams p, CancelSignal& cancel) {
  // The only body that forwards the cancel signal; the others ignore it.
  co_return co_await shell::run(server.state(), std::move(p), cancel);
}

Task<Answer> read_file_tool(DevMcp& server, ReadFileParams p, CancelSignal&) {
  co_return from_text(read_file::run(server.state().workdir(), p));
}

Task<Answer> write_file_tool(DevMcp& server, WriteFileParams p, CancelSignal&) {
  co_return from_text(write_file::run(server.state().workdir(), p));
}

Task<Answer> spreadsheet_tool(DevMcp& server, CreateSpreadsheetParams p, CancelSignal&) {
  co_return from_text(spreadsheet::run(server.state().workdir(), p));
}

Task<Answer> str_replace_tool(DevMcp& server, StrReplaceParams p, CancelSignal&) {
  co_return from_text(str_replace::run(server.state().workdir(), p));
}

Task<Answer> view_image_tool(DevMcp& server, ViewImageParams p, CancelSignal&) {
  web::FetchOptions options;
  // Uses default fetch options and reads the process environment anew on each call.
  co_return co_await view_image::run(server.state().workdir(), p, platform::process_environment(), std::move(options));
}

// The web tools read the relay's address and the agent's identity from the
// environment at every call.
Task<Answer> web_search_tool(DevMcp&, WebSearchParams p, CancelSignal&) {
  co_return from_text(co_await web::search(p, platform::process_environment()));
}

Task<Answer> web_fetch_tool(DevMcp&, WebFetchParams p, CancelSignal&) {
  web::FetchOptions options;
  co_return from_text(co_await web::fetch(p, std::move(options)));
}

Task<Answer> todo_tool(DevMcp& server, TodoParams p, CancelSignal&) {
  auto r = server.todo().handle_todo(p);
  if (!r) co_return text_result("Error: " + r.error(), true);
  co_return text_result(std::move(*r));
}

Task<Answer> stop_hook(DevMcp& server, HookParams, CancelSignal&) {
  // The hook's parameters are read and checked but not used.
  co_return text_result(server.todo().stop_objection());
}

Task<Answer> post_compact_hook(DevMcp& server, HookParams, CancelSignal&) {
  co_return text_result(server.todo().post_compact());
}

struct Tool {
  std::string_view name;
  std::string_view description;
  std::string_view schema;  // JSON text of the input schema
  // Function called with the server, the argument object and the cancel signal.
  Entry entry;
};

// One row per tool, in registration order.
constexpr std::array kTools = {
    Tool{"current_time", descriptions::kCurrentTime, schemas::kCurrentTime, current_time},
    Tool{"shell", descriptions::kShell, schemas::kShell, with_params<ShellParams, shell_tool>},
    Tool{"read_file", descriptions::kReadFile, schemas::kReadFile, with_params<ReadFileParams, read_file_tool>},
    Tool{"view_image", descriptions::kViewImage, schemas::kViewImage,
         with_params<ViewImageParams, view_image_tool>},
    Tool{"write_file", descriptions::kWriteFile, schemas::kWriteFile, with_params<WriteFileParams, write_file_tool>},
    Tool{"create_spreadsheet", descriptions::kCreateSpreadsheet, schemas::kCreateSpreadsheet,
         with_params<CreateSpreadsheetParams, spreadsheet_tool>},
    Tool{"web_search", descriptions::kWebSearch, schemas::kWebSearch,
         with_params<WebSearchParams, web_search_tool>},
    Tool{"web_fetch", descriptions::kWebFetch, schemas::kWebFetch,
         with_params<WebFetchParams, web_fetch_tool>},
    Tool{"str_replace", descriptions::kStrReplace, schemas::kStrReplace,
         with_params<StrReplaceParams, str_replace_tool>},
    Tool{"todo", descriptions::kTodo, schemas::kTodo, with_params<TodoParams, todo_tool>},
    Tool{"_Stop", descriptions::kStop, schemas::kHook, with_params<HookParams, stop_hook>},
    Tool{"_PostCompact", descriptions::kPostCompact, schemas::kHook, with_params<HookParams, post_compact_hook>},
};

const Tool* find_tool(std::string_view name) {
  // Linear scan in table order; the first row with the name wins, and an unknown name gives
  // nullptr.
  for (const auto& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

// Versions initialize will agree to; any other requested version gets kDefaultProtocol.
constexpr std::array<std::string_view, 5> kProtocols = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                        "2026-07-28"};

}  // namespace

ordered_json text_result(std::string text, bool is_error) {
  ordered_json item = {{"type", "text"}, {"text", std::move(text)}};
  // Builds {"content":[{"type":"text","text":...}],"isError":...}; ordered_json keeps keys in this
  // order.
  return ordered_json{{"content", ordered_json::array({std::move(item)})}, {"isError", is_error}};
}

DevMcp::DevMcp(std::shared_ptr<SharedState> state)
    : state_(std::move(state)), todo_(std::make_shared<TodoState>()) {}

ordered_json DevMcp::initialize(const json& params) const {
  std::string version(kDefaultProtocol);
  // A missing, non-string or unlisted version falls back to the default instead of failing.
  if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
    const auto& asked = it->get_ref<const std::string&>();
    if (std::find(kProtocols.begin(), kProtocols.end(), asked) != kProtocols.end()) version = asked;
  }
  return ordered_json{{"protocolVersion", version},
                      {"capabilities", {{"tools", ordered_json::object()}}},
                      {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
                      {"instructions", state_->instructions()}};
}

ordered_json DevMcp::list_tools() const {
  std::vector<const Tool*> sorted;
  for (const auto& t : kTools) sorted.push_back(&t);
  // Listed by name, not table order; '_' sorts before lowercase letters, so "_PostCompact" and
  // "_Stop" come first.
  std::sort(sorted.begin(), sorted.end(), [](const Tool* a, const Tool* b) { return a->name < b->name; });
  ordered_json tools = ordered_json::array();
  for (const Tool* t : sorted) {
    tools.push_back(ordered_json{{"name", t->name},
                                 {"description", t->description},
                                 {"inputSchema", ordered_json::parse(t->schema)}});
  }
  return ordered_json{{"tools", std::move(tools)}};
}

platform::async::Task<Answer> DevMcp::call_tool(const json& params, CancelSignal cancel) {
  // Checks run in order: params must be an object, the name must be a string naming a known tool,
  // and "task" must be absent.
  if (!params.is_object()) co_return std::unexpected(ToolError{kInvalidParams, "invalid tools/call parameters"});
  auto name = params.find("name");
  const Tool* tool = name != params.end() && name->is_string() ? find_tool(name->get_ref<const std::string&>()) : nullptr;
  if (tool == nullptr) co_return std::unexpected(ToolError{kInvalidParams, "tool not found"});
  if (params.contains("task"))
    co_return std::unexpected(ToolError{kInvalidParams, "Tool does not support task-based invocation"});
  // A static object, so the reference stays valid across the co_await below.
  static const json kEmpty = json::object();
  auto args = params.find("arguments");
  // Missing or null arguments become {}; any other value, object or not, goes to the tool's
  // reader.
  const json& arguments = args == params.end() || args->is_null() ? kEmpty : *args;
  co_return co_await tool->entry(*this, arguments, cancel);
}

platform::async::Task<Answer> DevMcp::handle(std::string_view method, const json& params, CancelSignal cancel) {
  // Only tools/call receives the cancel signal; unknown methods get kMethodNotFound.
  if (method == "tools/call") co_return co_await call_tool(params, std::move(cancel));
  if (method == "tools/list") co_return list_tools();
  if (method == "initialize") co_return initialize(params);
  if (method == "ping") co_return ordered_json::object();
  co_return std::unexpected(ToolError{kMethodNotFound, "Method not found"});
}

}  // namespace tessary_pruv_dev_mcp
