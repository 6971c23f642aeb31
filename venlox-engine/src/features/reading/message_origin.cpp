#include "venlox/engine/reading/message_origin.hpp"

#include "venlox/app_manifest/origin.hpp"

namespace venlox::engine::reading {

std::optional<nlohmann::ordered_json> decode_message_origin(std::string_view stored) {
  auto origin = app_manifest::decode_message_origin(stored);
  if (!origin) return std::nullopt;
  // The interface reads the origin in its encoded form, keys in declared order.
  return nlohmann::ordered_json::parse(app_manifest::encode_message_origin(*origin));
}

}  // namespace venlox::engine::reading
