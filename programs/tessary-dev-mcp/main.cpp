// The developer tool server and its helper programs: all of it lives in the
// library.
#include "tessary_pruv_dev_mcp/entry.hpp"

int main(int argc, char** argv) { return tessary_pruv_dev_mcp::main_entry(argc, argv); }
