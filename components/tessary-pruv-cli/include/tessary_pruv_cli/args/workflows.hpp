/*
 * Holds the parsed `workflows` subcommand as plain values chosen through `cmd`. Workflows are
 * addressed by a `workflow` string. Create and Update take the YAML text directly.
 */
#pragma once
// The parsed `workflows` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

struct WorkflowsCmd {
  struct List {
    std::string channel;
  };
  struct Get {
    std::string workflow;
  };
  struct Create {
    std::string channel;
    std::string yaml;
  };
  struct Update {
    std::string channel;
    std::string workflow;
    std::string yaml;
  };
  struct Delete {
    std::string workflow;
  };
  struct Trigger {
    std::string workflow;
    // Empty when no inputs were given; otherwise a single string, not parsed here.
    std::optional<std::string> inputs;
  };
  struct Runs {
    std::string workflow;
    std::optional<std::uint32_t> limit;
  };
  struct Approve {
    std::string token;
    // Defaults to true, so an Approve record means approval unless this is cleared.
    bool approved = true;
    std::optional<std::string> note;
  };
  std::variant<List, Get, Create, Update, Delete, Trigger, Runs, Approve> cmd;
};

}  // namespace tessary_pruv_cli
