#pragma once
// The delivery service's records for a group's channels, channel categories, their order
// and each user's channel mutes: the change requests, the update answer and the mute list.
// The client writes them and the testbed reads them by the same declarations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

inline constexpr std::string_view kCreateChannelPath = "/v1/channels/create";
inline constexpr std::string_view kUpdateChannelPath = "/v1/channels/update";
inline constexpr std::string_view kDeleteChannelPath = "/v1/channels/delete";
inline constexpr std::string_view kMoveChannelPath = "/v1/channels/move";
inline constexpr std::string_view kCreateChannelCategoryPath = "/v1/channel-categories/create";
inline constexpr std::string_view kRenameChannelCategoryPath = "/v1/channel-categories/rename";
inline constexpr std::string_view kDeleteChannelCategoryPath = "/v1/channel-categories/delete";
inline constexpr std::string_view kMoveChannelCategoryPath = "/v1/channel-categories/move";
inline constexpr std::string_view kSetChannelMutedPath = "/v1/channel-mutes/set";
inline constexpr std::string_view kReadChannelMutesPath = "/v1/read/channel-mutes";

struct CreateChannelRequest {
  std::string id;
  std::string group_id;
  std::string name;
  std::optional<std::string> description;
  std::string channel_type;
  std::optional<std::string> creator_id;
  std::optional<std::string> category_id;
};

struct UpdateChannelRequest {
  std::string channel_id;
  std::optional<std::string> requester_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

struct DeleteChannelRequest {
  std::string channel_id;
  std::optional<std::string> requester_id;
};

// The answer of an update: tagged by `status`, whose only value is "ok".
struct UpdatedChannel {
  std::string status;
  std::string id;
  std::string group_id;
  std::string name;
  std::optional<std::string> description;
  std::string channel_type;
  friend bool operator==(const UpdatedChannel&, const UpdatedChannel&) = default;
};

struct MoveChannelRequest {
  std::string channel_id;
  std::string group_id;
  std::optional<std::string> category_id;  // none: the channel belongs to no category
  std::uint32_t position = 0;
  std::string requester_id;
};

struct CreateChannelCategoryRequest {
  std::string id;
  std::string group_id;
  std::string name;
  std::string requester_id;
};

struct RenameChannelCategoryRequest {
  std::string category_id;
  std::string group_id;
  std::string name;
  std::string requester_id;
};

struct DeleteChannelCategoryRequest {
  std::string category_id;
  std::string group_id;
  std::string requester_id;
};

struct MoveChannelCategoryRequest {
  std::string category_id;
  std::string group_id;
  std::uint32_t position = 0;
  std::string requester_id;
};

struct SetChannelMutedRequest {
  std::string user_id;
  std::string channel_id;
  bool muted = false;
};

struct ChannelMutesResponse {
  std::vector<std::string> channel_ids;
  friend bool operator==(const ChannelMutesResponse&, const ChannelMutesResponse&) = default;
};

const api::WireRecord<CreateChannelRequest>& wire_record(std::type_identity<CreateChannelRequest>);
const api::WireRecord<UpdateChannelRequest>& wire_record(std::type_identity<UpdateChannelRequest>);
const api::WireRecord<DeleteChannelRequest>& wire_record(std::type_identity<DeleteChannelRequest>);
const api::WireRecord<UpdatedChannel>& wire_record(std::type_identity<UpdatedChannel>);
const api::WireRecord<MoveChannelRequest>& wire_record(std::type_identity<MoveChannelRequest>);
const api::WireRecord<CreateChannelCategoryRequest>& wire_record(std::type_identity<CreateChannelCategoryRequest>);
const api::WireRecord<RenameChannelCategoryRequest>& wire_record(std::type_identity<RenameChannelCategoryRequest>);
const api::WireRecord<DeleteChannelCategoryRequest>& wire_record(std::type_identity<DeleteChannelCategoryRequest>);
const api::WireRecord<MoveChannelCategoryRequest>& wire_record(std::type_identity<MoveChannelCategoryRequest>);
const api::WireRecord<SetChannelMutedRequest>& wire_record(std::type_identity<SetChannelMutedRequest>);
const api::WireRecord<ChannelMutesResponse>& wire_record(std::type_identity<ChannelMutesResponse>);

// An update answer: the object (the tag anywhere, unknown keys skipped) or the array
// [tag, id, group_id, name, description, channel_type]. A missing tag, a tag other than
// "ok", a missing required key, a repeated key or a wrong type is the reader's error.
std::expected<UpdatedChannel, api::JsonError> read_updated_channel(std::string_view body);

// A change request sent once (write class); the answer body is not read.
asio::awaitable<CoreResult<void>> ds_post_change(std::shared_ptr<AppState> state, std::string_view path,
                                                 api::ordered_json body);

// POST /v1/channels/update; the decoded answer, or the decode error for the path.
asio::awaitable<CoreResult<UpdatedChannel>> ds_update_channel(std::shared_ptr<AppState> state,
                                                              UpdateChannelRequest request);

// POST /v1/read/channel-mutes (read class); the ids as the answer lists them.
asio::awaitable<CoreResult<ChannelMutesResponse>> ds_read_channel_mutes(std::shared_ptr<AppState> state,
                                                                        std::string user_id);

}  // namespace venlox::core
