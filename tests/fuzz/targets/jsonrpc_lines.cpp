// Newline-delimited JSON-RPC from a peer (an agent process, a tool server):
// the line framing fed in pieces of input-chosen sizes, then each line read
// and classified.
// fuzz-link: platform
#include "fuzz_target.hpp"
#include "platform/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces and the line limit.
  const std::size_t piece = 1 + data[0] % 16;
  const std::size_t max_line = 8 + data[0] % 64;
  auto rest = fuzz::text(data + 1, size - 1);
  platform::jsonrpc::LineBuffer lines(max_line);
  auto drain = [&] {
    while (auto next = lines.take()) {
      if (!*next) {
        if (next->error().kind == platform::jsonrpc::LineErrorKind::Eof) return false;
        continue;
      }
      const std::string& line = **next;
      FUZZ_CHECK(line.size() <= max_line);
      FUZZ_CHECK(line.find('\n') == std::string::npos);
      if (auto message = platform::parse(line)) (void)platform::jsonrpc::classify(*message);
    }
    return true;
  };
  while (!rest.empty()) {
    auto chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    lines.append(chunk);
    drain();
  }
  lines.mark_eof();
  FUZZ_CHECK(!drain());
  return 0;
}
