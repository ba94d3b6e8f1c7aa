// session/prompt: claims the session for one run, announces the run id,
// runs the tool loop, stores the session's state back, reports usage and
// answers.
#include <fmt/format.h>

#include "tessary_pruv_agent/app.hpp"
#include "tessary_pruv_agent/run.hpp"
#include "tessary_pruv_core/runtime_context.hpp"

namespace tessary_pruv_agent {
namespace {



}  // namespace

async::Task<void> run_prompt(std::shared_ptr<App> app, json id, json params, wire::Outbox out) {
  // A decode failure answers invalid params and returns before any session is touched.
  auto p = wire::decode<wire::SessionPromptParams>(params, "session/prompt");
  if (!p) {
    co_await wire::send(out, wire::err(std::move(id), wire::kInvalidParams, p.error()));
    co_return;
  }
  const std::string session_id = p->session_id;

  // Claim the session. Nothing waits between the lookup and the hand-over.
  auto it = app->sessions.find(session_id);
  // An empty refusal means the prompt is accepted.
  const std::string_view refusal = it == app->sessions.end() ? "unknown session"
                        : it->second.busy         ? "prompt already in flight"
                                                  : "";
  if (!refusal.empty()) {
    co_await wire::send(out, wire::err(std::move(id), wire::kInvalidParams, fmt::format("session/prompt: {}", refusal)));
    co_return;
  }
  Session& s = it->second;
  // busy is set before the first co_await, so a second prompt for this session arriving during the
  // run is refused.
  s.busy = true;
  // Each run gets a fresh cancel watch starting at false, and the run holds a subscription to it.
  s.cancel_tx = std::make_shared<async::WatchSender<bool>>(false);
  const std::string run_id = "run_" + session_token().value_or("x");
  s.active_run_id = run_id;
  // The sender stays on the session so steering input can reach the run, and the receiver moves
  // into the run.
  auto [steer_tx, steer_rx] = async::make_unbounded_channel<SteerItem>();
  s.steer_tx = std::move(steer_tx);
  const std::string model = s.model_override.value_or(app->config.model);

  // History and task text move into the run, so the session holds neither while the run is in
  // flight.
  agent::RunCtx run{
      .config = app->config,
      .model = model,
      .session_id = session_id,
      .system_prompt = tessary_pruv_core::runtime_context::append_current_runtime_context(*s.system_prompt, model),
      .llm = *app->llm,
      .registry = s.registry,
      .tx = out,
      .cancel_rx = s.cancel_tx->subscribe(),
      .steer_rx = std::move(steer_rx),
      .clock = *app->clock,
      .keepalive_interval = app->keepalive_interval,
      .skills = s.skills,
      .env = app->env,
      .directory = app->directory.get(),
      .servers = s.registry->server_control(),
      .history = std::move(s.history),
      .task_text = std::move(s.task_text),
      .handoffs = s.handoffs,
      .last_prompt_tokens = s.last_prompt_tokens,
      .last_prompt_history_bytes = s.last_prompt_history_bytes,
  };
  // Gives the moved-from members a known empty state.
  s.history.clear();
  s.task_text.reset();

  // The run id is announced before the run starts.
  co_await wire::send(out, wire::active_run(session_id, run_id));

  auto outcome = co_await run.run(std::move(p->prompt));

  // Store back; sessions are never removed, so the entry is still there.
  Session& back = app->sessions.at(session_id);
  // busy is cleared only after the run returns, and cancel_tx stays on the session.
  back.busy = false;
  back.active_run_id.reset();
  back.steer_tx.reset();
  back.history = std::move(run.history);
  back.task_text = std::move(run.task_text);
  back.handoffs = run.handoffs;
  back.last_prompt_tokens = run.last_prompt_tokens;
  back.last_prompt_history_bytes = run.last_prompt_history_bytes;

  // Usage is sent only when the run reported at least one token count; totals grow with saturating
  // addition.
  if (run.run_input_tokens || run.run_output_tokens) {
    if (run.run_input_tokens) {
      back.accumulated_input_tokens = types::saturating_add(back.accumulated_input_tokens, *run.run_input_tokens);
    }
    if (run.run_output_tokens) {
      back.accumulated_output_tokens = types::saturating_add(back.accumulated_output_tokens, *run.run_output_tokens);
    }
    co_await wire::send(out, wire::usage(session_id, back.accumulated_input_tokens,
                                         back.accumulated_output_tokens, model));
  }

  // Success answers with the stop reason text; failure answers with the error's own code and
  // display text.
  if (outcome) {
    auto answer = wire::ok(std::move(id), json{{"stopReason", agent::stop_reason_text(*outcome)}});
    co_await wire::send(out, std::move(answer));
  } else {
    co_await wire::send(out, wire::err(std::move(id), outcome.error().code(), outcome.error().display()));
  }
}

}  // namespace tessary_pruv_agent
