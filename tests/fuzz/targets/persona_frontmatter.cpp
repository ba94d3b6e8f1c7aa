// A persona file: YAML front matter between "---" lines, then the prompt.
// fuzz-link: tessary_pruv_persona
#include "fuzz_target.hpp"
#include "tessary_pruv_persona/persona.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  (void)tessary_pruv_persona::persona::split_frontmatter(input);
  if (auto persona = tessary_pruv_persona::persona::parse_persona_md(input)) (void)tessary_pruv_persona::persona::to_json(*persona);
  return 0;
}
