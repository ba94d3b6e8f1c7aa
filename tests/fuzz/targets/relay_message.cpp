// A text frame from the relay's WebSocket (EVENT, OK, EOSE, CLOSED, NOTICE,
// AUTH).
// fuzz-link: tessary_pruv_ws_client
#include "fuzz_target.hpp"
#include "tessary_pruv_ws_client/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tessary_pruv_ws_client::message::parse_relay_message(fuzz::text(data, size));
  return 0;
}
