#pragma once
// Readers of the group, channel and category records inside a single-group answer, under
// the delivery-service reading rules (object or array form; see wire_reader.hpp).
#include "venlox/api/json.hpp"
#include "venlox/core/server/directory.hpp"

namespace venlox::core {

// `failed` is set on the first failure.
GroupWire read_group_wire(const api::JsonValue& value, bool& failed);
ChannelWire read_channel_wire(const api::JsonValue& value, bool& failed);
ChannelCategoryWire read_channel_category_wire(const api::JsonValue& value, bool& failed);

}  // namespace venlox::core
