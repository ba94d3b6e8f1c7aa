/*
 * Builds an Environment whose lookup reads the process environment: none for an unset variable,
 * otherwise a copy of its value.
 */
#include "tessary_pruv_cli/env.hpp"

#include <cstdlib>

namespace tessary_pruv_cli {

Environment Environment::process() {
  return Environment{[](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }};
}

}  // namespace tessary_pruv_cli
