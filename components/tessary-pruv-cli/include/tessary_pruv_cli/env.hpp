#pragma once
#include <functional>
#include <optional>
#include <string>

namespace tessary_pruv_cli {

// Environment look-ups go through this so that tests and in-process callers
// can give the client an environment of their own.
struct Environment {
  std::function<std::optional<std::string>(const std::string&)> get;

  static Environment process();  // the real process environment
};

}  // namespace tessary_pruv_cli
