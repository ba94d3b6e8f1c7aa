// A line the built-in agent receives from its client over ACP: classified,
// then its parameters read as each request record.
// fuzz-link: tessary_pruv_agent
#include "fuzz_target.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_agent/records.hpp"
#include "tessary_pruv_agent/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = tessary_pruv_agent::wire;
  auto value = platform::parse(fuzz::text(data, size));
  if (!value) return 0;
  (void)wire::classify(*value);
  const platform::json& params = value->is_object() && value->contains("params") ? (*value)["params"] : *value;
  (void)wire::decode<wire::InitializeParams>(params, "initialize");
  (void)wire::decode<wire::SessionNewParams>(params, "session/new");
  (void)wire::decode<wire::SessionPromptParams>(params, "session/prompt");
  (void)wire::decode<wire::SessionSteerParams>(params, "session/steer");
  (void)wire::decode<wire::SessionCancelParams>(params, "session/cancel");
  (void)wire::decode<wire::SessionSetModelParams>(params, "session/set_model");
  return 0;
}
