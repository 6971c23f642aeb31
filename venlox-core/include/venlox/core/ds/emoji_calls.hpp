#pragma once
// Custom emoji at the delivery service: whether the store already holds a converted
// picture, registering an emoji of a group, removing one, and collecting the objects no
// group uses any more.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kObjectExistsPath = "/v1/read/objects";
inline constexpr std::string_view kEmojiCreatePath = "/v1/emoji/create";
inline constexpr std::string_view kEmojiRemovePath = "/v1/emoji/remove";
inline constexpr std::string_view kEmojiGcPath = "/v1/emoji/gc";

// `kind` "emoji" or "attachment".
struct ObjectExistsRequest {
  std::string content_hash;
  std::string kind;
};
struct ObjectExistsResponse {
  bool exists = false;
};

struct EmojiCreateRequest {
  std::string group_id;
  std::string shortcode;
  std::string content_hash;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  bool animated = false;
  std::optional<std::string> created_by;
};

struct EmojiRemoveRequest {
  std::string group_id;
  std::string shortcode;
  std::optional<std::string> actor_id;
};

// `collected` is required and only carried; `r2_keys` are the objects to delete.
struct EmojiGcResponse {
  std::uint64_t collected = 0;
  std::vector<std::string> r2_keys;
};

const api::WireRecord<ObjectExistsRequest>& wire_record(std::type_identity<ObjectExistsRequest>);
const api::WireRecord<ObjectExistsResponse>& wire_record(std::type_identity<ObjectExistsResponse>);
const api::WireRecord<EmojiCreateRequest>& wire_record(std::type_identity<EmojiCreateRequest>);
const api::WireRecord<EmojiRemoveRequest>& wire_record(std::type_identity<EmojiRemoveRequest>);
const api::WireRecord<EmojiGcResponse>& wire_record(std::type_identity<EmojiGcResponse>);

// POST /v1/read/objects.
asio::awaitable<CoreResult<ObjectExistsResponse>> ds_object_exists(std::shared_ptr<AppState> state,
                                                                   ObjectExistsRequest request);
// POST /v1/emoji/create; the answer's body is not read.
asio::awaitable<CoreResult<void>> ds_create_emoji(std::shared_ptr<AppState> state, EmojiCreateRequest request);
// POST /v1/emoji/remove; the answer's body is not read.
asio::awaitable<CoreResult<void>> ds_remove_emoji(std::shared_ptr<AppState> state, EmojiRemoveRequest request);
// POST /v1/emoji/gc with "{}".
asio::awaitable<CoreResult<EmojiGcResponse>> ds_collect_emoji(std::shared_ptr<AppState> state);

}  // namespace venlox::core
