#pragma once
// Where a forwarded message came from outside the system, as the interface shows it. The
// origin record belongs to the app-manifest side, which this build does not have: nothing
// in it writes `forward_origin` yet, and a stored origin is not shown (the record's
// "origin" member stays absent).
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace venlox::engine::reading {

// The origin of a record's stored origin text, none when it is not one.
std::optional<nlohmann::ordered_json> decode_message_origin(std::string_view stored);

}  // namespace venlox::engine::reading
