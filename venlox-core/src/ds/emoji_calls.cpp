#include "venlox/core/ds/emoji_calls.hpp"

namespace venlox::core {

namespace {
using api::Absent;
using api::field;
using api::WireField;

constexpr WireField<ObjectExistsRequest> kObjectExistsRequestFields[] = {
    field<&ObjectExistsRequest::content_hash>("content_hash"), field<&ObjectExistsRequest::kind>("kind")};
constexpr api::WireRecord<ObjectExistsRequest> kObjectExistsRequest{"struct ObjectExistsRequest",
                                                                    kObjectExistsRequestFields};
constexpr WireField<ObjectExistsResponse> kObjectExistsResponseFields[] = {
    field<&ObjectExistsResponse::exists>("exists")};
constexpr api::WireRecord<ObjectExistsResponse> kObjectExistsResponse{"struct ObjectExistsResponse",
                                                                      kObjectExistsResponseFields};
constexpr WireField<EmojiCreateRequest> kEmojiCreateFields[] = {
    field<&EmojiCreateRequest::group_id>("group_id"),         field<&EmojiCreateRequest::shortcode>("shortcode"),
    field<&EmojiCreateRequest::content_hash>("content_hash"), field<&EmojiCreateRequest::content_type>("content_type"),
    field<&EmojiCreateRequest::size_bytes>("size_bytes"),     field<&EmojiCreateRequest::animated>("animated"),
    field<&EmojiCreateRequest::created_by>("created_by")};
constexpr api::WireRecord<EmojiCreateRequest> kEmojiCreate{"struct EmojiCreateRequest", kEmojiCreateFields};
constexpr WireField<EmojiRemoveRequest> kEmojiRemoveFields[] = {field<&EmojiRemoveRequest::group_id>("group_id"),
                                                                field<&EmojiRemoveRequest::shortcode>("shortcode"),
                                                                field<&EmojiRemoveRequest::actor_id>("actor_id")};
constexpr api::WireRecord<EmojiRemoveRequest> kEmojiRemove{"struct EmojiRemoveRequest", kEmojiRemoveFields};
constexpr WireField<EmojiGcResponse> kEmojiGcFields[] = {
    field<&EmojiGcResponse::collected>("collected"), field<&EmojiGcResponse::r2_keys>("r2_keys", Absent::or_default)};
constexpr api::WireRecord<EmojiGcResponse> kEmojiGc{"struct EmojiGcResponse", kEmojiGcFields};
}  // namespace

const api::WireRecord<ObjectExistsRequest>& wire_record(std::type_identity<ObjectExistsRequest>) {
  return kObjectExistsRequest;
}
const api::WireRecord<ObjectExistsResponse>& wire_record(std::type_identity<ObjectExistsResponse>) {
  return kObjectExistsResponse;
}
const api::WireRecord<EmojiCreateRequest>& wire_record(std::type_identity<EmojiCreateRequest>) { return kEmojiCreate; }
const api::WireRecord<EmojiRemoveRequest>& wire_record(std::type_identity<EmojiRemoveRequest>) { return kEmojiRemove; }
const api::WireRecord<EmojiGcResponse>& wire_record(std::type_identity<EmojiGcResponse>) { return kEmojiGc; }

asio::awaitable<CoreResult<ObjectExistsResponse>> ds_object_exists(std::shared_ptr<AppState> state,
                                                                   ObjectExistsRequest request) {
  auto reading = ds_typed_read_text(state, std::string(kObjectExistsPath), RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(reading);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_record<ObjectExistsResponse>(kObjectExistsPath, *text);
}

asio::awaitable<CoreResult<void>> ds_create_emoji(std::shared_ptr<AppState> state, EmojiCreateRequest request) {
  auto posting = ds_post_only(state, std::string(kEmojiCreatePath), RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(posting);
}

asio::awaitable<CoreResult<void>> ds_remove_emoji(std::shared_ptr<AppState> state, EmojiRemoveRequest request) {
  auto posting = ds_post_only(state, std::string(kEmojiRemovePath), RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(posting);
}

asio::awaitable<CoreResult<EmojiGcResponse>> ds_collect_emoji(std::shared_ptr<AppState> state) {
  auto reading = ds_typed_read_text(state, std::string(kEmojiGcPath), RequestClass::Write, api::ordered_json::object());
  auto text = co_await std::move(reading);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_record<EmojiGcResponse>(kEmojiGcPath, *text);
}

}  // namespace venlox::core
