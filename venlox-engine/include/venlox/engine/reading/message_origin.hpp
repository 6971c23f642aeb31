#pragma once
// Where a forwarded or imported message came from outside the system, as the interface shows
// it: the stored origin decoded and validated, written with its keys in declared order.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace venlox::engine::reading {

// The origin of a record's stored origin text, none when it does not decode.
std::optional<nlohmann::ordered_json> decode_message_origin(std::string_view stored);

}  // namespace venlox::engine::reading
