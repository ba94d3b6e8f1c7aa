#pragma once
#include <string>

namespace tessary_pruv_core::error {

// Why a signed event is not what it claims to be.
class VerificationError {
 public:
  enum class Kind {
    IdMismatch,        // computed and carried ids, lowercase hex
    InvalidSignature,  // nothing carried
  };

  static VerificationError id_mismatch(std::string computed, std::string got) {
    VerificationError e(Kind::IdMismatch);
    e.computed_ = std::move(computed);
    e.got_ = std::move(got);
    return e;
  }
  static VerificationError invalid_signature() { return VerificationError(Kind::InvalidSignature); }

  Kind kind() const { return kind_; }
  // IdMismatch only: the id recomputed from the event's fields and the one it carries.
  const std::string& computed() const { return computed_; }
  const std::string& got() const { return got_; }

  // "invalid event id: computed {}, got {}" or "invalid schnorr signature".
  std::string message() const;

  bool operator==(const VerificationError&) const = default;

 private:
  explicit VerificationError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string computed_;
  std::string got_;
};

}  // namespace tessary_pruv_core::error
