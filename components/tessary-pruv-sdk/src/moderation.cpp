/*
 * Builds moderation and identity-archive events. Ban, timeout and their reversals validate the
 * target with check_pubkey_hex and carry the result in a "p" tag. resolve-report checks status and
 * action against fixed word lists. identity_archive_tags uses a throwaway kind-0 EventDraft to
 * collect validated tags. archive_request moves those tags into a draft of the real kind, so the
 * archive and unarchive builders share one validation path.
 */
#include "tessary_pruv_sdk/moderation.hpp"

#include <fmt/format.h>

#include <array>

#include "build_support.hpp"
#include "text_util.hpp"

namespace tessary_pruv_sdk::builders {

using detail::EventDraft;

namespace {

// Builds an event with just a "p" tag for the validated target and no content; used by unban and
// untimeout.
BuildResult target_only(std::uint16_t kind, std::string_view target_pubkey) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return sdk_fail(target.error());
  EventDraft draft(kind);
  TP_TRY(draft.add({"p", *target}));
  return std::move(draft).finish();
}

// Control characters: below 0x20 and 0x7F to 0x9F (C1 as UTF-8 is C2 80..C2 9F).
bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

BuildResult archive_request(std::uint16_t kind, std::string_view target_pubkey, std::string_view note,
                            const std::optional<std::string>& reason_code,
                            const std::optional<std::string>& replaced_by,
                            const std::optional<OwnerAttestationParts>& owner_attestation) {
  // The note is size-checked before the tags are validated, so an oversized note is reported
  // first.
  TP_TRY(check_content_size(note, MAX_CONTENT_BYTES));
  auto tags = identity_archive_tags(target_pubkey, reason_code, replaced_by, owner_attestation);
  if (!tags) return sdk_fail(tags.error());
  EventDraft draft(kind);
  // Replaces the draft's tag list wholesale with the validated tags.
  draft.tags() = std::move(*tags);
  draft.content(std::string(note));
  // Only the archive drafts call allow_self_tag; no other builder in this file does.
  draft.allow_self_tag();
  return std::move(draft).finish();
}

}  // namespace

// Expiration is optional here but required for a timeout.
BuildResult build_moderation_ban(std::string_view target_pubkey, std::optional<std::uint64_t> expiration,
                                 const std::optional<std::string>& reason) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return sdk_fail(target.error());
  EventDraft draft(KIND_MODERATION_BAN);
  TP_TRY(draft.add({"p", *target}));
  // Written as a decimal string.
  if (expiration) TP_TRY(draft.add({"expiration", std::to_string(*expiration)}));
  if (reason) TP_TRY(draft.add({"reason", *reason}));
  return std::move(draft).finish();
}

BuildResult build_moderation_unban(std::string_view target_pubkey) {
  return target_only(KIND_MODERATION_UNBAN, target_pubkey);
}

BuildResult build_moderation_timeout(std::string_view target_pubkey, std::uint64_t expiration,
                                     const std::optional<std::string>& reason) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return sdk_fail(target.error());
  EventDraft draft(KIND_MODERATION_TIMEOUT);
  TP_TRY(draft.add({"p", *target}));
  TP_TRY(draft.add({"expiration", std::to_string(expiration)}));
  if (reason) TP_TRY(draft.add({"reason", *reason}));
  return std::move(draft).finish();
}

BuildResult build_moderation_untimeout(std::string_view target_pubkey) {
  return target_only(KIND_MODERATION_UNTIMEOUT, target_pubkey);
}

BuildResult build_moderation_resolve_report(std::string_view report_event_id, std::string_view status,
                                            std::string_view action, const std::optional<std::string>& reason) {
  // The tag gets the value returned by check_hex_exact, not the raw argument.
  auto report = check_hex_exact(report_event_id, "report_event_id");
  if (!report) return sdk_fail(report.error());
  if (status != "resolved" && status != "dismissed") {
    return sdk_fail(SdkError::invalid_input(fmt::format("status must be resolved or dismissed (got: {})", status)));
  }
  // Status and action must match exactly, case included; any other value fails before a draft is
  // created.
  static constexpr std::array<std::string_view, 6> kActions = {"delete",  "kick",    "ban",
                                                               "timeout", "dismiss", "escalate"};
  bool known = false;
  for (auto a : kActions) known = known || a == action;
  if (!known) {
    return sdk_fail(SdkError::invalid_input(
        fmt::format("action must be delete, kick, ban, timeout, dismiss, or escalate (got: {})", action)));
  }
  EventDraft draft(KIND_MODERATION_RESOLVE_REPORT);
  TP_TRY(draft.add({"report", *report}));
  TP_TRY(draft.add({"status", std::string(status)}));
  TP_TRY(draft.add({"action", std::string(action)}));
  if (reason) TP_TRY(draft.add({"reason", *reason}));
  return std::move(draft).finish();
}

// Returns the tags for an archive request. The order is "-", "p", then optional "reason",
// "replaced-by" and "auth", each validated before it is added.
SdkResult<Tags> identity_archive_tags(std::string_view target_pubkey, const std::optional<std::string>& reason_code,
                                      const std::optional<std::string>& replaced_by,
                                      const std::optional<OwnerAttestationParts>& owner_attestation) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return sdk_fail(target.error());
  // This kind-0 draft only gathers tags; it is never finished, and only its tag list is returned.
  EventDraft draft(0);
  TP_TRY(draft.add({"-"}));
  TP_TRY(draft.add({"p", *target}));
  if (reason_code) {
    // The limit is in bytes (size()), not characters.
    if (reason_code->size() > MAX_ARCHIVE_REASON_CODE_BYTES) {
      return sdk_fail(SdkError::invalid_input(fmt::format("reason code exceeds maximum length of {} UTF-8 bytes (got {})",
                                                          MAX_ARCHIVE_REASON_CODE_BYTES, reason_code->size())));
    }
    if (has_control_char(*reason_code)) {
      return sdk_fail(SdkError::invalid_input("reason code must not contain control characters"));
    }
    TP_TRY(draft.add({"reason", *reason_code}));
  }
  if (replaced_by) {
    auto replacement = check_pubkey_hex(*replaced_by, "replaced_by");
    if (!replacement) return sdk_fail(replacement.error());
    // Compares the two validated values, so a request naming the target as its own replacement
    // fails.
    if (*replacement == *target) {
      return sdk_fail(SdkError::invalid_input("replaced-by must differ from the target"));
    }
    TP_TRY(draft.add({"replaced-by", *replacement}));
  }
  if (owner_attestation) {
    const auto& auth = *owner_attestation;
    // The label must be exactly "auth"; it is not copied into the tag, which always starts with
    // "auth".
    if (auth.label != "auth") {
      return sdk_fail(SdkError::invalid_input(fmt::format("auth tag label must be \"auth\" (got \"{}\")", auth.label)));
    }
    auto owner = check_pubkey_hex(auth.owner_pubkey, "auth tag owner pubkey");
    if (!owner) return sdk_fail(owner.error());
    // The signature must be exactly 128 characters, each one passing is_hex_digit.
    bool hex = auth.signature.size() == 128;
    for (char c : auth.signature) hex = hex && detail::is_hex_digit(c);
    if (!hex) return sdk_fail(SdkError::invalid_input("auth tag signature must be 128-character hex"));
    // Written as a four-element tag: "auth", owner pubkey, conditions, signature.
    TP_TRY(draft.add({"auth", auth.owner_pubkey, auth.conditions, auth.signature}));
  }
  return std::move(draft.tags());
}

BuildResult build_archive_identity_request(std::string_view target_pubkey, std::string_view note,
                                           const std::optional<std::string>& reason_code,
                                           const std::optional<std::string>& replaced_by,
                                           const std::optional<OwnerAttestationParts>& owner_attestation) {
  return archive_request(KIND_ARCHIVE_IDENTITY, target_pubkey, note, reason_code, replaced_by, owner_attestation);
}

BuildResult build_unarchive_identity_request(std::string_view target_pubkey, std::string_view note,
                                             const std::optional<std::string>& reason_code,
                                             const std::optional<OwnerAttestationParts>& owner_attestation) {
  // Unarchive passes no replaced_by, so its tags never include "replaced-by".
  return archive_request(KIND_UNARCHIVE_IDENTITY, target_pubkey, note, reason_code, std::nullopt,
                         owner_attestation);
}

}  // namespace tessary_pruv_sdk::builders
