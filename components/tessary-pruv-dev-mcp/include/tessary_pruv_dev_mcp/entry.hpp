#pragma once
// The program's entry: one executable that is the tool server, or by the
// name it is started under the `rg` and `tree` helpers, the command-line
// client in process, or git's signing program and credential helper.
#include <string>
#include <string_view>
#include <vector>

namespace tessary_pruv_dev_mcp {

// The lower-cased (A to Z only) file stem of the invoked name.
std::string program_stem(std::string_view argv0);

// Runs the program the name selects and returns the process's exit status.
int main_entry(int argc, char** argv);

}  // namespace tessary_pruv_dev_mcp
