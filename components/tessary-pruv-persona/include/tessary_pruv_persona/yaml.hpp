#pragma once
// A small YAML document tree built from libyaml's event stream. It keeps
// what the strict readers need and a generic node tree would lose: the
// scalar's style (only plain scalars resolve to null, booleans and numbers),
// every mapping entry in order (so duplicates can be refused), and the
// position of each node for messages.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary_pruv_persona::yaml {

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Type { Scalar, Sequence, Mapping };
  Type type = Type::Scalar;
  // Scalars: the value and whether it was written plain (unquoted, not a
  // block scalar). An explicit `!!str` or `!` tag makes a scalar non-plain.
  std::string value;
  bool plain = true;
  std::vector<NodePtr> items;                          // sequences
  std::vector<std::pair<NodePtr, NodePtr>> entries;    // mappings, in order
  std::size_t line = 1;                                // 1-based
  std::size_t column = 1;                              // 1-based
};

struct Limits {
  std::size_t max_depth = 64;
};

// Parses one YAML document. No document at all (empty text, only comments)
// gives a null pointer; more than one document is an error. Aliases share
// the anchored node.
std::expected<NodePtr, std::string> parse(std::string_view text, Limits limits = {});

// Resolution of a plain scalar (YAML 1.2 core schema).
bool is_null(const Node& node);
std::optional<bool> as_bool(const Node& node);
// Integer forms: decimal with optional sign, 0x hexadecimal, 0o octal.
bool is_int(const Node& node);
bool is_float(const Node& node);  // not an integer, but a float form or .inf/.nan
// " at line L column C"
std::string where(const Node& node);
// How a value reads in an "invalid type" message: `string "x"`,
// "integer `5`", "floating point `1.5`", "boolean `true`", "unit value",
// "sequence", "map".
std::string describe(const Node& node);

}  // namespace tessary_pruv_persona::yaml
