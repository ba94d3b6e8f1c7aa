#pragma once
// File access of the persona library: every read stays inside the pack
// directory, takes regular files only and is bounded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "tessary_pruv_persona/pack.hpp"

namespace tessary_pruv_persona::files {

// True when `path` equals `root` or lies under it, compared component by
// component (both absolute and canonical).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Canonical form of `path` when it lies within `root`; PathEscape with the
// canonical path when it does not; ReadFailed when it cannot be resolved.
std::expected<std::filesystem::path, PackError> contained(const std::filesystem::path& root,
                                                          const std::filesystem::path& path);

// Reads a whole regular file of at most `limit` bytes as UTF-8 text. With a
// `root`, `path` must be canonical and inside it, and it is opened by walking
// down from the root without following any symbolic link, so a link swapped
// in after the check cannot lead outside.
std::expected<std::string, PackError> read_text(const std::filesystem::path& path,
                                                std::uintmax_t limit,
                                                const std::filesystem::path* root = nullptr);

// The system's text for an error number or code.
std::string system_error(int error_number);

}  // namespace tessary_pruv_persona::files
