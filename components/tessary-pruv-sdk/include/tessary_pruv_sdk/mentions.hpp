#pragma once
// Finding the people a message text refers to: "nostr:npub1" URIs and
// "@name" mentions, with code regions blanked out first. Pure text work;
// nothing here fails: malformed pieces are skipped.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessary_pruv_sdk::mentions {

// Replaces each fenced block and each inline code span by one space.
std::string strip_code_regions(std::string_view text);

// Lowercase hex public keys of the "nostr:npub1..." URIs, in order of first
// appearance, without repeats.
std::vector<std::string> extract_nostr_uris(std::string_view text);

// Lowercased names of the "@name" mentions, in order, without repeats.
// Known names (lowercase) are tried longest first, so that names with
// spaces or punctuation match whole.
std::vector<std::string> extract_at_mentions_with_known(std::string_view text,
                                                        const std::vector<std::string>& known_names);

// Appends the further keys not yet present until the list holds `cap`
// entries; never shortens the list.
void merge_mentions(std::vector<std::string>& list, const std::vector<std::string>& further, std::size_t cap);

}  // namespace tessary_pruv_sdk::mentions
