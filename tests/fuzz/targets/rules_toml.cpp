// The harness's rules file (TOML with rules and filters).
// fuzz-link: tessary_pruv_acp
#include <spdlog/spdlog.h>

#include "fuzz_target.hpp"
#include "tessary_pruv_acp/config/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
  (void)tessary_pruv_acp::config::load_rules_from_text(fuzz::text(data, size), "rules.toml");
  return 0;
}
