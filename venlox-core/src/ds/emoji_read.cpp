#include "venlox/core/ds/emoji_read.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kPath = "/v1/read/emoji";

EmojiObject read_emoji_object(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"content_hash", "r2_key", "content_type"}, failed);
  EmojiObject out;
  out.content_hash = r.text("content_hash");
  out.r2_key = r.text("r2_key");
  out.content_type = r.text("content_type");
  return out;
}
}  // namespace

api::ordered_json to_json(const EmojiReadRequest& request) {
  api::ordered_json out;
  out["want_usable"] = request.want_usable;
  out["content_hashes"] = request.content_hashes;
  return out;
}

EmojiReadResponse read_emoji_read_response(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"usable", "objects"}, failed);
  EmojiReadResponse out;
  out.usable = r.list<CustomEmojiWire>("usable", true, read_custom_emoji);
  out.objects = r.list<EmojiObject>("objects", true, read_emoji_object);
  return out;
}

asio::awaitable<CoreResult<EmojiReadResponse>> fetch_emoji_objects(std::shared_ptr<AppState> state,
                                                                   EmojiReadRequest request) {
  const std::string path(kPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Read, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<EmojiReadResponse>(kPath, *text, read_emoji_read_response);
}

}  // namespace venlox::core
