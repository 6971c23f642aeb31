#include "venlox/engine/reading/message_origin.hpp"

namespace venlox::engine::reading {

std::optional<nlohmann::ordered_json> decode_message_origin(std::string_view) { return std::nullopt; }

}  // namespace venlox::engine::reading
