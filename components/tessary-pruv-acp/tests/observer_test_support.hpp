#pragma once
// Keys, owner control frames and a recording pool for the observer tests.
#include <optional>
#include <string>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/observer/control.hpp"
#include "tessary_pruv_core/observer.hpp"

namespace observer_test {

namespace logging = tessary_pruv_acp::logging;
namespace obs = tessary_pruv_acp::observer;

inline const nostr::Keys& agent() {
  static const nostr::Keys k = nostr::Keys::generate();
  return k;
}
inline const nostr::Keys& owner() {
  static const nostr::Keys k = nostr::Keys::generate();
  return k;
}
inline const nostr::Keys& stranger() {
  static const nostr::Keys k = nostr::Keys::generate();
  return k;
}

// A control frame as the owner's client makes it: the control object
// encrypted from `signer` to `recipient` (the agent unless given).
inline nostr::Event control_frame(const nostr::Keys& signer, const platform::json& control, std::int64_t created_at,
                                  std::optional<nostr::PublicKey> recipient = std::nullopt) {
  namespace core = tessary_pruv_core::observer;
  // Defaults to the agent's key; passing another key addresses the frame elsewhere.
  const nostr::PublicKey to = recipient.value_or(agent().public_key());
  auto content = core::encrypt_observer_payload(signer, to, control);
  // The encryption and frame-build results are dereferenced directly, so callers need both steps
  // to succeed.
  auto frame = core::build_agent_observer_frame(to.to_hex(), signer.public_key().to_hex(), core::FRAME_CONTROL,
                                                std::move(*content));
  return nostr::sign_event(*frame, signer, created_at);
}

struct FakePool final : obs::ControlTarget {
  bool turn_running = false;
  bool signal_ok = true;
  obs::SwitchOutcome idle = obs::SwitchOutcome::NoSession;
  int cancels = 0;
  int switches = 0;
  int idle_switches = 0;

  // A cancel counts only while a turn is running and signalling is allowed. A model switch needs
  // only signalling, and an idle switch always counts and returns the preset `idle` outcome.
  bool signal_cancel(const tessary_pruv_sdk::Uuid&) override {
    if (!turn_running || !signal_ok) return false;
    ++cancels;
    return true;
  }
  bool signal_switch_model(const tessary_pruv_sdk::Uuid&, const std::string&) override {
    if (!signal_ok) return false;
    ++switches;
    return true;
  }
  bool has_channel_turn(const tessary_pruv_sdk::Uuid&) const override { return turn_running; }
  obs::SwitchOutcome switch_idle_agent_model(const tessary_pruv_sdk::Uuid&, const std::string&) override {
    ++idle_switches;
    return idle;
  }
};

}  // namespace observer_test
