// The chat-completions client over HTTP. It uses the platform's blocking
// client, which opens libcurl on the first request: linking libcurl would
// cost every start of the agent several milliseconds before it can answer
// `initialize`.
#include <algorithm>
#include <memory>

#include <thread>

#include "platform/async/oneshot.hpp"
#include "platform/http.hpp"
#include "tessary_pruv_agent/llm.hpp"

namespace tessary_pruv_agent::llm {
namespace {

constexpr std::chrono::seconds kConnectTimeout{10};
// Longer limits than this (the setting takes any number of seconds) are
// held here, where milliseconds still fit the transfer's counter.
constexpr std::chrono::seconds kLongestTimeout{365LL * 24 * 3600};

class HttpLlm final : public Llm {
 public:
  explicit HttpLlm(const config::Config& config)
      : client_(std::make_shared<platform::http::Client>(platform::http::ClientConfig{
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min<std::chrono::seconds>(config.llm_timeout, kLongestTimeout)),
            .connect_timeout = kConnectTimeout,
            // The body is read with this cap as it arrives, so no more than
            // the cap is ever held for an answer.
            .max_body_bytes = kMaxResponseBytes,
            .user_agent = "tessary-pruv-agent"})) {}

  platform::async::Task<LlmResult> complete(const config::Config& config, std::string_view system,
                                            const types::History& history, const std::vector<types::ToolDef>& tools,
                                            std::string_view model) override {
    auto request = std::make_shared<platform::http::Request>();
    request->method = "POST";
    request->url = chat_url(config.base_url);
    request->headers = {{"Authorization", "Bearer " + config.api_key}, {"Content-Type", "application/json"}};
    request->body = platform::dump(request_body(config, system, history, tools, model));
    // Each exchange waits on a thread of its own, so concurrent sessions
    // never queue behind one another. A cancelled caller is released at
    // once; the exchange, already under way, ends by itself within the
    // request time-out and its answer is dropped.
    using Outcome = std::expected<platform::http::Response, platform::http::TransportError>;
    auto [tx, rx] = platform::async::make_oneshot<Outcome>();
    std::thread([client = client_, request, tx = std::move(tx)]() mutable { tx.send(client->send(*request)); })
        .detach();
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(types::AgentError::llm("request: the exchange was dropped"));
    Outcome& answer = *got;
    if (!answer) co_return std::unexpected(types::AgentError::llm("request: " + answer.error().chain_text()));
    if (const auto& body_error = answer->body_error) {
      const bool too_large = !body_error->causes.empty() && body_error->causes.front().starts_with("response body exceeds");
      if (too_large) co_return std::unexpected(types::AgentError::llm("response exceeded the maximum size"));
      co_return std::unexpected(types::AgentError::llm("read response: " + body_error->chain_text()));
    }
    co_return interpret_answer(answer->status, answer->body);
  }

 private:
  std::shared_ptr<platform::http::Client> client_;
};

}  // namespace

std::expected<std::shared_ptr<Llm>, AgentError> make_http_llm(const config::Config& config) {
  return std::make_shared<HttpLlm>(config);
}

}  // namespace tessary_pruv_agent::llm
