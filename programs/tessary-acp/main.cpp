// tessary-acp: the agent harness. All logic lives in the harness library.
#include "tessary_pruv_acp/config/entry.hpp"

int main(int argc, char** argv) { return tessary_pruv_acp::config::run(argc, argv); }
