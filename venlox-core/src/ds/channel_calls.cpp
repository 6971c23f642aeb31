/*
 * Fixes the JSON form of the requests on channels, channel categories and mutes, and carries out
 * the calls. Changes whose answer holds nothing of interest go through ds_post_change with a
 * finished JSON body. The channel update and the read of mutes instead await the answer's text and
 * pass it to decode_answer with a small value reader, which reports a bad answer through a flag.
 * An error from sending is returned before any decoding. An updated channel counts only with the
 * status `ok`, whichever reader handles it.
 */
#include "venlox/core/ds/channel_calls.hpp"

#include <fmt/format.h>

namespace venlox::core {

namespace {
using api::field;
using api::WireField;
using api::WireForms;

constexpr WireField<CreateChannelRequest> kCreateChannelRequestFields[] = {
    field<&CreateChannelRequest::id>("id"),
    field<&CreateChannelRequest::group_id>("group_id"),
    field<&CreateChannelRequest::name>("name"),
    field<&CreateChannelRequest::description>("description"),
    field<&CreateChannelRequest::channel_type>("channel_type"),
    field<&CreateChannelRequest::creator_id>("creator_id"),
    field<&CreateChannelRequest::category_id>("category_id")};
constexpr api::WireRecord<CreateChannelRequest> kCreateChannelRequest{"struct CreateChannelRequest", kCreateChannelRequestFields};

constexpr WireField<UpdateChannelRequest> kUpdateChannelRequestFields[] = {
    field<&UpdateChannelRequest::channel_id>("channel_id"),
    field<&UpdateChannelRequest::requester_id>("requester_id"),
    field<&UpdateChannelRequest::name>("name"),
    field<&UpdateChannelRequest::description>("description")};
constexpr api::WireRecord<UpdateChannelRequest> kUpdateChannelRequest{"struct UpdateChannelRequest", kUpdateChannelRequestFields};

// The key is requester_id here, but creator_id in CreateChannelRequest and user_id in
// SetChannelMutedRequest. The names are part of the wire form and cannot be swapped or unified on
// this side alone.
constexpr WireField<DeleteChannelRequest> kDeleteChannelRequestFields[] = {
    field<&DeleteChannelRequest::channel_id>("channel_id"),
    field<&DeleteChannelRequest::requester_id>("requester_id")};
constexpr api::WireRecord<DeleteChannelRequest> kDeleteChannelRequest{"struct DeleteChannelRequest", kDeleteChannelRequestFields};

// The tag is read as an ordinary key, so it may stand anywhere in the object, and as the
// first value of the array form.
constexpr WireField<UpdatedChannel> kUpdatedChannelFields[] = {
    field<&UpdatedChannel::status>("status"),
    field<&UpdatedChannel::id>("id"),
    field<&UpdatedChannel::group_id>("group_id"),
    field<&UpdatedChannel::name>("name"),
    field<&UpdatedChannel::description>("description"),
    field<&UpdatedChannel::channel_type>("channel_type")};
// Status is plain text in this table, so an answer with another status still reads without error.
// Both readers of this record therefore compare it with `ok` afterwards, and a new reader has to
// do the same.
constexpr api::WireRecord<UpdatedChannel> kUpdatedChannel{"internally tagged enum UpdatedChannel", kUpdatedChannelFields,
                                                   WireForms::object_or_array};

constexpr WireField<MoveChannelRequest> kMoveFields[] = {
    field<&MoveChannelRequest::channel_id>("channel_id"),
    field<&MoveChannelRequest::group_id>("group_id"),
    field<&MoveChannelRequest::category_id>("category_id"),
    field<&MoveChannelRequest::position>("position"),
    field<&MoveChannelRequest::requester_id>("requester_id")};
// Here category_id accompanies the channel that is moved, whereas in MoveChannelCategoryRequest it
// names the category that is itself moved.
constexpr api::WireRecord<MoveChannelRequest> kMove{"struct MoveChannelRequest", kMoveFields};

constexpr WireField<CreateChannelCategoryRequest> kCreateCategoryFields[] = {
    field<&CreateChannelCategoryRequest::id>("id"),
    field<&CreateChannelCategoryRequest::group_id>("group_id"),
    field<&CreateChannelCategoryRequest::name>("name"),
    field<&CreateChannelCategoryRequest::requester_id>("requester_id")};
constexpr api::WireRecord<CreateChannelCategoryRequest> kCreateCategory{"struct CreateChannelCategoryRequest",
                                                                        kCreateCategoryFields};

constexpr WireField<RenameChannelCategoryRequest> kRenameCategoryFields[] = {
    field<&RenameChannelCategoryRequest::category_id>("category_id"),
    field<&RenameChannelCategoryRequest::group_id>("group_id"),
    field<&RenameChannelCategoryRequest::name>("name"),
    field<&RenameChannelCategoryRequest::requester_id>("requester_id")};
constexpr api::WireRecord<RenameChannelCategoryRequest> kRenameCategory{"struct RenameChannelCategoryRequest",
                                                                        kRenameCategoryFields};

constexpr WireField<DeleteChannelCategoryRequest> kDeleteCategoryFields[] = {
    field<&DeleteChannelCategoryRequest::category_id>("category_id"),
    field<&DeleteChannelCategoryRequest::group_id>("group_id"),
    field<&DeleteChannelCategoryRequest::requester_id>("requester_id")};
constexpr api::WireRecord<DeleteChannelCategoryRequest> kDeleteCategory{"struct DeleteChannelCategoryRequest",
                                                                        kDeleteCategoryFields};

constexpr WireField<MoveChannelCategoryRequest> kMoveCategoryFields[] = {
    field<&MoveChannelCategoryRequest::category_id>("category_id"),
    field<&MoveChannelCategoryRequest::group_id>("group_id"),
    field<&MoveChannelCategoryRequest::position>("position"),
    field<&MoveChannelCategoryRequest::requester_id>("requester_id")};
constexpr api::WireRecord<MoveChannelCategoryRequest> kMoveCategory{"struct MoveChannelCategoryRequest",
                                                                    kMoveCategoryFields};

constexpr WireField<SetChannelMutedRequest> kSetMutedFields[] = {
    field<&SetChannelMutedRequest::user_id>("user_id"),
    field<&SetChannelMutedRequest::channel_id>("channel_id"),
    field<&SetChannelMutedRequest::muted>("muted")};
constexpr api::WireRecord<SetChannelMutedRequest> kSetMuted{"struct SetChannelMutedRequest", kSetMutedFields};

constexpr WireField<ChannelMutesResponse> kMutesFields[] = {field<&ChannelMutesResponse::channel_ids>("channel_ids")};
// Like UpdatedChannel, this is an answer and may come as an array; the request tables of this file
// do not ask for that.
constexpr api::WireRecord<ChannelMutesResponse> kMutes{"struct ChannelMutesResponse", kMutesFields,
                                                       WireForms::object_or_array};

// The value reader that ds_update_channel hands to decode_answer. It has no error text to give: on
// failure it sets the flag and returns an empty record, which must not be used.
UpdatedChannel read_updated_channel_value(const api::JsonValue& value, bool& failed) {
  auto read = api::read_wire<UpdatedChannel>(value);
  // The order matters, since status may be read only when the record itself was. The flag is set
  // to true but never back to false, so the caller has to start it at false.
  if (!read || read->status != "ok") {
    failed = true;
    return {};
  }
  return std::move(*read);
}

// Gives read_answer_record the plain function form that decode_answer is called with. Unlike the
// reader above it has no status to check.
ChannelMutesResponse read_mutes_value(const api::JsonValue& value, bool& failed) {
  return read_answer_record<ChannelMutesResponse>(value, failed);
}

}  // namespace

// These overloads lead from a request or answer type to its table; a new record needs its table
// above and an overload here.
const api::WireRecord<CreateChannelRequest>& wire_record(std::type_identity<CreateChannelRequest>) { return kCreateChannelRequest; }
const api::WireRecord<UpdateChannelRequest>& wire_record(std::type_identity<UpdateChannelRequest>) { return kUpdateChannelRequest; }
const api::WireRecord<DeleteChannelRequest>& wire_record(std::type_identity<DeleteChannelRequest>) { return kDeleteChannelRequest; }
const api::WireRecord<UpdatedChannel>& wire_record(std::type_identity<UpdatedChannel>) { return kUpdatedChannel; }
const api::WireRecord<MoveChannelRequest>& wire_record(std::type_identity<MoveChannelRequest>) { return kMove; }
const api::WireRecord<CreateChannelCategoryRequest>& wire_record(std::type_identity<CreateChannelCategoryRequest>) {
  return kCreateCategory;
}
const api::WireRecord<RenameChannelCategoryRequest>& wire_record(std::type_identity<RenameChannelCategoryRequest>) {
  return kRenameCategory;
}
const api::WireRecord<DeleteChannelCategoryRequest>& wire_record(std::type_identity<DeleteChannelCategoryRequest>) {
  return kDeleteCategory;
}
const api::WireRecord<MoveChannelCategoryRequest>& wire_record(std::type_identity<MoveChannelCategoryRequest>) {
  return kMoveCategory;
}
const api::WireRecord<SetChannelMutedRequest>& wire_record(std::type_identity<SetChannelMutedRequest>) {
  return kSetMuted;
}
const api::WireRecord<ChannelMutesResponse>& wire_record(std::type_identity<ChannelMutesResponse>) { return kMutes; }

// Applies the same `ok` rule as read_updated_channel_value, but to body text and with an error
// that says what went wrong. The two are separate code, so a change to the rule has to be made in
// both.
std::expected<UpdatedChannel, api::JsonError> read_updated_channel(std::string_view body) {
  auto read = api::read_wire_text<UpdatedChannel>(body);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->status != "ok") {
    // A status of `gone` gives "unknown variant `gone`, expected `ok`".
    return std::unexpected(api::JsonError{fmt::format("unknown variant `{}`, expected `ok`", read->status)});
  }
  return std::move(*read);
}

// Sends any change that needs no answer beyond success or error; the caller chooses the path and
// builds the body. `path` is only a view, and a lazy coroutine copies it into a string when first
// awaited, so its characters must stay alive until then. A path constant meets that, a temporary
// string kept past its statement does not.
asio::awaitable<CoreResult<void>> ds_post_change(std::shared_ptr<AppState> state, std::string_view path,
                                                 api::ordered_json body) {
  auto post_call = ds_post_only(std::move(state), std::string(path), RequestClass::Write, std::move(body));
  co_return co_await std::move(post_call);
}

// Sends the update and returns the channel as the service now reports it. The steps are: build the
// request JSON, await the answer's text, then decode it with the `ok` check.
asio::awaitable<CoreResult<UpdatedChannel>> ds_update_channel(std::shared_ptr<AppState> state,
                                                              UpdateChannelRequest request) {
  auto read_call = ds_typed_read_text(std::move(state), std::string(kUpdateChannelPath), RequestClass::Write,
                                      api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  // Has to come before `*text` is used: when the call failed there is no text to decode, and the
  // call's own error is passed on unchanged.
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<UpdatedChannel>(kUpdateChannelPath, *text, read_updated_channel_value);
}

// Follows the same steps as ds_update_channel, but goes out as RequestClass::Read and wraps the
// lone user id in a UserIdRequest to get its JSON body.
asio::awaitable<CoreResult<ChannelMutesResponse>> ds_read_channel_mutes(std::shared_ptr<AppState> state,
                                                                        std::string user_id) {
  auto read_call = ds_typed_read_text(std::move(state), std::string(kReadChannelMutesPath), RequestClass::Read,
                                      api::to_wire_json(UserIdRequest{std::move(user_id)}));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // An answer that read_mutes_value flags as failed is handled by decode_answer, apart from the
  // sending errors returned above.
  co_return decode_answer<ChannelMutesResponse>(kReadChannelMutesPath, *text, read_mutes_value);
}

}  // namespace venlox::core
