#pragma once
// Header fields of an HTTP message, shared by the blocking and the
// asynchronous clients.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Names of response headers are lower case, in arrival order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first field of that name (ASCII case-insensitive), or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

}  // namespace platform::http
