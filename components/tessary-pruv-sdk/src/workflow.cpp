/*
 * Builds workflow definition, deletion, trigger and approval events. All of them share the local
 * event() helper, which sets the kind, tags and content on a fresh UnsignedEvent.
 */
#include "tessary_pruv_sdk/workflow.hpp"

#include <fmt/format.h>

#include "text_util.hpp"

namespace tessary_pruv_sdk::builders {
namespace {

void push(Tags& tags, std::vector<std::string> texts) { tags.push_back(*tag(std::move(texts))); }

nostr::UnsignedEvent event(std::uint16_t kind, Tags tags, std::string_view content) {
  nostr::UnsignedEvent ev;
  ev.kind = kind;
  ev.tags = std::move(tags);
  ev.content = std::string(content);
  return ev;
}

}  // namespace

BuildResult build_workflow_update(const Uuid& channel, const Uuid& workflow,
                                  std::string_view definition) {
  if (auto ok = check_content_size(definition, MAX_CONTENT_BYTES); !ok) {
    return sdk_fail(ok.error());
  }
  Tags tags;
  // The workflow UUID is the d identifier and the channel UUID is the h tag, both in to_string
  // form.
  push(tags, {"d", workflow.to_string()});
  push(tags, {"h", channel.to_string()});
  return event(KIND_WORKFLOW_DEFINITION, std::move(tags), definition);
}

BuildResult build_workflow_delete(std::string_view author_pubkey, const Uuid& workflow) {
  auto author = check_pubkey_hex(author_pubkey, "author_pubkey");
  if (!author) return sdk_fail(author.error());
  Tags tags;
  // The address tag reads kind:author:uuid, with the author as returned by check_pubkey_hex, which
  // lowercases it.
  push(tags, {"a", fmt::format("{}:{}:{}", KIND_WORKFLOW_DEFINITION, *author,
                               workflow.to_string())});
  return event(KIND_DELETION, std::move(tags), "");
}

nostr::UnsignedEvent build_workflow_trigger(const Uuid& workflow) {
  Tags tags;
  push(tags, {"d", workflow.to_string()});
  return event(KIND_WORKFLOW_TRIGGER, std::move(tags), "");
}

BuildResult build_workflow_approval(std::string_view token_hash, bool approved,
                                    std::string_view note) {
  // The length is checked first; the hex scan then keeps ok false once any non-hex byte is seen.
  bool ok = token_hash.size() == 64;
  for (const char c : token_hash) ok = ok && detail::is_hex_digit(c);
  if (!ok) {
    return sdk_fail(
        SdkError::invalid_input("token_hash must be a 64-character hex SHA-256 digest"));
  }
  Tags tags;
  // The hash is stored as given, without lowercasing.
  push(tags, {"d", std::string(token_hash)});
  // approved picks the approval kind, and false picks the denial kind; note becomes the content
  // without a size check.
  return event(approved ? KIND_WORKFLOW_APPROVAL : KIND_WORKFLOW_DENIAL, std::move(tags), note);
}

}  // namespace tessary_pruv_sdk::builders
