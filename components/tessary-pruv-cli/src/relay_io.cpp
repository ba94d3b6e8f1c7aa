// Requests to the relay: the shared retry policy, event submission, queries
// and the reading of the relay's answers.
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "platform/json.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli {

namespace {

using platform::json;
using namespace std::chrono_literals;

// Inclusive range of event kinds sent through submit_moderation instead of the retrying path.
constexpr std::uint16_t MODERATION_KIND_FIRST = 9040;
constexpr std::uint16_t MODERATION_KIND_LAST = 9044;

// Gateway statuses: the relay behind the gateway may or may not have handled the request.
bool is_gateway_status(int status) { return status == 502 || status == 503 || status == 504; }

// Timeouts and connect, send, body-read and decode failures are retried; any other transport kind
// is final.
bool is_retryable_transport(const platform::http::TransportError& e) {
  using platform::http::TransportKind;
  if (e.too_large) return false;  // the same answer would come again
  return e.is_timeout() || e.kind == TransportKind::Connect || e.kind == TransportKind::Send ||
         e.kind == TransportKind::BodyRead || e.kind == TransportKind::Decode;
}

// A failure after the connection was made, so the request may have reached the relay. A connect
// failure never counts, even when it is also a timeout.
bool is_lost_transfer(const platform::http::TransportError& e) {
  using platform::http::TransportKind;
  return !e.is_connect() && (e.is_timeout() || e.kind == TransportKind::Send ||
                             e.kind == TransportKind::BodyRead || e.kind == TransportKind::Decode);
}

// Caps relay answers at MAX_ANSWER_BYTES and nesting at 128. Used by every answer parse in this
// file except read_write_answer.
constexpr platform::JsonLimits kAnswerLimits{MAX_ANSWER_BYTES, 128};

// Any parse failure, including one from the limits, gives nullopt, and callers then fall back to
// the raw body.
std::optional<json> parse_answer(std::string_view text) {
  auto parsed = platform::parse(text, kAnswerLimits);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Rules 3 to 5 of reading a refused answer: the relay's own message and
// the hint about a possibly stale attestation.
CliError relay_error_from(int status, const std::string& body) {
  // Starts as the whole body, so a non-JSON answer, or one with neither key, is reported verbatim.
  std::string message = body;
  if (auto value = parse_answer(body); value && value->is_object()) {
    // "error" takes precedence over "message". A non-string value under the chosen key falls back
    // to the whole body, not to the other key.
    if (value->contains("error")) {
      const auto& e = (*value)["error"];
      message = e.is_string() ? e.get<std::string>() : body;
    } else if (value->contains("message")) {
      const auto& m = (*value)["message"];
      message = m.is_string() ? m.get<std::string>() : body;
    }
  }
  // Only a 403 gets the hint, and only when the variable is set to valid UTF-8. The variable's
  // value is not shown.
  if (status == 403) {
    const char* env = std::getenv(AUTH_TAG_ENV);
    if (env != nullptr && validate::is_valid_utf8(env))
      message = fmt::format("{} (TESSARY_PRUV_AUTH_TAG is set — it may be stale or revoked; try unsetting it)",
                            message);
  }
  return CliError::relay(static_cast<std::uint16_t>(status), std::move(message));
}

// A 2xx answer may still refuse the event ("accepted": false).
CliResult<std::string> judge_write_answer(std::string body, int status, const std::string& event_id,
                                          bool earlier_attempt_may_have_stored, bool* delivered_by_resend) {
  // An answer that is not a JSON object with "accepted" is passed on unchanged as a success.
  auto value = parse_answer(body);
  if (!value || !value->is_object() || !value->contains("accepted")) return body;
  std::string message;
  if (auto m = value->find("message"); m != value->end() && m->is_string()) message = m->get<std::string>();
  // After a resend, "duplicate" is the relay holding our own earlier attempt.
  const bool own_duplicate = earlier_attempt_may_have_stored && message.starts_with("duplicate:");
  // Set even when the answer is accepted, so the caller learns that a resend delivered the event.
  if (own_duplicate && delivered_by_resend != nullptr) *delivered_by_resend = true;
  const auto& accepted = (*value)["accepted"];
  // A non-boolean "accepted" is treated like true.
  if (!accepted.is_boolean() || accepted.get<bool>()) return body;
  if (message.starts_with("duplicate:")) {
    if (own_duplicate) {
      // The relay already holds this very event: our earlier attempt arrived.
      json delivered = {{"accepted", true}, {"event_id", event_id}, {"message", message}};
      if (auto id = value->find("event_id"); id != value->end() && id->is_string()) delivered["event_id"] = *id;
      return platform::dump(delivered);
    }
    // With no earlier attempt that may have stored it, the duplicate is reported as a conflict.
    return fail(CliError::conflict(message));
  }
  // Other refusals keep the HTTP status; an empty message falls back to the whole body.
  return fail(CliError::rejected(static_cast<std::uint16_t>(status), message.empty() ? body : message));
}

}  // namespace

bool resp_was_success(int status) { return status >= 200 && status <= 299; }

CliResult<std::string> handle_response(const platform::http::Response& response) {
  if (resp_was_success(response.status)) {
    // A 2xx whose body failed to arrive is a network error, not an empty success.
    if (response.body_error) return fail(CliError::network(*response.body_error));
    return validate::lossy_utf8(response.body);
  }
  std::string body = response.body_error ? std::string() : validate::lossy_utf8(response.body);
  return fail(relay_error_from(response.status, body));
}

namespace {

// handle_response for an answer that is not needed afterwards: a valid
// UTF-8 body (the usual case) is handed on without a copy.
CliResult<std::string> take_response(platform::http::Response&& response) {
  // Only a complete 2xx body that is valid UTF-8 is moved out. Every other case goes through
  // handle_response.
  if (resp_was_success(response.status) && !response.body_error && validate::is_valid_utf8(response.body))
    return std::move(response.body);
  return handle_response(response);
}

}  // namespace

std::chrono::nanoseconds jitter_delay(int attempt, const std::function<double()>& uniform) {
  double base = attempt == 0 ? 0.5 : 1.5;
  double u = uniform();
  // A draw outside [0, 1), including NaN (for which u >= 0.0 is false), means no wait.
  if (!(u >= 0.0) || u >= 1.0) u = 0.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(base * u * 1e9));
}

// Reads the digits after the first "retry in ", which must be followed by 's'. "retry in 12s"
// gives 12, while "retry in 12" at the end or "retry in s" gives nullopt.
std::optional<std::uint64_t> parse_retry_hint_text(std::string_view text) {
  constexpr std::string_view marker = "retry in ";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + marker.size();
  std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == start || i >= text.size() || text[i] != 's') return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t k = start; k < i; ++k) {
    std::uint64_t d = static_cast<std::uint64_t>(text[k] - '0');
    // A number that would overflow 64 bits gives nullopt instead of wrapping.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// True when the request may have reached the relay with no answer back: a lost transfer, or a 502,
// 503 or 504 from the relay.
bool is_stored_event_exhaustion_ambiguous(const CliError& error) {
  if (const auto* t = error.transport()) return is_lost_transfer(*t);
  return error.kind() == CliError::Kind::Relay && is_gateway_status(error.status());
}

// When "error" is present it decides the result: a non-string value gives nullopt and "message" is
// not consulted.
std::optional<std::string> extract_relay_message_field(std::string_view body) {
  auto value = parse_answer(body);
  if (!value || !value->is_object()) return std::nullopt;
  if (auto e = value->find("error"); e != value->end()) {
    if (e->is_string()) return e->get<std::string>();
    return std::nullopt;
  }
  if (auto m = value->find("message"); m != value->end() && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// Reads a "message" of the form "response:" followed by a JSON object, and returns one string
// field of that inner object. 9 is the length of "response:"; any failed step gives nullopt.
std::optional<std::string> extract_relay_response_field(std::string_view body, std::string_view field) {
  auto value = parse_answer(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto m = value->find("message");
  if (m == value->end() || !m->is_string()) return std::nullopt;
  const auto& text = m->get_ref<const std::string&>();
  if (text.size() < 9 || !text.starts_with("response:")) return std::nullopt;
  auto inner = parse_answer(std::string_view(text).substr(9));
  if (!inner || !inner->is_object()) return std::nullopt;
  auto f = inner->find(std::string(field));
  if (f == inner->end() || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

// Parses without kAnswerLimits and turns non-JSON into an error that quotes the body. A non-object
// value yields accepted false and an empty message; only a boolean true sets accepted.
CliResult<WriteAnswer> read_write_answer(std::string_view body) {
  auto parsed = platform::parse(body);
  if (!parsed) return fail(CliError::other(fmt::format("relay response is not JSON: {} ({})", parsed.error(), body)));
  WriteAnswer answer;
  if (parsed->is_object()) {
    auto accepted = parsed->find("accepted");
    answer.accepted = accepted != parsed->end() && accepted->is_boolean() && accepted->get<bool>();
    auto message = parsed->find("message");
    if (message != parsed->end() && message->is_string()) answer.message = message->get<std::string>();
  }
  return answer;
}

// Answers with neither "event_id" nor "accepted" pass through unchanged. Otherwise the output has
// exactly accepted, event_id and message, with false or empty defaults for missing or mistyped
// values.
std::string normalize_write_response(std::string_view body) {
  auto value = parse_answer(body);
  if (!value || !value->is_object() || (!value->contains("event_id") && !value->contains("accepted")))
    return std::string(body);
  json out = json::object();
  auto pick = [&](const char* key) -> const json* {
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
  };
  const json* accepted = pick("accepted");
  const json* event_id = pick("event_id");
  const json* message = pick("message");
  out["accepted"] = accepted && accepted->is_boolean() ? accepted->get<bool>() : false;
  out["event_id"] = event_id && event_id->is_string() ? event_id->get<std::string>() : std::string();
  out["message"] = message && message->is_string() ? message->get<std::string>() : std::string();
  return platform::dump(out);
}

// A body that is not a JSON object is replaced by an empty object. id_field always overwrites a
// key of the same name, and "accepted" is set to true only when absent. Example: body "ok" with
// id_field "id" prints {"id":...,"accepted":true}.
void print_create_response(std::string_view body, std::string_view id_field, std::string_view id_value,
                           std::ostream& out) {
  auto value = parse_answer(body);
  json object = value && value->is_object() ? std::move(*value) : json::object();
  object[std::string(id_field)] = std::string(id_value);
  if (!object.contains("accepted")) object["accepted"] = true;
  out << platform::dump(object) << '\n';
  out.flush();
}

void print_create_response(std::string_view body, std::string_view id_field, std::string_view id_value) {
  print_create_response(body, id_field, id_value, std::cout);
}

// ---- the shared retry policy ------------------------------------------------

CliResult<std::string> TessaryPruvClient::run_with_retry(const Attempt& attempt, bool* ambiguous_seen) const {
  // n counts attempts from 0. RETRY_MAX_ATTEMPTS bounds the total, and the last failure is
  // returned unchanged.
  for (int n = 0;; ++n) {
    auto result = attempt();
    if (result) return result;
    const CliError& error = result.error();
    // Records ambiguity from any attempt, not just the last. A later clean refusal therefore still
    // tells the caller that an earlier try may have stored the event.
    if (ambiguous_seen != nullptr && is_stored_event_exhaustion_ambiguous(error)) *ambiguous_seen = true;
    if (n >= RETRY_MAX_ATTEMPTS - 1) return result;
    std::optional<std::chrono::nanoseconds> delay;
    // Only retryable transport errors, 429 and gateway statuses get a delay. Any other error
    // leaves delay empty and is returned at once.
    if (const auto* t = error.transport()) {
      if (is_retryable_transport(*t)) delay = jitter_delay(n, hooks_.uniform);
    } else if (error.kind() == CliError::Kind::Relay) {
      if (error.status() == 429) {
        // A "retry in Ns" hint is honoured but capped at RETRY_HINT_CAP; without a readable hint
        // the jittered delay is used.
        if (auto hint = parse_retry_hint_text(error.message()))
          delay = std::chrono::seconds(std::min<std::uint64_t>(*hint, RETRY_HINT_CAP.count()));
        else
          delay = jitter_delay(n, hooks_.uniform);
      } else if (is_gateway_status(error.status())) {
        delay = jitter_delay(n, hooks_.uniform);
      }
    }
    if (!delay) return result;
    wait(*delay);
  }
}

CliResult<platform::http::Request> TessaryPruvClient::signed_request(
    std::string_view method, const std::string& url, std::optional<std::string_view> json_body) const {
  // The authorization is signed over method, URL and body, so the body sent is exactly json_body.
  auto authorization = sign_nip98(keys_, method, url, json_body);
  if (!authorization) return fail(authorization.error());
  platform::http::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers = {{"Authorization", *authorization}};
  if (json_body) {
    // Content-Type is set only when there is a body.
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::string(*json_body);
  }
  with_auth_tag(request);
  return request;
}

CliResult<std::string> TessaryPruvClient::post_signed(const std::string& url, const std::string& body,
                                                      int* status_out) const {
  auto request = signed_request("POST", url, body);
  if (!request) return fail(request.error());
  auto response = http_.send(*request);
  if (!response) return fail(CliError::network(std::move(response.error())));
  // The status is recorded before the body is judged, so the caller sees it for refusals too.
  if (status_out != nullptr) *status_out = response->status;
  return take_response(std::move(*response));
}

CliResult<std::string> TessaryPruvClient::submit_event(const nostr::Event& event, bool* delivered_by_resend) const {
  // Reset first so no path leaves a stale true.
  if (delivered_by_resend != nullptr) *delivered_by_resend = false;
  const std::uint16_t kind = event.kind;
  const std::string url = base_url_ + "/events";
  std::string body;
  // Serialization can throw; that is returned as an error instead of escaping.
  try {
    body = event.to_json();
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("event serialization failed: {}", e.what())));
  }
  if (kind >= MODERATION_KIND_FIRST && kind <= MODERATION_KIND_LAST) return submit_moderation(event, url, body);

  bool ambiguous = false;
  int status = 0;
  // The same serialized body, with the same event id, is re-signed and re-sent on each attempt. A
  // resend that lands twice therefore shows up as a duplicate.
  auto result = run_with_retry([&] { return post_signed(url, body, &status); }, &ambiguous);
  if (!result) {
    // When the final failure may have stored the event, it is reported as delivery unknown rather
    // than as a plain network or relay error.
    if (is_stored_event_exhaustion_ambiguous(result.error()))
      return fail(CliError::delivery_unknown(fmt::format("stored event (kind {}) outcome unknown after all attempts: {}",
                                                         kind, result.error().display())));
    return result;
  }
  // The ambiguity flag lets a "duplicate:" refusal after a lost attempt count as delivered.
  return judge_write_answer(std::move(*result), status, event.id_hex(), ambiguous, delivered_by_resend);
}

// Moderation commands (ban, unban, time-out, lift, resolve) are never sent
// twice once they may have arrived: applying one twice is not harmless.
CliResult<std::string> TessaryPruvClient::submit_moderation(const nostr::Event& event, const std::string& url,
                                                            const std::string& body) const {
  const std::uint16_t kind = event.kind;
  auto unknown = [&](std::string_view detail) {
    return fail(CliError::delivery_unknown(fmt::format("moderation command (kind {}) outcome unknown: {}", kind, detail)));
  };
  for (int n = 0;; ++n) {
    // last marks the final allowed attempt. Every attempt signs a new request.
    const bool last = n >= RETRY_MAX_ATTEMPTS - 1;
    auto request = signed_request("POST", url, body);
    if (!request) return fail(request.error());
    auto response = http_.send(*request);
    if (!response) {
      const auto& t = response.error();
      // Among transport errors, only a connect failure means nothing was sent, so it alone is
      // retried.
      if (t.is_connect()) {
        if (last) return fail(CliError::network(t));
        wait(jitter_delay(n, hooks_.uniform));
        continue;
      }
      // A failure after connecting might have delivered the command, so the function stops with
      // delivery unknown instead of resending.
      if (is_lost_transfer(t)) return unknown(t.message);
      return fail(CliError::network(t));
    }
    const int status = response->status;
    if (status == 429) {
      std::string text = response->body_error ? std::string() : validate::lossy_utf8(response->body);
      std::string tested = extract_relay_message_field(text).value_or(text);
      // A 429 is retried only when its text starts with "rate-limited:"; that text is taken from
      // "error"/"message", else the raw body. Any other 429 is reported as delivery unknown.
      if (!tested.starts_with("rate-limited:")) return unknown("HTTP 429");
      if (last) return fail(CliError::relay(429, text));
      auto hint = parse_retry_hint_text(tested);
      wait(hint ? std::chrono::nanoseconds(std::chrono::seconds(std::min<std::uint64_t>(*hint, RETRY_HINT_CAP.count())))
                : jitter_delay(n, hooks_.uniform));
      continue;
    }
    // Gateway statuses and lost response bodies may hide an applied command, so neither is
    // retried.
    if (is_gateway_status(status)) return unknown(fmt::format("HTTP {}", status));
    if (response->body_error) return unknown(fmt::format("response body lost: {}", response->body_error->message));
    std::string text = validate::lossy_utf8(response->body);
    // false because every resend here followed a clear rejection, so a "duplicate:" answer is a
    // conflict.
    if (resp_was_success(status)) return judge_write_answer(std::move(text), status, event.id_hex(), false, nullptr);
    return fail(relay_error_from(status, text));
  }
}

// ---- queries -------------------------------------------------------------------

CliResult<std::string> TessaryPruvClient::query_multi(const std::vector<json>& filters) const {
  const std::string url = base_url_ + "/query";
  std::string body;
  try {
    // json(filters) builds a JSON array of the filters. Serialization can throw, which is returned
    // as an error.
    body = platform::dump(json(filters));
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("filter serialization failed: {}", e.what())));
  }
  // The body is serialized once and reused for every attempt; post_signed signs each attempt anew.
  return run_with_retry([&] { return post_signed(url, body); });
}

CliResult<std::string> TessaryPruvClient::get_authed(std::string_view path) const {
  const std::string url = base_url_ + std::string(path);
  return run_with_retry([&]() -> CliResult<std::string> {
    auto request = signed_request("GET", url, std::nullopt);
    if (!request) return fail(request.error());
    auto response = http_.send(*request);
    if (!response) return fail(CliError::network(std::move(response.error())));
    return take_response(std::move(*response));
  });
}

CliResult<void> advance_query_cursor(json& filter, const std::vector<json>& page) {
  if (page.empty()) return fail(CliError::other("query event missing created_at"));
  const json& last = page.back();
  // created_at must be a non-negative integer. The JSON library reports unsigned values as
  // integers too, so the second test only rejects negative signed values.
  const json* created_at = last.is_object() && last.contains("created_at") ? &last["created_at"] : nullptr;
  if (created_at == nullptr || !created_at->is_number_integer() ||
      (!created_at->is_number_unsigned() && created_at->get<std::int64_t>() < 0))
    return fail(CliError::other("query event missing created_at"));
  const json* id = last.contains("id") ? &last["id"] : nullptr;
  // The id must be 64 hex digits; std::isxdigit also accepts uppercase.
  bool id_ok = id != nullptr && id->is_string() && id->get_ref<const std::string&>().size() == 64;
  if (id_ok)
    for (char c : id->get_ref<const std::string&>())
      if (!std::isxdigit(static_cast<unsigned char>(c))) id_ok = false;
  if (!id_ok) return fail(CliError::other("query event missing valid id"));
  // The next request resumes from the last event received: up to its timestamp and before its id.
  filter["until"] = *created_at;
  filter["before_id"] = *id;
  return {};
}

CliResult<std::vector<json>> TessaryPruvClient::query_pages(json filter, std::optional<std::uint32_t> max) const {
  std::vector<json> events;
  // Each page's events are moved into one vector.
  auto walked = for_each_query_page(std::move(filter), max, [&](std::vector<json>& page) -> CliResult<void> {
    for (auto& e : page) events.push_back(std::move(e));
    return {};
  });
  if (!walked) return fail(walked.error());
  return events;
}

CliResult<void> TessaryPruvClient::for_each_query_page(
    json filter, std::optional<std::uint32_t> max,
    const std::function<CliResult<void>(std::vector<json>& page)>& on_page) const {
  // filter is a copy, and "limit", "until" and "before_id" are written into it for each page.
  if (!filter.is_object()) return fail(CliError::other("query filter must be a JSON object"));
  std::uint64_t received = 0;
  for (std::uint32_t pages = 0;; ++pages) {
    std::uint32_t page_size = QUERY_PAGE_SIZE;
    if (max) {
      // With max set, paging stops once that many events are in, and the last request is shrunk to
      // the remainder. Example: max 250 with 200 received asks for min(50, QUERY_PAGE_SIZE).
      if (received >= *max) break;
      page_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(*max - received, QUERY_PAGE_SIZE));
    }
    // Checked before sending, so at most max_query_pages_ requests are made. Reaching the bound is
    // an error, not a truncated result.
    if (pages == max_query_pages_)
      return fail(CliError::other(fmt::format(
          "query paging stopped after {} pages ({} events): the relay kept answering full pages",
          pages, received)));
    filter["limit"] = page_size;
    auto answer = query_multi({filter});
    if (!answer) return fail(answer.error());
    auto parsed = platform::parse(*answer, kAnswerLimits);
    if (!parsed) return fail(CliError::other(fmt::format("failed to parse query response: {}", parsed.error())));
    if (!parsed->is_array())
      return fail(CliError::other("failed to parse query response: expected a JSON array of events"));
    // Moved out of the parsed document, not copied.
    std::vector<json> page = std::move(parsed->get_ref<json::array_t&>());
    // A page shorter than requested is the last one; a full page means more may follow.
    const bool full = page.size() >= page_size;
    if (full) {
      const json previous_until = filter.contains("until") ? filter["until"] : json();
      const json previous_before = filter.contains("before_id") ? filter["before_id"] : json();
      // The old cursor was saved just above so the repeat check can compare it with the new one.
      if (auto advanced = advance_query_cursor(filter, page); !advanced) return fail(advanced.error());
      // A relay that ignores the cursor ends its page on the same event
      // again; without this check the walk would ask it forever.
      if (!previous_before.is_null() && filter["until"] == previous_until && filter["before_id"] == previous_before)
        return fail(CliError::other("query paging did not advance: the relay repeated the previous page"));
    }
    received += page.size();
    // Going over the bound fails the whole walk before on_page sees this page.
    if (received > max_query_events_)
      return fail(CliError::other(fmt::format(
          "query paging stopped after {} events: more than the bound of {}", received, max_query_events_)));
    // on_page may move events out of page; an error from it stops the walk.
    if (auto taken = on_page(page); !taken) return fail(taken.error());
    if (!full) break;
  }
  return {};
}

// ---- reading events ----------------------------------------------------------

namespace {

// Accepts unsigned values, and signed values of zero or more.
bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace

std::string normalize_events(const std::vector<json>& events) {
  json list = json::array();
  // Each event becomes an object with exactly content, created_at, id, kind, pubkey and tags.
  // Missing or mistyped fields become "", 0 or an empty array; a non-object event gets all
  // defaults.
  for (const auto& e : events) {
    auto get = [&](const char* key) -> const json* {
      if (!e.is_object()) return nullptr;
      auto it = e.find(key);
      return it == e.end() ? nullptr : &*it;
    };
    auto text = [&](const char* key) {
      const json* v = get(key);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) -> json {
      const json* v = get(key);
      return v && is_non_negative_integer(*v) ? *v : json(0);
    };
    const json* tags = get("tags");
    json n = json::object();
    n["content"] = text("content");
    n["created_at"] = number("created_at");
    n["id"] = text("id");
    n["kind"] = number("kind");
    n["pubkey"] = text("pubkey");
    // tags are copied as found, without checking that they form an array.
    n["tags"] = tags ? *tags : json::array();
    list.push_back(std::move(n));
  }
  try {
    return platform::dump(list);
  } catch (...) {
    // A serialization failure gives an empty string instead of an exception.
    return std::string();
  }
}

std::string extract_tag_value(const json& event, std::string_view name) {
  if (!event.is_object()) return {};
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return {};
  // Only the first tag named `name` counts. If its second element is missing or not a string the
  // result is empty, and no later tag is tried.
  for (const auto& tag : *tags) {
    if (!tag.is_array() || tag.empty() || !tag[0].is_string() || tag[0].get_ref<const std::string&>() != name)
      continue;
    if (tag.size() >= 2 && tag[1].is_string()) return tag[1].get<std::string>();
    return {};
  }
  return {};
}

std::string extract_d_tag(const json& event) { return extract_tag_value(event, "d"); }

json extract_p_tags(const json& event) {
  json members = json::array();
  if (!event.is_object()) return members;
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return members;
  for (const auto& tag : *tags) {
    // Each "p" tag yields one entry, with an empty pubkey when that element is missing or not a
    // string. The role is the fourth element when it is a non-empty string, otherwise "member".
    if (!tag.is_array() || tag.empty() || tag[0] != "p") continue;
    json entry = json::object();
    entry["pubkey"] = tag.size() >= 2 && tag[1].is_string() ? tag[1].get<std::string>() : std::string();
    entry["role"] = tag.size() >= 4 && tag[3].is_string() && !tag[3].get_ref<const std::string&>().empty()
                        ? tag[3].get<std::string>()
                        : std::string("member");
    members.push_back(std::move(entry));
  }
  return members;
}

}  // namespace tessary_pruv_cli
