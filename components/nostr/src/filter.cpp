#include "nostr/filter.hpp"

#include <map>

#include "json_writer.hpp"

namespace nostr {

std::string Filter::to_json() const {
  using detail::append_int;
  using detail::append_string_array;
  // Every member is rendered first, then written in byte order of its name
  // (so "#e" comes before "authors" and relay extensions fall into place).
  std::map<std::string, std::string> members;
  if (!ids.empty()) append_string_array(members["ids"], ids);
  if (!authors.empty()) append_string_array(members["authors"], authors);
  if (!kinds.empty()) {
    std::string& out = members["kinds"];
    out.push_back('[');
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (i) out.push_back(',');
      append_int(out, kinds[i]);
    }
    out.push_back(']');
  }
  for (const auto& [letter, values] : tags)
    if (!values.empty()) append_string_array(members[std::string("#") + letter], values);
  if (since) append_int(members["since"], *since);
  if (until) append_int(members["until"], *until);
  if (limit) append_int(members["limit"], *limit);
  if (search) detail::append_json_string(members["search"], *search);
  // Extensions never replace a standard member.
  for (const auto& [name, value] : extra) members.try_emplace(name, value);

  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    detail::append_json_string(out, name);
    out.push_back(':');
    out.append(value);
  }
  out.push_back('}');
  return out;
}

}  // namespace nostr
