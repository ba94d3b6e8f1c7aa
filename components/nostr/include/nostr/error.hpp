#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace nostr {

enum class ErrorCode {
  InvalidHex,
  InvalidLength,
  InvalidKey,
  InvalidSignature,
  InvalidBech32,
  InvalidBase64,
  InvalidJson,
  InvalidEvent,
  InvalidPayload,  // NIP-44 payload that does not decode or authenticate
  Crypto,          // a failure inside OpenSSL or libsecp256k1
};

// The event library's one error: a code to branch on and a human text.
struct Error {
  ErrorCode code;
  std::string message;
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

}  // namespace nostr
