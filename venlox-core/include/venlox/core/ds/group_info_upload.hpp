#pragma once
// The body of POST /v1/group-info: a member's signed GroupInfo of one epoch, kept by the
// delivery service so a device without the group can rejoin by external commit. Declared
// once and shared with the testbed.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "venlox/api/wire_record.hpp"

namespace venlox::core {

inline constexpr std::string_view kGroupInfoPath = "/v1/group-info";

struct GroupInfoUpload {
  std::string conversation_id;
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  std::string group_info;  // standard base64 of the GroupInfo message
  std::string updated_by_device_id;
  friend bool operator==(const GroupInfoUpload&, const GroupInfoUpload&) = default;
};

const api::WireRecord<GroupInfoUpload>& wire_record(std::type_identity<GroupInfoUpload>);

}  // namespace venlox::core
