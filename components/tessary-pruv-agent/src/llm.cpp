/*
 * Turns the agent's conversation into a chat-completions request body and the JSON answer back
 * into an LlmResponse. request_body puts the system prompt first, then each history item through
 * message_json, and adds tool definitions only when there are some. interpret_answer checks size
 * and HTTP status, then parse_response reads the first choice's text, tool calls and finish
 * reason, plus the token counts. summarize reuses the transport's complete with a one-message
 * history, no tools and its own output-token limit. reason_phrase supplies standard HTTP reason
 * phrases for error messages.
 */
#include "tessary_pruv_agent/llm.hpp"

#include <fmt/format.h>
#include "overloaded.hpp"

namespace tessary_pruv_agent::llm {
namespace {

using namespace types;

json tool_call_json(const ToolCall& call) {
  // Arguments go out serialized as a JSON string inside the function object, not as a nested
  // object.
  return json{{"function", {{"arguments", platform::dump(call.arguments)}, {"name", call.name}}},
              {"id", call.id},
              {"type", "function"}};
}

json message_json(const HistoryItem& item) {
  return std::visit(
      Overloaded{[](const UserItem& u) { return json{{"content", u.text}, {"role", "user"}}; },
                 [](const AssistantItem& a) {
                   json m{{"content", a.text}, {"role", "assistant"}};
                   // tool_calls is omitted entirely when there are none, rather than sent as an
                   // empty array.
                   if (!a.tool_calls.empty()) {
                     json calls = json::array();
                     for (const auto& c : a.tool_calls) calls.push_back(tool_call_json(c));
                     m["tool_calls"] = std::move(calls);
                   }
                   return m;
                 },
                 [](const ToolItem& t) {
                   json parts = json::array();
                   for (const auto& part : t.result.content) {
                     // Each result part becomes a text part or an image_url part; an image is
                     // inlined as a data URL, so MIME type image/png with data "abc" gives
                     // "data:image/png;base64,abc".
                     parts.push_back(std::visit(
                         Overloaded{[](const TextPart& p) { return json{{"text", p.text}, {"type", "text"}}; },
                                    [](const ImagePart& p) {
                                      return json{{"image_url",
                                                   {{"url", fmt::format("data:{};base64,{}", p.mime_type,
                                                                        p.data)}}},
                                                  {"type", "image_url"}};
                                    }},
                         part));
                   }
                   return json{{"content", std::move(parts)},
                               {"role", "tool"},
                               {"tool_call_id", t.result.tool_call_id}};
                 }},
      item);
}

// Accepts unsigned or non-negative signed integers only; a negative, fractional, string or missing
// count gives nullopt, keeping an absent count distinct from zero.
std::optional<std::uint64_t> token_count(const json& usage, const char* name) {
  if (!usage.is_object()) return std::nullopt;
  auto it = usage.find(name);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

json request_body(const config::Config& config, std::string_view system, const History& history,
                  const std::vector<ToolDef>& tools, std::string_view model) {
  json messages = json::array();
  // The system message is always first, even when empty.
  messages.push_back(json{{"content", system}, {"role", "system"}});
  for (const auto& item : history) messages.push_back(message_json(item));
  json body{{"max_tokens", config.max_output_tokens}, {"messages", std::move(messages)}, {"model", model}};
  // reasoning_effort is sent only when a thinking effort is configured.
  if (config.thinking_effort) body["reasoning_effort"] = config::effort_word(*config.thinking_effort);
  // The tools key is left out when no tools are given, as summarize does.
  if (!tools.empty()) {
    json defs = json::array();
    for (const auto& t : tools) {
      defs.push_back(json{
          {"function", {{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}}},
          {"type", "function"}});
    }
    body["tools"] = std::move(defs);
  }
  return body;
}

platform::async::Task<std::expected<std::string, AgentError>> Llm::summarize(const config::Config& config,
                                                                            std::string system, std::string prompt,
                                                                            std::string model,
                                                                            std::uint32_t max_output_tokens) {
  // Works on a copy so the caller's config keeps its own output limit.
  config::Config limited = config;
  limited.max_output_tokens = max_output_tokens;
  History history;
  history.emplace_back(UserItem{std::move(prompt)});
  const std::vector<ToolDef> no_tools;
  auto answer = co_await complete(limited, system, history, no_tools, model);
  // Errors pass through unchanged; on success only the text is kept, and any tool calls, finish
  // reason and usage are dropped.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->content);
}

// Trailing slashes are stripped first, so a base of "h/v1//" gives "h/v1/chat/completions".
std::string chat_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

LlmResult parse_response(const json& answer) {
  const json* choices = answer.is_object() && answer.contains("choices") ? &answer["choices"] : nullptr;
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return std::unexpected(AgentError::llm("response did not contain a choice"));
  }
  // Only the first choice is read; further choices are ignored.
  const json& choice = (*choices)[0];
  if (!choice.is_object() || !choice.contains("message")) {
    return std::unexpected(AgentError::llm("response did not contain a message"));
  }
  const json& message = choice["message"];
  LlmResponse out;

  if (message.is_object()) {
    if (auto c = message.find("content"); c != message.end()) {
      // Content may be a string or an array of parts; from an array, the text members of object
      // parts are concatenated with no separator and other parts are skipped. Any other form
      // leaves content empty.
      if (c->is_string()) {
        out.content = c->get<std::string>();
      } else if (c->is_array()) {
        for (const auto& part : *c) {
          if (part.is_object()) {
            if (auto t = part.find("text"); t != part.end() && t->is_string()) {
              out.content += t->get_ref<const std::string&>();
            }
          }
        }
      }
    }
    if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      for (const auto& element : *calls) {
        const bool has_function = element.is_object() && element.contains("function");
        // A call without a function wrapper is read flat, with name and arguments directly on the
        // element; the id is always read from the element itself.
        const json& call = has_function ? element["function"] : element;
        auto text_member = [](const json& obj, const char* name) -> std::optional<std::string> {
          if (!obj.is_object()) return std::nullopt;
          auto it = obj.find(name);
          if (it == obj.end() || !it->is_string()) return std::nullopt;
          return it->get<std::string>();
        };
        ToolCall tc;
        tc.name = text_member(call, "name").value_or("");
        // Absent or unparsable arguments become an empty object, and a missing name or id becomes
        // an empty string; the call is kept either way.
        auto args = platform::parse(text_member(call, "arguments").value_or("{}"));
        tc.arguments = args ? std::move(*args) : json::object();
        tc.id = text_member(element, "id").value_or("");
        out.tool_calls.push_back(std::move(tc));
      }
    }
  }

  const auto finish = choice.find("finish_reason");
  const std::string reason = finish != choice.end() && finish->is_string() ? finish->get<std::string>() : "";
  if (reason == "stop" || reason == "end_turn") {
    out.finish = FinishReason::EndTurn;
  } else if (reason == "length") {
    out.finish = FinishReason::MaxTokens;
  } else if (reason == "tool_calls") {
    out.finish = FinishReason::ToolUse;
  } else if (reason == "content_filter") {
    out.finish = FinishReason::Refusal;
  } else {
    // A missing or unknown finish reason counts as ToolUse when calls were parsed, otherwise as
    // Other.
    out.finish = out.tool_calls.empty() ? FinishReason::Other : FinishReason::ToolUse;
  }

  // Token counts stay nullopt when usage is missing or a count is malformed.
  if (auto usage = answer.find("usage"); usage != answer.end()) {
    out.prompt_tokens = token_count(*usage, "prompt_tokens");
    out.completion_tokens = token_count(*usage, "completion_tokens");
  }
  return out;
}

LlmResult interpret_answer(int status, std::string_view body) {
  // The size check comes before the status check, so an oversized error body is reported as
  // oversized.
  if (body.size() > kMaxResponseBytes) {
    return std::unexpected(AgentError::llm("response exceeded the maximum size"));
  }
  if (status < 200 || status > 299) {
    // Error bodies are decoded lossily and clamped to kErrorBodyLimit before going into the
    // message.
    std::string text = clamp(types::lossy_utf8(body), kErrorBodyLimit);
    // Auth failures and missing models get their own error kinds; any other status reads like
    // "http 429 Too Many Requests: <body>".
    if (status == 401 || status == 403) return std::unexpected(AgentError::llm_auth(std::move(text)));
    if (status == 404) return std::unexpected(AgentError::model_not_found(std::move(text)));
    return std::unexpected(AgentError::llm(fmt::format("http {} {}: {}", status, reason_phrase(status), text)));
  }
  // The parser is given the same byte cap as the size check above.
  auto answer = platform::parse(body, {.max_bytes = kMaxResponseBytes});
  if (!answer) return std::unexpected(AgentError::llm("invalid response JSON: " + answer.error()));
  return parse_response(*answer);
}

// Codes not listed, such as 418, give a placeholder instead of an empty phrase.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace tessary_pruv_agent::llm
