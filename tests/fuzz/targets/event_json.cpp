// A Nostr event as the relay and peers send it.
// fuzz-link: nostr
#include "fuzz_target.hpp"
#include "nostr/event.hpp"
#include "nostr/event_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto event = nostr::Event::from_json(input);
  if (!event) return 0;
  FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  event->verify();
  // The written form reads back as the same event.
  auto again = nostr::Event::from_json(event->to_json());
  FUZZ_CHECK(again && *again == *event);
  return 0;
}
