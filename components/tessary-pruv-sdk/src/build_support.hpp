#pragma once
// The builder skeleton: a tag list grown in order, every tag made with
// `tag`, then kind and content set.
#include <string>
#include <utility>
#include <vector>

#include "tessary_pruv_sdk/builders.hpp"

// Returns the SdkError of a failed SdkResult<void> from the enclosing builder.
#define TP_TRY(expr)                                      \
  do {                                                    \
    if (auto tp_try_result_ = (expr); !tp_try_result_) { \
      return ::tessary_pruv_sdk::sdk_fail(tp_try_result_.error()); \
    }                                                     \
  } while (0)

namespace tessary_pruv_sdk::detail {

class EventDraft {
 public:
  explicit EventDraft(std::uint16_t kind) { event_.kind = kind; }
  // Channel events start with ["h", channel].
  EventDraft(std::uint16_t kind, const Uuid& channel) : EventDraft(kind) {
    event_.tags.push_back(nostr::Tag{"h", channel.to_string()});
  }

  SdkResult<void> add(std::vector<std::string> texts) {
    auto t = builders::tag(std::move(texts));
    if (!t) return sdk_fail(t.error());
    event_.tags.push_back(std::move(*t));
    return {};
  }
  builders::Tags& tags() { return event_.tags; }
  void content(std::string text) { event_.content = std::move(text); }
  void allow_self_tag() { event_.allow_self_tag = true; }
  nostr::UnsignedEvent finish() && { return std::move(event_); }

 private:
  nostr::UnsignedEvent event_;
};

}  // namespace tessary_pruv_sdk::detail
