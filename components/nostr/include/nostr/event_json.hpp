#pragma once
// JSON bridges for the event model. Kept apart from event.hpp so that only
// the files that need nlohmann pay for it.
#include <nlohmann/json.hpp>

#include "nostr/event.hpp"

namespace nostr {

nlohmann::json tags_to_json(const std::vector<Tag>& tags);
Result<std::vector<Tag>> tags_from_json(const nlohmann::json& value);

nlohmann::ordered_json event_to_json(const Event& event);
Result<Event> event_from_json(const nlohmann::json& value);

}  // namespace nostr
