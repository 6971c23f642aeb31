#pragma once
// Custom emoji at the delivery service: the emoji the user may use, and where the stored
// objects of given content hashes lie.
#include <string>
#include <vector>

#include "venlox/core/ds/directory_group.hpp"

namespace venlox::core {

api::ordered_json to_json(const EmojiReadRequest& request);

EmojiReadResponse read_emoji_read_response(const api::JsonValue& value, bool& failed);

// POST /v1/read/emoji, class Read.
asio::awaitable<CoreResult<EmojiReadResponse>> fetch_emoji_objects(std::shared_ptr<AppState> state,
                                                                   EmojiReadRequest request);

}  // namespace venlox::core
