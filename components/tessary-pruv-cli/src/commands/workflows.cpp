/*
 * Implements the workflows commands. List and get query workflow definition events by channel or
 * by id and print trimmed JSON summaries. Create, update, delete, trigger and approve build events
 * with the SDK builders and submit them. Runs queries run events under a capped limit. Query
 * answers that are not JSON arrays read as empty rather than as errors. dispatch selects the
 * handler from the command's variant alternative.
 */
#include "tessary_pruv_cli/commands/workflows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"
#include "nostr/util.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/patches_status.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/workflow.hpp"

namespace tessary_pruv_cli::commands::workflows {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;
using git_status::print_line;

namespace {

// With the cap below, --limit 500 becomes 100 and no --limit becomes 20.
inline constexpr std::uint32_t DEFAULT_RUNS_LIMIT = 20;
inline constexpr std::uint32_t MAX_RUNS_LIMIT = 100;

// The events of a query answer; anything but a JSON array reads as none.
json answer_events(std::string_view answer) {
  // An oversized or unparseable answer also reads as no events.
  auto parsed = platform::parse(answer, platform::JsonLimits{MAX_ANSWER_BYTES});
  if (!parsed || !parsed->is_array()) return json::array();
  return std::move(*parsed);
}

const json* member(const json& event, const char* name) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(name);
  return it == event.end() ? nullptr : &*it;
}

std::string string_or_empty(const json& event, const char* name) {
  const json* v = member(event, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Negative, fractional or non-numeric values read as 0.
std::uint64_t unsigned_or_zero(const json& event, const char* name) {
  const json* v = member(event, name);
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// Every field defaults to empty or 0 when it is missing, and workflow_id is read from the d tag.
json workflow_summary(const json& event) {
  json out = json::object();
  out["content"] = string_or_empty(event, "content");
  out["created_at"] = unsigned_or_zero(event, "created_at");
  out["pubkey"] = string_or_empty(event, "pubkey");
  out["workflow_id"] = event.is_object() ? extract_d_tag(event) : std::string();
  return out;
}

// tags is copied as it stands, whatever its JSON type.
json run_summary(const json& event) {
  json out = json::object();
  out["content"] = string_or_empty(event, "content");
  out["created_at"] = unsigned_or_zero(event, "created_at");
  out["event_id"] = string_or_empty(event, "id");
  out["kind"] = unsigned_or_zero(event, "kind");
  const json* tags = member(event, "tags");
  out["tags"] = tags ? *tags : json::array();
  return out;
}

// A builder failure becomes a CLI error through sdk_err; a success is submitted and its answer
// printed.
CliResult<void> publish_normalized(const TessaryPruvClient& client, builders::BuildResult built, Io io) {
  if (!built) return fail(validate::sdk_err(built.error()));
  return submit_and_print(client, std::move(*built), io);
}

CliResult<void> cmd_list(const TessaryPruvClient& client, const WorkflowsCmd::List& args, Io io) {
  // The id is only checked as a UUID here; the text is sent exactly as typed.
  if (auto ok = validate::validate_uuid(args.channel); !ok) return fail(ok.error());
  json filter = {{"#h", json::array({args.channel})}, {"kinds", json::array({builders::KIND_WORKFLOW_DEFINITION})}};
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  json out = json::array();
  for (const auto& event : answer_events(*answer)) out.push_back(workflow_summary(event));
  print_line(io, platform::dump(out));
  return {};
}

CliResult<void> cmd_get(const TessaryPruvClient& client, const WorkflowsCmd::Get& args, Io io) {
  if (auto ok = validate::validate_uuid(args.workflow); !ok) return fail(ok.error());
  json filter = {{"#d", json::array({args.workflow})}, {"kinds", json::array({builders::KIND_WORKFLOW_DEFINITION})}};
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  json events = answer_events(*answer);
  // Only the first event, in the relay's order, is printed; "null" means no match.
  print_line(io, events.empty() ? std::string("null") : platform::dump(workflow_summary(events[0])));
  return {};
}

CliResult<void> cmd_update(const TessaryPruvClient& client, const WorkflowsCmd::Update& args, Io io) {
  auto channel = validate::read_uuid(args.channel);
  if (!channel) return fail(channel.error());
  auto workflow = validate::read_uuid(args.workflow);
  if (!workflow) return fail(workflow.error());
  // The definition comes from the given YAML file or from standard input.
  auto definition = git_status::read_or_stdin(args.yaml, io);
  if (!definition) return fail(definition.error());
  return publish_normalized(client, builders::build_workflow_update(*channel, *workflow, *definition), io);
}

CliResult<void> cmd_delete(const TessaryPruvClient& client, const WorkflowsCmd::Delete& args, Io io) {
  auto workflow = validate::read_uuid(args.workflow);
  if (!workflow) return fail(workflow.error());
  // Only the caller's own workflow can be named: the coordinate carries its key.
  return publish_normalized(client, builders::build_workflow_delete(client.keys().public_key().to_hex(), *workflow),
                            io);
}

CliResult<void> cmd_approve(const TessaryPruvClient& client, const WorkflowsCmd::Approve& args, Io io) {
  // The token must look like a UUID, but the raw text is what gets hashed, so a difference in case
  // changes the digest.
  if (auto ok = validate::validate_uuid(args.token); !ok) return fail(ok.error());
  // The digest of the token exactly as typed: the relay compares digests only.
  std::string token_hash = nostr::to_hex(nostr::sha256(args.token));
  return publish_normalized(
      client, builders::build_workflow_approval(token_hash, args.approved, args.note.value_or(std::string())), io);
}

}  // namespace

CliResult<void> cmd_create_workflow(const TessaryPruvClient& client, const WorkflowsCmd::Create& args, Io io) {
  auto channel = validate::read_uuid(args.channel);
  if (!channel) return fail(channel.error());
  auto definition = git_status::read_or_stdin(args.yaml, io);
  if (!definition) return fail(definition.error());
  // A fresh v4 id is generated and parsed back into the SDK's Uuid type; the error branch is taken
  // only if that parse fails.
  std::string generated = nostr::uuid_v4();
  auto workflow = tessary_pruv_sdk::Uuid::parse(generated);
  if (!workflow) return fail(CliError::other("failed to generate a workflow id"));
  auto built = builders::build_workflow_update(*channel, *workflow, *definition);
  if (!built) return fail(validate::sdk_err(built.error()));
  // The answer is kept as text so the id can be read from it before printing.
  auto answer = sign_and_submit(client, std::move(*built));
  if (!answer) return fail(answer.error());
  // The relay may assign the id itself and say so in its answer.
  std::string id = extract_relay_response_field(*answer, "workflow_id").value_or(workflow->to_string());
  print_create_response(*answer, "workflow_id", id, io.out);
  return {};
}

CliResult<void> cmd_trigger_workflow(const TessaryPruvClient& client, const WorkflowsCmd::Trigger& args, Io io) {
  auto workflow = validate::read_uuid(args.workflow);
  if (!workflow) return fail(workflow.error());
  nostr::UnsignedEvent event = builders::build_workflow_trigger(*workflow);
  // Without --inputs, the event content stays as the builder set it.
  if (args.inputs) {
    // Strict reading: a duplicate key would leave it open which value the
    // workflow sees.
    auto inputs = platform::parse_strict(*args.inputs);
    if (!inputs) return fail(CliError::user(fmt::format("--inputs is not valid JSON: {}", inputs.error())));
    if (!inputs->is_object()) return fail(CliError::user("--inputs must be a JSON object"));
    event.content = platform::dump(*inputs);  // keys in byte order, compact
  }
  return submit_and_print(client, std::move(event), io);
}

CliResult<void> cmd_get_workflow_runs(const TessaryPruvClient& client, const WorkflowsCmd::Runs& args, Io io) {
  if (auto ok = validate::validate_uuid(args.workflow); !ok) return fail(ok.error());
  // The smaller of the requested limit (or 20) and 100.
  std::uint32_t limit = std::min(args.limit.value_or(DEFAULT_RUNS_LIMIT), MAX_RUNS_LIMIT);
  // Runs are matched by d tag across these three kinds.
  json filter = {{"#d", json::array({args.workflow})}, {"kinds", json::array({46001, 46002, 46003})}, {"limit", limit}};
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  json out = json::array();
  for (const auto& event : answer_events(*answer)) out.push_back(run_summary(event));
  print_line(io, platform::dump(out));
  return {};
}

CliResult<void> dispatch(WorkflowsCmd cmd, const TessaryPruvClient& client, Io io) {
  return std::visit(
      [&](const auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        // The final else routes any alternative without its own branch to cmd_approve, which
        // compiles only for WorkflowsCmd::Approve.
        if constexpr (std::is_same_v<T, WorkflowsCmd::List>) return cmd_list(client, c, io);
        else if constexpr (std::is_same_v<T, WorkflowsCmd::Get>) return cmd_get(client, c, io);
        else if constexpr (std::is_same_v<T, WorkflowsCmd::Create>) return cmd_create_workflow(client, c, io);
        else if constexpr (std::is_same_v<T, WorkflowsCmd::Update>) return cmd_update(client, c, io);
        else if constexpr (std::is_same_v<T, WorkflowsCmd::Delete>) return cmd_delete(client, c, io);
        else if constexpr (std::is_same_v<T, WorkflowsCmd::Trigger>) return cmd_trigger_workflow(client, c, io);
        else if constexpr (std::is_same_v<T, WorkflowsCmd::Runs>) return cmd_get_workflow_runs(client, c, io);
        else return cmd_approve(client, c, io);
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::workflows
