/*
 * Searches a server catalogue over HTTP and turns its JSON answer into GlamaSearchPage records.
 * search builds the URL with search_url, runs the blocking HTTP exchange on a detached thread and
 * awaits the result through a oneshot channel. It then hands the status and body to
 * interpret_answer. The readers in the anonymous namespace check each field's type and throw Bad
 * through fail. interpret_answer catches Bad and turns it into a Decode error, so a malformed
 * answer reaches callers as an error value, not an exception.
 */
#include "tessary_pruv_agent/glama.hpp"

#include <thread>

#include <fmt/format.h>

#include "platform/async/oneshot.hpp"
#include "platform/http.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_agent/llm.hpp"
#include "tessary_pruv_agent/types.hpp"

namespace tessary_pruv_agent::glama {
namespace {

// The reader's failure text.
struct Bad {
  // Set by fail and caught in interpret_answer, where it becomes the message of the Decode error.
  std::string text;
};

// Names the JSON kind for error messages; any value not matched above is called a map.
std::string type_name(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a sequence";
  return "a map";
}

[[noreturn]] void fail(std::string text) { throw Bad{std::move(text)}; }

const json* field(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A required string. A missing key and a non-string value both throw, and the message names the
// key.
std::string need_string(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  if (!v) fail(fmt::format("missing field `{}`", key));
  if (!v->is_string()) fail(fmt::format("invalid type: {}, expected a string for `{}`", type_name(*v), key));
  return v->get<std::string>();
}

// Absent and explicit null both mean no value; any other non-string throws.
std::optional<std::string> opt_string(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(fmt::format("invalid type: {}, expected a string for `{}`", type_name(*v), key));
  return v->get<std::string>();
}

const json* opt_object(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) fail(fmt::format("invalid type: {}, expected a map for `{}`", type_name(*v), key));
  return v;
}

// Unlike the opt_ readers, this one does not treat null as absent: a null field fails as not being
// a sequence.
const json* array_or_absent(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  if (v && !v->is_array()) fail(fmt::format("invalid type: {}, expected a sequence for `{}`", type_name(*v), key));
  return v;
}

GlamaServer read_server(const json& v) {
  if (!v.is_object()) fail(fmt::format("invalid type: {}, expected a server record", type_name(v)));
  GlamaServer s;
  s.id = need_string(v, "id");
  s.name = need_string(v, "name");
  s.namespace_ = need_string(v, "namespace");
  s.slug = need_string(v, "slug");
  s.description = opt_string(v, "description");
  s.url = need_string(v, "url");
  if (const json* r = opt_object(v, "repository")) s.repository = GlamaRepository{need_string(*r, "url")};
  if (const json* l = opt_object(v, "spdxLicense")) s.spdx_license = GlamaLicense{need_string(*l, "name"), need_string(*l, "url")};
  if (const json* a = array_or_absent(v, "attributes")) {
    for (const auto& item : *a) {
      if (!item.is_string()) fail(fmt::format("invalid type: {}, expected a string in `attributes`", type_name(item)));
      s.attributes.push_back(item.get<std::string>());
    }
  }
  return s;
}

GlamaSearchPage read_page(const json& v) {
  if (!v.is_object()) fail(fmt::format("invalid type: {}, expected a search page", type_name(v)));
  GlamaSearchPage page;
  if (const json* servers = array_or_absent(v, "servers")) {
    // One malformed server record fails the whole page, not just that record.
    for (const auto& s : *servers) page.servers.push_back(read_server(s));
  }
  if (const json* info = opt_object(v, "pageInfo")) {
    // endCursor is type-checked even when it will be discarded. next_cursor is set only when
    // hasNextPage is true, so a missing pageInfo or hasNextPage marks the last page.
    auto cursor = opt_string(*info, "endCursor");
    bool more = false;
    if (const json* h = field(*info, "hasNextPage")) {
      if (!h->is_boolean()) fail(fmt::format("invalid type: {}, expected a boolean for `hasNextPage`", type_name(*h)));
      more = h->get<bool>();
    }
    if (more) page.next_cursor = std::move(cursor);
  }
  return page;
}

}  // namespace

// Writes every key, using null for absent optionals, so the object has the same shape whichever
// fields were present.
json GlamaServer::to_json() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  return json{{"attributes", attributes},
              {"description", opt(description)},
              {"id", id},
              {"name", name},
              {"namespace", namespace_},
              {"repository", repository ? json{{"url", repository->url}} : json(nullptr)},
              {"slug", slug},
              {"spdxLicense", spdx_license ? json{{"name", spdx_license->name}, {"url", spdx_license->url}} : json(nullptr)},
              {"url", url}};
}

std::string GlamaError::display() const {
  switch (kind) {
    case Kind::Http:
      return "request failed: " + text;
    case Kind::Status:
      return fmt::format("HTTP {} {}: {}", status, llm::reason_phrase(status), text);
    case Kind::Decode:
      break;
  }
  return "response parse failed: " + text;
}

// Keeps only ASCII letters, digits and the characters - . _ ~. Every other byte, including each
// byte of a multi-byte UTF-8 character, becomes %XX with uppercase hex. For example, a space
// becomes %20 and é becomes %C3%A9.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

std::string search_url(std::string_view base_url, std::string_view query, std::uint32_t limit,
                       const std::optional<std::string>& cursor) {
  // Clamps the page size to the range 1 to 20: 0 becomes 1 and 50 becomes 20.
  const std::uint32_t first = limit < 1 ? 1 : limit > 20 ? 20 : limit;
  std::string url = fmt::format("{}/v1/servers?query={}&first={}", base_url,
                                percent_encode(platform::trim_unicode(query)), first);
  // An empty cursor counts as none, so no empty after parameter is sent.
  if (cursor && !cursor->empty()) url += "&after=" + percent_encode(*cursor);
  return url;
}

// For a status outside 200 to 299, the body is decoded lossily and becomes the error text. When it
// exceeds kErrorBodyLimit it is cut to that many bytes and an ellipsis is added. A success body is
// also decoded lossily, then parsed with a kMaxAnswerBytes bound.
SearchResult interpret_answer(int status, std::string_view body) {
  if (status < 200 || status > 299) {
    std::string text = types::lossy_utf8(body);
    if (text.size() > kErrorBodyLimit) text = types::prefix_at_boundary(text, kErrorBodyLimit) + "\u2026";
    return std::unexpected(GlamaError{GlamaError::Kind::Status, status, std::move(text)});
  }
  auto parsed = platform::parse(types::lossy_utf8(body), {.max_bytes = kMaxAnswerBytes});
  if (!parsed) return std::unexpected(GlamaError{GlamaError::Kind::Decode, 0, parsed.error()});
  try {
    return read_page(*parsed);
  } catch (const Bad& bad) {
    return std::unexpected(GlamaError{GlamaError::Kind::Decode, 0, bad.text});
  }
}

GlamaClient::GlamaClient() : GlamaClient(std::string(kDefaultBaseUrl)) {}

GlamaClient::GlamaClient(std::string base_url)
    : base_url_(std::move(base_url)),
      http_(std::make_shared<platform::http::Client>(platform::http::ClientConfig{
          // The caller bounds each search; this only ends an abandoned
          // exchange's thread well after any caller has given up.
          .timeout = std::chrono::minutes(15),
          .max_body_bytes = kMaxAnswerBytes,
          .user_agent = "tessary-pruv-agent"})) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

GlamaClient::~GlamaClient() = default;

platform::async::Task<SearchResult> GlamaClient::search(std::string query, std::uint32_t limit,
                                                        std::optional<std::string> cursor) {
  // A blank query is refused as a 400 status error, and no request is sent.
  if (platform::is_blank_unicode(query)) {
    co_return std::unexpected(GlamaError{GlamaError::Kind::Status, 400, "query must not be empty"});
  }
  auto request = std::make_shared<platform::http::Request>();
  request->url = search_url(base_url_, query, limit, cursor);
  // The blocking exchange waits on a thread of its own; a caller that gives
  // up is released at once and the answer is dropped.
  using Outcome = std::expected<platform::http::Response, platform::http::TransportError>;
  auto [tx, rx] = platform::async::make_oneshot<Outcome>();
  // The thread holds shared copies of the client and the request, so both outlive this coroutine
  // if the caller stops waiting. The answer is then sent and dropped.
  std::thread([client = http_, request, tx = std::move(tx)]() mutable { tx.send(client->send(*request)); }).detach();
  auto got = co_await rx.recv();
  // An empty receive means the sender was destroyed without sending.
  if (!got) co_return std::unexpected(GlamaError{GlamaError::Kind::Http, 0, "the exchange was dropped"});
  if (!*got) co_return std::unexpected(GlamaError{GlamaError::Kind::Http, 0, got->error().chain_text()});
  const auto& answer = **got;
  // A body that failed to arrive in full is reported as a transport error before the status is
  // looked at.
  if (answer.body_error) {
    co_return std::unexpected(GlamaError{GlamaError::Kind::Http, 0, answer.body_error->chain_text()});
  }
  co_return interpret_answer(answer.status, answer.body);
}

}  // namespace tessary_pruv_agent::glama
