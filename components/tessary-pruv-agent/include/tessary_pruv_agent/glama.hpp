#pragma once
// The client of the public MCP server directory: one paged search by text.
// It only reads metadata; it never starts or connects to a server.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/core.hpp"
#include "platform/json.hpp"

namespace platform::http {
class Client;
}

namespace tessary_pruv_agent::glama {

using platform::json;

// The directory's API; no setting changes it (tests pass their own base URL
// to the constructor).
inline constexpr std::string_view kDefaultBaseUrl = "https://glama.ai/api/mcp";
// The longest answer read; one byte more fails the search.
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// Error bodies are quoted up to this many bytes.
inline constexpr std::size_t kErrorBodyLimit = 4096;

struct GlamaRepository {
  std::string url;
};
struct GlamaLicense {
  std::string name;
  std::string url;
};
struct GlamaServer {
  std::string id;
  std::string name;
  std::string namespace_;
  std::string slug;
  std::optional<std::string> description;
  std::string url;
  std::optional<GlamaRepository> repository;
  std::optional<GlamaLicense> spdx_license;
  std::vector<std::string> attributes;
  // All nine keys; absent optional ones as null.
  json to_json() const;
};

struct GlamaSearchPage {
  std::vector<GlamaServer> servers;
  std::optional<std::string> next_cursor;
};

struct GlamaError {
  enum class Kind { Http, Status, Decode };
  Kind kind;
  int status = 0;    // Status only
  std::string text;  // the client's error, the body text, or the reader's error
  // "request failed: …", "HTTP 404 Not Found: …", "response parse failed: …"
  std::string display() const;
};

using SearchResult = std::expected<GlamaSearchPage, GlamaError>;

// "{base}/v1/servers?query=…&first=N[&after=…]" with the query trimmed.
std::string search_url(std::string_view base_url, std::string_view query, std::uint32_t limit,
                       const std::optional<std::string>& cursor);
// Every byte but the unreserved characters as %XX.
std::string percent_encode(std::string_view text);
// A finished exchange: the status and the body as read.
SearchResult interpret_answer(int status, std::string_view body);

class GlamaClient {
 public:
  GlamaClient();
  explicit GlamaClient(std::string base_url);
  ~GlamaClient();

  const std::string& base_url() const { return base_url_; }

  // Sets no time-out of its own: the caller bounds the search, and dropping
  // it abandons the request.
  platform::async::Task<SearchResult> search(std::string query, std::uint32_t limit,
                                             std::optional<std::string> cursor);

 private:
  std::string base_url_;
  std::shared_ptr<platform::http::Client> http_;
};

}  // namespace tessary_pruv_agent::glama
