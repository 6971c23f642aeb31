#pragma once
// Custom emoji of groups: the delivery service keeps the records, the object store one
// converted picture per content hash shared by every group that uses it, and the media
// cache the copies this device has checked against their hash.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::emoji {

namespace asio = boost::asio;

// The record the interface receives is the service's own, its size never negative.
using CustomEmoji = core::CustomEmojiWire;

// One to one in the service's order; a negative size becomes 0.
std::vector<CustomEmoji> collect_custom_emoji(const std::vector<core::CustomEmojiWire>& wire);

// 2 to 32 bytes of a-z, 0-9 and "_", nothing lowered or trimmed first.
bool valid_shortcode(std::string_view shortcode);

// Reads and converts the picture, stores it unless the store already holds that hash, and
// registers the emoji; the answer carries empty group_name and created_by.
asio::awaitable<core::CoreResult<CustomEmoji>> create_group_emoji(std::shared_ptr<core::AppState> state,
                                                                  std::string group_id, std::string shortcode,
                                                                  std::filesystem::path path);

// "you are not a member of this group" (not_group_member) when the directory says so.
asio::awaitable<core::CoreResult<std::vector<CustomEmoji>>> list_group_emoji(std::shared_ptr<core::AppState> state,
                                                                             std::string group_id,
                                                                             std::string requester_id);

// Every emoji of the signing account's groups.
asio::awaitable<core::CoreResult<std::vector<CustomEmoji>>> read_usable_emoji(std::shared_ptr<core::AppState> state);

// The loopback address of the emoji's picture, fetched, checked against the hash and cached
// first when the media cache has no entry for it.
asio::awaitable<core::CoreResult<std::string>> get_emoji_url(std::shared_ptr<core::AppState> state,
                                                             std::string content_hash);

using ObjectDeleter = std::function<asio::awaitable<core::CoreResult<void>>(std::string key)>;
inline constexpr std::size_t kCollectedDeletesInFlight = 8;

// Deletes every key, at most 8 at a time, and returns once all were tried; each failure is
// logged and the run goes on. `deleter` defaults to the object store's presigned delete.
asio::awaitable<void> collect_emoji_objects(std::shared_ptr<core::AppState> state, std::vector<std::string> keys,
                                            ObjectDeleter deleter = {});

// Removes the emoji at the service, asks it to collect the objects no group uses any more,
// and deletes those.
asio::awaitable<core::CoreResult<void>> remove_group_emoji(std::shared_ptr<core::AppState> state, std::string group_id,
                                                           std::string shortcode);

}  // namespace venlox::engine::emoji
