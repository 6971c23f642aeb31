#pragma once
// A group, its channels and channel categories as delivery-service answers carry them.
#include <optional>
#include <string>

#include "venlox/api/json.hpp"

namespace venlox::core {

struct GroupWire {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string owner_id;
  std::string created_at;
  friend bool operator==(const GroupWire&, const GroupWire&) = default;
};

struct ChannelWire {
  std::string id;
  std::string group_id;
  std::string name;
  std::optional<std::string> description;
  std::string channel_type;
  std::optional<std::string> category_id;
  friend bool operator==(const ChannelWire&, const ChannelWire&) = default;
};

struct ChannelCategoryWire {
  std::string id;
  std::string group_id;
  std::string name;
  friend bool operator==(const ChannelCategoryWire&, const ChannelCategoryWire&) = default;
};

// Strict readers (see wire_reader.hpp); `failed` is set on the first failure.
GroupWire read_group_wire(const api::JsonValue& value, bool& failed);
ChannelWire read_channel_wire(const api::JsonValue& value, bool& failed);
ChannelCategoryWire read_channel_category_wire(const api::JsonValue& value, bool& failed);

}  // namespace venlox::core
