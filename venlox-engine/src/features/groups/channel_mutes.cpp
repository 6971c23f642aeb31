/*
 * Stores and reads which channels a user has muted, by one post and one read; nothing is kept
 * locally.
 */
#include "venlox/engine/groups/channel_mutes.hpp"

#include "venlox/core/ds/channel_calls.hpp"

namespace venlox::engine::groups {

namespace asio = boost::asio;

// Muting and unmuting share one request, told apart by the flag, so false is what lifts a mute.
asio::awaitable<core::CoreResult<void>> set_channel_muted(std::shared_ptr<core::AppState> state, std::string user_id,
                                                          std::string channel_id, bool muted) {
  const core::SetChannelMutedRequest request{
      .user_id = std::move(user_id), .channel_id = std::move(channel_id), .muted = muted};
  auto post_call = core::ds_post_change(std::move(state), core::kSetChannelMutedPath, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

// Returns channel ids only, without their groups; a failed read comes back as an error, not as an
// empty list.
asio::awaitable<core::CoreResult<std::vector<std::string>>> list_muted_channels(std::shared_ptr<core::AppState> state,
                                                                               std::string user_id) {
  auto read_call = core::ds_read_channel_mutes(std::move(state), std::move(user_id));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->channel_ids);
}

}  // namespace venlox::engine::groups
