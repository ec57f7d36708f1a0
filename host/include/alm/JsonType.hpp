#pragma once

// The JSON value type of the whole module and of the host interfaces it talks to.
//
// Objects are std::map based, so members are always written in sorted key order; replies
// and events sent to the front end rely on that for a stable member order. The type carries
// no state of its own: thread safety is that of any value type.

#include <nlohmann/json.hpp>

namespace alm {

using JsonType = nlohmann::basic_json<std::map>;

static_assert(std::is_same_v<JsonType, nlohmann::json>, "JsonType is nlohmann::json");

}  // namespace alm
