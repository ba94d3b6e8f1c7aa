// The `workflows` group: definitions, triggers, runs and step approvals.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_workflows_group(Tree& tree) {
  // As with the other groups, a null group adds no workflow subcommands.
  auto* g = tree.open_group("workflows", "Create, trigger, and manage workflows");
  if (g == nullptr) return;
  using W = WorkflowsCmd;
  {
    // Every block follows the same pattern: a fresh shared request object, a named subcommand
    // whose options write into its fields, then `tree.reader<WorkflowsCmd>` with that same object.
    auto r = std::make_shared<W::List>();
    Sub s = sub(g, "list", "List workflows in a channel");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    tree.reader<WorkflowsCmd>(s, r);
  }
  {
    auto r = std::make_shared<W::Get>();
    Sub s = sub(g, "get", "Get details for a single workflow");
    s.text("--workflow", r->workflow, "WORKFLOW", "Workflow UUID");
    tree.reader<WorkflowsCmd>(s, r);
  }
  {
    auto r = std::make_shared<W::Create>();
    Sub s = sub(g, "create", "Create a workflow from a YAML definition");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    s.text("--yaml", r->yaml, "YAML", "Workflow YAML definition");
    tree.reader<WorkflowsCmd>(s, r);
  }
  {
    // Unlike `get` and `delete`, which take only the workflow UUID, `update` also takes the
    // channel the workflow belongs to.
    auto r = std::make_shared<W::Update>();
    Sub s = sub(g, "update", "Update a workflow's YAML definition");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID the workflow belongs to");
    s.text("--workflow", r->workflow, "WORKFLOW", "Workflow UUID");
    s.text("--yaml", r->yaml, "YAML", "Updated workflow YAML definition");
    tree.reader<WorkflowsCmd>(s, r);
  }
  {
    auto r = std::make_shared<W::Delete>();
    Sub s = sub(g, "delete", "Delete a workflow");
    s.text("--workflow", r->workflow, "WORKFLOW", "Workflow UUID");
    tree.reader<WorkflowsCmd>(s, r);
  }
  {
    auto r = std::make_shared<W::Trigger>();
    // The third argument carries usage examples that the shorter subcommands do not have.
    Sub s = sub(g, "trigger", "Trigger a workflow run",
                "Examples:\n"
                "  tessary-pruv workflows trigger --workflow <UUID>\n"
                "  tessary-pruv workflows trigger --workflow <UUID> --inputs '{\"key\":\"value\"}'");
    s.text("--workflow", r->workflow, "WORKFLOW", "Workflow UUID");
    // The inputs are stored as raw text. Nothing here checks that they form a JSON object.
    s.text("--inputs", r->inputs, "INPUTS", "JSON object of input variables passed to the workflow as event content");
    tree.reader<WorkflowsCmd>(s, r);
  }
  {
    auto r = std::make_shared<W::Runs>();
    Sub s = sub(g, "runs", "List runs for a workflow");
    s.text("--workflow", r->workflow, "WORKFLOW", "Workflow UUID");
    // `number` binds the numeric `limit` field rather than text.
    s.number("--limit", r->limit, "LIMIT", "Maximum number of results to return");
    tree.reader<WorkflowsCmd>(s, r);
  }
  {
    auto r = std::make_shared<W::Approve>();
    Sub s = sub(g, "approve", "Approve or deny a workflow step",
                "Examples:\n"
                "  tessary-pruv workflows approve --token <UUID>\n"
                "  tessary-pruv workflows approve --token <UUID> --approved false --note \"needs revision\"");
    s.text("--token", r->token, "TOKEN", "The approval token UUID (from the approval request)");
    // A value, not a switch: "--approved false" denies.
    auto* approved = s.app()->add_option_function<std::string>(
        "--approved",
        [r](const std::string& v) {
          // Only the exact lowercase words "true" and "false" are accepted; "TRUE", "1" or "yes"
          // go to `invalid_value`. If `--approved` is absent, the callback never runs and
          // `r->approved` keeps the value `W::Approve` starts with.
          if (v == "true")
            r->approved = true;
          else if (v == "false")
            r->approved = false;
          else
            invalid_value(v, "--approved <APPROVED>", "[possible values: true, false]");
        },
        "Approve (true) or deny (false) the step [default: true] [possible values: true, false]");
    // Unlike `--status` in `users set-presence`, this option is not marked required.
    approved->type_name("APPROVED");
    s.text("--note", r->note, "NOTE", "Optional note to include with the approval/denial");
    tree.reader<WorkflowsCmd>(s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
