/*
 * Builds group, channel and category values from parsed JSON, reading fields by key through a
 * WireRecord. The functions return a struct whatever happens and pass the failed flag on without
 * testing it, so callers must check the flag before using the result.
 */
#include "venlox/core/ds/group_wire.hpp"

#include "venlox/core/ds/wire_reader.hpp"

namespace venlox::core {

GroupWire read_group_wire(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"id", "name", "description", "owner_id", "created_at"}, failed);
  GroupWire out;
  out.id = r.text("id");
  out.name = r.text("name");
  out.description = r.optional_text("description");
  out.owner_id = r.text("owner_id");
  out.created_at = r.text("created_at");
  return out;
}

// The key list and the reads below name the same six keys; change them together. Description and
// category_id are read as optional, the rest as plain text.
ChannelWire read_channel_wire(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"id", "group_id", "name", "description", "channel_type", "category_id"}, failed);
  ChannelWire out;
  out.id = r.text("id");
  out.group_id = r.text("group_id");
  out.name = r.text("name");
  out.description = r.optional_text("description");
  out.channel_type = r.text("channel_type");
  out.category_id = r.optional_text("category_id");
  return out;
}

ChannelCategoryWire read_channel_category_wire(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"id", "group_id", "name"}, failed);
  ChannelCategoryWire out;
  out.id = r.text("id");
  out.group_id = r.text("group_id");
  out.name = r.text("name");
  return out;
}

}  // namespace venlox::core
