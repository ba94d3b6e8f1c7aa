/*
 * Maps each CliError kind to a category string, display text, a retry flag and a process exit
 * code. Errors are printed as one flushed JSON line with those three fields. Relay errors with
 * status 401 or 403 count as auth errors in both category and exit code.
 */
#include "tessary_pruv_cli/error.hpp"

#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

namespace tessary_pruv_cli {

namespace {

bool is_auth_status(std::uint16_t status) { return status == 401 || status == 403; }

// A too_large error is never retried. Build, redirect and other failures are retried only when
// timed_out is set.
bool is_retryable_transport(const platform::http::TransportError& e) {
  using platform::http::TransportKind;
  if (e.too_large) return false;
  switch (e.kind) {
    case TransportKind::Connect:
    case TransportKind::Timeout:
    case TransportKind::Send:
    case TransportKind::BodyRead:
    case TransportKind::Decode:
      return true;
    case TransportKind::Build:
    case TransportKind::Redirect:
    case TransportKind::Other:
      return e.timed_out;
  }
  // Reached only for an enum value outside the listed cases.
  return false;
}

}  // namespace

CliError CliError::network(platform::http::TransportError error) {
  // Network errors carry status 0. Their display uses the transport's chain_text rather than this
  // message.
  CliError e{Kind::Network, 0, error.message};
  e.transport_ = std::move(error);
  return e;
}

std::string_view CliError::category() const {
  switch (kind_) {
    case Kind::User: return "user_error";
    case Kind::Relay: return is_auth_status(status_) ? "auth_error" : "relay_error";
    case Kind::Network: return "network_error";
    case Kind::Auth: return "auth_error";
    case Kind::Key: return "key_error";
    case Kind::Conflict: return "conflict";
    case Kind::NotFound: return "not_found";
    case Kind::DeliveryUnknown: return "delivery_unknown";
    case Kind::Other: return "error";
  }
  return "error";
}

std::string CliError::display() const {
  switch (kind_) {
    case Kind::User:
    case Kind::NotFound:
    case Kind::Other:
      return message_;
    case Kind::Relay:
      // Rejected events are shown without the status code.
      if (rejected_) return fmt::format("relay rejected event: {}", message_);
      return fmt::format("relay error {}: {}", status_, message_);
    case Kind::Network: return fmt::format("network error: {}", transport_.chain_text());
    case Kind::Auth: return fmt::format("auth error: {}", message_);
    case Kind::Key: return fmt::format("key error: {}", message_);
    case Kind::Conflict: return fmt::format("conflict: {}", message_);
    case Kind::DeliveryUnknown: return fmt::format("delivery unknown: {}", message_);
  }
  return message_;
}

bool CliError::is_retryable() const {
  switch (kind_) {
    case Kind::Relay:
      // Only status 429, 502, 503 and 504 are retried.
      return status_ == 429 || status_ == 502 || status_ == 503 || status_ == 504;
    case Kind::Network: return is_retryable_transport(transport_);
    default: return false;
  }
}

// User and not-found errors exit 1; relay, network and delivery-unknown exit 2; auth, key and
// relay 401/403 exit 3; other errors exit 4; conflicts exit 5.
int CliError::exit_code() const {
  switch (kind_) {
    case Kind::User:
    case Kind::NotFound:
      return 1;
    case Kind::Relay: return is_auth_status(status_) ? 3 : 2;
    case Kind::Network:
    case Kind::DeliveryUnknown:
      return 2;
    case Kind::Auth:
    case Kind::Key:
      return 3;
    case Kind::Conflict: return 5;
    case Kind::Other: return 4;
  }
  return 4;
}

std::string CliError::to_json() const {
  nlohmann::ordered_json object;
  object["error"] = std::string(category());
  object["message"] = display();
  object["retryable"] = is_retryable();
  // ordered_json keeps the error, message, retryable order, and the replace handler substitutes
  // invalid UTF-8 instead of throwing.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void print_error(const CliError& error, std::ostream& out) {
  // The flush lets the line appear before the process exits.
  out << error.to_json() << '\n';
  out.flush();
}

void print_error(const CliError& error) { print_error(error, std::cerr); }

int exit_code_for(const CliError& error) { return error.exit_code(); }

bool is_retryable(const CliError& error) { return error.is_retryable(); }

}  // namespace tessary_pruv_cli
