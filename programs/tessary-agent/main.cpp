// tessary-agent: the built-in ACP agent. All logic lives in the agent library.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tessary_pruv_agent/app.hpp"

int main() {
  int status = 1;
  try {
    status = tessary_pruv_agent::run_main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  // A model call abandoned by a cancel may still be running on its own
  // thread; the process ends without running destructors under it.
  std::fflush(nullptr);
  std::_Exit(status);
}
