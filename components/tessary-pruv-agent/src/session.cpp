// Sessions: creation, the identifier generator and the control requests
// (steer, set_model, cancel).
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log.hpp"
#include "platform/environment.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_agent/app.hpp"

namespace tessary_pruv_agent {
namespace {

constexpr std::string_view kTarget = "tessary_pruv_agent";
// Cap on the combined system prompt: 512 * 1024 = 524288 bytes, checked after hints are appended.
constexpr std::size_t kMaxSystemPromptBytes = 512 * 1024;

// Sends a JSON-RPC error reply for the request id; handlers co_return it, so each rejection ends
// the handler.
async::Task<void> reject(wire::Outbox& out, json id, std::int32_t code, std::string message) {
  co_await wire::send(out, wire::err(std::move(id), code, std::move(message)));
}

}  // namespace

// Draws 8 bytes from getrandom and renders them as 16 lowercase hex digits, high nibble first, so
// byte 0x3a gives "3a".
std::expected<std::string, std::string> session_token() {
  unsigned char bytes[8];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from the offset; EINTR
  // retries, while any other error or a zero return yields an error string.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("rng: getrandom failed: {}", std::strerror(errno)));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

async::Task<void> session_new(std::shared_ptr<App> app, json id, json params, wire::Outbox out) {
  auto p = wire::decode<wire::SessionNewParams>(params, "session/new");
  if (!p) co_return co_await reject(out, id, wire::kInvalidParams, p.error());
  // Only a leading '/' is checked.
  if (!p->cwd.starts_with('/')) {
    co_return co_await reject(out, id, wire::kInvalidParams, "session/new: cwd must be an absolute path");
  }
  // A lambda, so the same check can run again after the awaited server startup below.
  const auto full = [&] { return app->sessions.size() >= app->config.max_sessions; };
  if (full()) co_return co_await reject(out, id, wire::kInvalidParams, "session/new: max sessions reached");

  // A client system prompt replaces the configured one only when it holds a non-blank character; a
  // blank or absent one falls back to the config.
  std::string prompt = p->system_prompt && !platform::is_blank_unicode(*p->system_prompt)
                           ? std::move(*p->system_prompt)
                           : app->config.system_prompt;
  hints::HintsSection hints;
  if (app->config.hints) {
    auto home = app->env->get("HOME");
    std::optional<std::filesystem::path> home_dir;
    // HOME is used only when set, non-empty and valid UTF-8; otherwise hints are built with no
    // home directory.
    if (home && !home->empty() && platform::is_valid_utf8(*home)) home_dir = *home;
    hints = hints::build_hints_section(p->cwd, home_dir);
  }
  if (!hints.text.empty()) prompt += "\n\n" + hints.text;
  // The limit covers prompt plus hints, so a short prompt can still be refused when the hints are
  // large; the message shows the limit in KB.
  if (prompt.size() > kMaxSystemPromptBytes) {
    co_return co_await reject(out, id, wire::kInvalidParams,
                              fmt::format("session/new: combined system prompt exceeds {}KB limit ({} bytes)",
                                          kMaxSystemPromptBytes / 1024, prompt.size()));
  }

  // MCP servers start before the token is drawn and the session inserted; a startup failure is
  // answered with the error's own code.
  auto registry = co_await mcp::spawn_all(p->mcp_servers, p->cwd, app->config, *app->clock,
                                         *app->env);
  if (!registry) co_return co_await reject(out, id, registry.error().code(), registry.error().display());

  auto token = session_token();
  if (!token) co_return co_await reject(out, id, wire::kServerError, token.error());

  // The table may have filled up while the servers started.
  if (full()) co_return co_await reject(out, id, wire::kInvalidParams, "session/new: max sessions reached");
  Session s;
  s.id = "ses_" + *token;
  s.registry = std::move(*registry);
  // The cancel watch starts false; cancel_session and cancel_all_sessions set it to true.
  s.cancel_tx = std::make_shared<async::WatchSender<bool>>(false);
  s.system_prompt = std::make_shared<const std::string>(std::move(prompt));
  s.skills = std::move(hints.skills);
  const std::string session_id = s.id;
  app->sessions.emplace(session_id, std::move(s));

  const std::string& model = app->config.model;
  // The answer lists only the configured model as available and current, even though set_model may
  // later override it per session.
  json result{{"models",
               {{"availableModels", json::array({json{{"modelId", model}, {"name", model}}})},
                {"currentModelId", model}}},
              {"sessionId", session_id}};
  co_await wire::send(out, wire::ok(std::move(id), std::move(result)));
}

async::Task<void> steer_session(App& app, wire::Outbox& out, json id, const json& params) {
  auto p = wire::decode<wire::SessionSteerParams>(params, "session/steer");
  if (!p) co_return co_await reject(out, id, wire::kInvalidParams, p.error());
  if (p->prompt.empty()) {
    co_return co_await reject(out, id, wire::kInvalidParams, "steer: prompt must not be empty");
  }
  if (p->expected_run_id.empty()) {
    co_return co_await reject(out, id, wire::kInvalidParams, "steer: expectedRunId must not be empty");
  }
  // If the random source fails, the message id falls back to the suffix "x" instead of failing the
  // steer.
  auto token = session_token();
  const std::string message_id = "steer_" + token.value_or("x");

  auto it = app.sessions.find(p->session_id);
  if (it == app.sessions.end()) {
    co_return co_await reject(out, id, wire::kInvalidParams, "steer: unknown session");
  }
  Session& s = it->second;
  // A steer needs a run in progress whose id matches expectedRunId, so a steer aimed at an earlier
  // run is not queued into a later one.
  if (!s.active_run_id) co_return co_await reject(out, id, wire::kInvalidParams, "steer: no active run to steer");
  if (*s.active_run_id != p->expected_run_id) {
    co_return co_await reject(out, id, wire::kInvalidParams,
                              fmt::format("steer: expected active run id `{}` but found `{}`",
                                          p->expected_run_id, *s.active_run_id));
  }
  // try_send does not wait; a channel that is absent or refuses the message is reported as no
  // active run.
  if (!s.steer_tx || !s.steer_tx->try_send(std::move(p->prompt))) {
    co_return co_await reject(out, id, wire::kInvalidParams, "steer: no active run to steer");
  }
  const std::string run_id = *s.active_run_id;

  // The reply is sent before the queued_steer notification, so the client has messageId and runId
  // before the notice arrives.
  auto answer = wire::ok(std::move(id), json{{"messageId", message_id}, {"runId", run_id}});
  co_await wire::send(out, std::move(answer));
  co_await wire::send(out, wire::queued_steer(p->session_id, message_id, run_id));
}

async::Task<void> set_model_session(App& app, wire::Outbox& out, json id, const json& params) {
  auto p = wire::decode<wire::SessionSetModelParams>(params, "session/set_model");
  if (!p) co_return co_await reject(out, id, wire::kInvalidParams, p.error());
  if (platform::is_blank_unicode(p->model_id)) {
    co_return co_await reject(out, id, wire::kInvalidParams, "session/set_model: modelId must not be empty");
  }
  auto it = app.sessions.find(p->session_id);
  if (it == app.sessions.end()) {
    co_return co_await reject(out, id, wire::kInvalidParams, "session/set_model: unknown session");
  }
  // The override is only stored; the id is not checked against the advertised models.
  it->second.model_override = p->model_id;
  log::info(kTarget, "session/set_model: model overridden",
            {{"session_id", p->session_id}, {"model_id", p->model_id}});
  auto answer = wire::ok(std::move(id), json{{"modelId", p->model_id}, {"sessionId", p->session_id}});
  co_await wire::send(out, std::move(answer));
}

void cancel_session(App& app, const json& params) {
  auto p = wire::SessionCancelParams::read(params);
  // A notification with no reply: malformed params or an unknown session are ignored.
  if (!p) return;
  if (auto it = app.sessions.find(p->session_id); it != app.sessions.end()) it->second.cancel_tx->send(true);
}

void cancel_all_sessions(App& app) {
  // Signals every session's cancel watch; runs see it through their cancel receivers.
  for (auto& [id, s] : app.sessions) s.cancel_tx->send(true);
}

}  // namespace tessary_pruv_agent
