#pragma once
// The names of the JSON layer for headers that only mention them (return types,
// references, pointers): nlohmann's forward declarations instead of the whole library,
// which a source that builds or reads values gets from venlox/api/json.hpp.
#include <nlohmann/json_fwd.hpp>

namespace venlox::api {

using ordered_json = nlohmann::ordered_json;

struct JsonError;
class JsonValue;
class JsonDoc;

}  // namespace venlox::api
