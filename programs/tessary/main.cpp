// The command-line client: all of it lives in the library.
#include <iostream>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "tessary_pruv_cli/run.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv, argv + argc);
  tessary_pruv_cli::Io io{std::cin, std::cout, std::cerr};
  int code = tessary_pruv_cli::run_from_args(args, io, platform::process_environment());
  std::cout.flush();
  std::cerr.flush();
  return code;
}
