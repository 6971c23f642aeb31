#pragma once
// One group's directory as the delivery service keeps it: existence and the requesting
// user's standing and role, the group record, channels, categories, members, invite
// links, join requests and, on request, custom emoji and pending invites.
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/server/directory.hpp"

namespace venlox::core {

api::ordered_json to_json(const DirectoryGroupRequest& request);

DirectoryGroupResponse read_directory_group_response(const api::JsonValue& value, bool& failed);

// POST /v1/directory/group, class Read.
asio::awaitable<CoreResult<DirectoryGroupResponse>> ds_read_directory_group(std::shared_ptr<AppState> state,
                                                                             DirectoryGroupRequest request);
// The full read (members, channels, ...), with custom emoji when asked.
asio::awaitable<CoreResult<DirectoryGroupResponse>> read_directory_group(std::shared_ptr<AppState> state,
                                                                          std::string group_id, std::string user_id,
                                                                          bool want_emoji);
// The role-only read of the role checks.
asio::awaitable<CoreResult<DirectoryGroupResponse>> fetch_directory_group(std::shared_ptr<AppState> state,
                                                                           std::string group_id, std::string user_id);

}  // namespace venlox::core
