#pragma once
// A group's channels and channel categories, and their order: each change is one request
// to the delivery service, announced to the group's room after a success. Nothing is kept
// on this device; the group listings read the result back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/channel_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::groups {

// The interface's records have the directory's shape, key for key:
// Channel {id, group_id, name, description, channel_type, category_id},
// ChannelCategory {id, group_id, name}.
using Channel = core::ChannelWire;
using ChannelCategory = core::ChannelCategoryWire;

// The type when none is given.
inline constexpr std::string_view kDefaultChannelType = "text";

// Makes the channel's id here and sends it as given (no trimming, no limits). No role
// check on this device: the service decides who may add channels. Also called by import
// and the Discord bridge.
boost::asio::awaitable<core::CoreResult<Channel>> create_channel(std::shared_ptr<core::AppState> state,
                                                                 std::string group_id, std::string name,
                                                                 std::optional<std::string> description,
                                                                 std::optional<std::string> channel_type,
                                                                 std::optional<std::string> creator_id,
                                                                 std::optional<std::string> category_id);

// Both first ask the directory by the channel's id: an unknown channel is channel_gone
// ("channel not found"), a requester whose role is not exactly "admin" group_admin_only
// ("only group admins can update channels" / "... delete channels"); nothing is sent then.
// The updated record carries no category (category_id is always none).
boost::asio::awaitable<core::CoreResult<Channel>> update_channel(std::shared_ptr<core::AppState> state,
                                                                 std::string channel_id, std::string requester_id,
                                                                 std::optional<std::string> name,
                                                                 std::optional<std::string> description);
boost::asio::awaitable<core::CoreResult<void>> delete_channel(std::shared_ptr<core::AppState> state,
                                                              std::string channel_id, std::string requester_id);

// Category names are trimmed of Unicode white space at both ends; ids and positions are
// sent as given. The service decides who may change the layout.
boost::asio::awaitable<core::CoreResult<ChannelCategory>> create_channel_category(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string name, std::string requester_id);
boost::asio::awaitable<core::CoreResult<void>> rename_channel_category(std::shared_ptr<core::AppState> state,
                                                                       std::string group_id, std::string category_id,
                                                                       std::string name, std::string requester_id);
boost::asio::awaitable<core::CoreResult<void>> delete_channel_category(std::shared_ptr<core::AppState> state,
                                                                       std::string group_id, std::string category_id,
                                                                       std::string requester_id);
// `position`: the zero-based place among the group's categories after the move.
boost::asio::awaitable<core::CoreResult<void>> move_channel_category(std::shared_ptr<core::AppState> state,
                                                                     std::string group_id, std::string category_id,
                                                                     std::uint32_t position, std::string requester_id);
// `position`: the zero-based place among the destination's channels (those of the
// category, or with none those without a category) after the move.
boost::asio::awaitable<core::CoreResult<void>> move_channel(std::shared_ptr<core::AppState> state,
                                                            std::string group_id, std::string channel_id,
                                                            std::optional<std::string> category_id,
                                                            std::uint32_t position, std::string requester_id);

}  // namespace venlox::engine::groups
