#pragma once
// The command-line library's one error. The variant fixes what a caller of
// the program sees: the category word of the JSON report, the retry mark and
// the exit code. Scripts branch on all three, so they never change.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tessary_pruv_cli {

class CliError {
 public:
  // Variant order is part of the type.
  enum class Kind {
    User,
    Relay,
    Network,
    Auth,
    Key,
    Conflict,
    NotFound,
    DeliveryUnknown,
    Other,
  };

  static CliError user(std::string message) { return {Kind::User, 0, std::move(message)}; }
  static CliError relay(std::uint16_t status, std::string message) {
    return {Kind::Relay, status, std::move(message)};
  }
  // A 2xx answer that says "accepted": false: a relay error in category,
  // retry mark and exit code, worded as the refusal it is.
  static CliError rejected(std::uint16_t status, std::string message) {
    CliError e{Kind::Relay, status, std::move(message)};
    e.rejected_ = true;
    return e;
  }
  static CliError network(platform::http::TransportError error);
  static CliError auth(std::string message) { return {Kind::Auth, 0, std::move(message)}; }
  static CliError key(std::string message) { return {Kind::Key, 0, std::move(message)}; }
  static CliError conflict(std::string message) { return {Kind::Conflict, 0, std::move(message)}; }
  static CliError not_found(std::string message) { return {Kind::NotFound, 0, std::move(message)}; }
  static CliError delivery_unknown(std::string message) {
    return {Kind::DeliveryUnknown, 0, std::move(message)};
  }
  static CliError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }

  Kind kind() const { return kind_; }
  // HTTP status of a Relay error; 0 for every other variant.
  std::uint16_t status() const { return status_; }
  // The payload text as the producer wrote it (no category prefix). For
  // Network it is the transport error's own one-line description.
  const std::string& message() const { return message_; }
  // The transport error of a Network error; nullptr otherwise.
  const platform::http::TransportError* transport() const {
    return kind_ == Kind::Network ? &transport_ : nullptr;
  }

  // The category word of the JSON report ("user_error", "relay_error", ...).
  std::string_view category() const;
  // The text form: "relay error 503: ...", "relay rejected event: ...",
  // "network error: ...", the bare message for User, NotFound and Other.
  std::string display() const;
  bool is_retryable() const;
  int exit_code() const;

  // {"error":...,"message":...,"retryable":...} compact, non-ASCII as is.
  std::string to_json() const;

 private:
  CliError(Kind kind, std::uint16_t status, std::string message)
      : kind_(kind), status_(status), message_(std::move(message)) {}

  Kind kind_;
  std::uint16_t status_ = 0;
  std::string message_;
  bool rejected_ = false;
  platform::http::TransportError transport_;
};

template <class T>
using CliResult = std::expected<T, CliError>;

inline std::unexpected<CliError> fail(CliError error) { return std::unexpected(std::move(error)); }

// Writes the JSON error object and a line feed to standard error.
void print_error(const CliError& error);
// The same, to any stream (tests, in-process callers).
void print_error(const CliError& error, std::ostream& out);
int exit_code_for(const CliError& error);
bool is_retryable(const CliError& error);

}  // namespace tessary_pruv_cli
