#pragma once
// Pack validation: every problem of a pack becomes a finding; validation
// itself never fails.
#include <filesystem>
#include <string>
#include <vector>

namespace tessary_pruv_persona {

struct ValidationIssue {
  enum class Kind { Error, Warning };
  Kind kind;
  std::string message;

  bool operator==(const ValidationIssue&) const = default;
};

struct ValidationReport {
  std::vector<ValidationIssue> issues;

  bool has_errors() const;
  bool has_warnings() const;
};

bool has_errors(const ValidationReport& report);
bool has_warnings(const ValidationReport& report);

ValidationReport validate_pack(const std::filesystem::path& dir);

}  // namespace tessary_pruv_persona
