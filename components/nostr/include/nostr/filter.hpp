#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nostr {

// A NIP-01 filter. Tag filters are keyed by the single tag letter ("#e" is
// stored under 'e'). `extra` carries relay extensions such as before_id,
// already serialized as JSON values.
struct Filter {
  std::vector<std::string> ids;
  std::vector<std::string> authors;
  std::vector<std::uint16_t> kinds;
  std::map<char, std::vector<std::string>> tags;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> search;
  std::map<std::string, std::string> extra;  // member name -> JSON text

  // Compact JSON object; members appear in byte order of their names.
  std::string to_json() const;
};

}  // namespace nostr
