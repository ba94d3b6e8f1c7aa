#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/error.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace nostr::nip19 {

// Plain bech32 (BIP-173) with a length limit large enough for TLV entities.
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);
struct Bech32Data {
  std::string hrp;
  std::vector<std::uint8_t> data;
};
Result<Bech32Data> bech32_decode(std::string_view text);

struct EventPointer {
  EventId id{};
  std::vector<std::string> relays;
  std::optional<PublicKey> author;
  std::optional<std::uint32_t> kind;
};
struct ProfilePointer {
  PublicKey pubkey;
  std::vector<std::string> relays;
};
struct AddressPointer {
  std::string identifier;
  PublicKey pubkey;
  std::uint32_t kind = 0;
  std::vector<std::string> relays;
};

std::string encode_note(const EventId& id);
std::string encode_nevent(const EventPointer& pointer);
std::string encode_nprofile(const ProfilePointer& pointer);
std::string encode_naddr(const AddressPointer& pointer);

// A decoded entity: npub, nsec, note, nevent, nprofile or naddr.
using Entity = std::variant<PublicKey, SecretKey, EventId, EventPointer, ProfilePointer, AddressPointer>;
Result<Entity> decode(std::string_view text);

// NIP-21: "nostr:" + a bech32 entity (nsec is refused in URIs).
std::string to_uri(std::string_view bech32);
Result<Entity> decode_uri(std::string_view uri);

}  // namespace nostr::nip19
