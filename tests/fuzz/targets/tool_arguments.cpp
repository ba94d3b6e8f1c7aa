// The `arguments` object of a tool call to the developer tool server, read
// as every tool's argument record.
// fuzz-link: tessary_pruv_dev_mcp
#include "fuzz_target.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_dev_mcp/params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mcp = tessary_pruv_dev_mcp;
  auto value = platform::parse(fuzz::text(data, size));
  if (!value) return 0;
  (void)mcp::ShellParams::read(*value);
  (void)mcp::ReadFileParams::read(*value);
  (void)mcp::WriteFileParams::read(*value);
  (void)mcp::StrReplaceParams::read(*value);
  (void)mcp::ViewImageParams::read(*value);
  (void)mcp::WebFetchParams::read(*value);
  (void)mcp::WebSearchParams::read(*value);
  (void)mcp::CreateSpreadsheetParams::read(*value);
  (void)mcp::TodoParams::read(*value);
  (void)mcp::HookParams::read(*value);
  return 0;
}
