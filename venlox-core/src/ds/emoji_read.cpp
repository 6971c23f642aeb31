#include "venlox/core/ds/emoji_read.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kEmojiReadPath = "/v1/read/emoji";

using api::Absent;
using api::WireField;
using api::WireForms;
using api::field;

constexpr WireField<EmojiReadRequest> kEmojiReadRequestFields[] = {
    field<&EmojiReadRequest::want_usable>("want_usable", Absent::or_default),
    field<&EmojiReadRequest::content_hashes>("content_hashes", Absent::or_default)};
constexpr api::WireRecord<EmojiReadRequest> kEmojiReadRequest{"struct EmojiReadRequest", kEmojiReadRequestFields};

constexpr WireField<EmojiObject> kObjectFields[] = {field<&EmojiObject::content_hash>("content_hash"),
                                                    field<&EmojiObject::r2_key>("r2_key"),
                                                    field<&EmojiObject::content_type>("content_type")};
constexpr api::WireRecord<EmojiObject> kObject{"struct EmojiObject", kObjectFields, WireForms::object_or_array};

constexpr WireField<EmojiReadResponse> kEmojiReadResponseFields[] = {
    field<&EmojiReadResponse::usable>("usable", Absent::or_default),
    field<&EmojiReadResponse::objects>("objects", Absent::or_default)};
constexpr api::WireRecord<EmojiReadResponse> kEmojiReadResponse{"struct EmojiReadResponse", kEmojiReadResponseFields,
                                                       WireForms::object_or_array};
}  // namespace

const api::WireRecord<EmojiReadRequest>& wire_record(std::type_identity<EmojiReadRequest>) { return kEmojiReadRequest; }
const api::WireRecord<EmojiObject>& wire_record(std::type_identity<EmojiObject>) { return kObject; }
const api::WireRecord<EmojiReadResponse>& wire_record(std::type_identity<EmojiReadResponse>) { return kEmojiReadResponse; }

api::ordered_json to_json(const EmojiReadRequest& request) { return api::to_wire_json(request); }

EmojiReadResponse read_emoji_read_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<EmojiReadResponse>(value, failed);
}

asio::awaitable<CoreResult<EmojiReadResponse>> fetch_emoji_objects(std::shared_ptr<AppState> state,
                                                                   EmojiReadRequest request) {
  const std::string path(kEmojiReadPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Read, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<EmojiReadResponse>(kEmojiReadPath, *text, read_emoji_read_response);
}

}  // namespace venlox::core
