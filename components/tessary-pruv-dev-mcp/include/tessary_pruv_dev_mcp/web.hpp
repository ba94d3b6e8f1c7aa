#pragma once
// The web tools: `web_search` asks the relay's search service as the agent;
// `web_fetch` reads one public page as text. Neither can reach the machine's
// own network: every address is checked, and the connection goes to exactly
// the checked address.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/core.hpp"
#include "platform/url.hpp"
#include "tessary_pruv_dev_mcp/params.hpp"
#include "tessary_pruv_dev_mcp/tool_error.hpp"

namespace platform {
class Environment;
}

namespace tessary_pruv_dev_mcp::web {

inline constexpr std::size_t kMaxQueryChars = 500;
inline constexpr std::size_t kMaxDomains = 10;
inline constexpr std::uint8_t kDefaultResults = 5;
inline constexpr std::uint8_t kMaxResults = 10;
inline constexpr std::size_t kSnippetChars = 500;
inline constexpr std::size_t kNoteChars = 4000;
inline constexpr std::uint64_t kDefaultMaxChars = 20'000;
inline constexpr std::uint64_t kMaxMaxChars = 50'000;
inline constexpr std::size_t kMaxFetchBytes = 2'097'152;
// The relay's search answer is read up to this size.
inline constexpr std::size_t kMaxSearchAnswerBytes = 4 * 1024 * 1024;

// Cuts to `limit` characters, adding "\n\n[truncated]" when it cut.
std::string truncate(std::string_view text, std::size_t limit);

std::expected<std::string, ToolError> validate_domain(std::string_view domain);
// The http(s) URL of `path` on the relay named by a ws/wss/http/https URL.
std::expected<std::string, ToolError> relay_http_url(std::string_view raw, std::string_view path);
// "Nostr " + base64 of a signed kind-27235 event (u, method, payload, nonce).
std::expected<std::string, ToolError> sign_nip98(std::string_view secret_key, std::string_view method,
                                                 std::string_view url, std::string_view body);

bool is_public_ipv4(std::uint32_t address);
bool is_public_ipv6(const std::array<std::uint16_t, 8>& address);
// An address in text form (dotted IPv4, or IPv6 with or without brackets).
bool is_public_ip(std::string_view address);

bool is_text_content_type(std::string_view content_type);
std::optional<std::string> html_title(std::string_view html);
std::string html_to_text(std::string_view html);
std::string normalize_text(std::string_view text);
std::string decode_entities(std::string text);

// "301 Moved Permanently"; "599 <unknown status code>".
std::string status_text(int status);

struct PublicUrl {
  platform::Url url;
  std::string text;                       // the normalised URL
  std::optional<std::string> ip_literal;  // the host when it is an address (no brackets)
};
std::expected<PublicUrl, ToolError> parse_public_url(std::string_view text);
std::string serialize_url(const platform::Url& url);

// Addresses of a host name, in the resolver's order; an error text on failure.
using Resolver = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;
Resolver system_resolver();

struct FetchOptions {
  Resolver resolve = system_resolver();
  // Which addresses may be connected to; tests widen it to loopback.
  std::function<bool(std::string_view)> allowed = [](std::string_view a) { return is_public_ip(a); };
};

// Pass a named FetchOptions: a temporary inside a co_await expression is
// destroyed twice by g++ 12.
platform::async::Task<std::expected<std::string, ToolError>> fetch(const WebFetchParams& params,
                                                                   FetchOptions options);
platform::async::Task<std::expected<std::string, ToolError>> search(const WebSearchParams& params,
                                                                    const platform::Environment& env);

}  // namespace tessary_pruv_dev_mcp::web
