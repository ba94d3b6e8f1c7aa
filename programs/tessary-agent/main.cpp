// tessary-agent: the built-in ACP agent. All logic lives in the agent library.
#include <cstdio>
#include <exception>

#include "tessary_pruv_agent/app.hpp"

int main() {
  try {
    return tessary_pruv_agent::run_main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
