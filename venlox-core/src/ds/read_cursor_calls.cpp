/*
 * Fetches and stores a user's read cursors, which travel as a nonce and a blob that this code
 * passes on without opening. Reading posts the user id, takes the answer as text and decodes it
 * through the records declared here. Saving goes through ds_post_only, so success there means a
 * 2xx status and nothing in the answer is looked at.
 */
#include "venlox/core/ds/read_cursor_calls.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;
using api::WireForms;

constexpr WireField<EncryptedReadCursors> kEncryptedFields[] = {field<&EncryptedReadCursors::nonce>("nonce"),
                                                                field<&EncryptedReadCursors::blob>("blob")};
constexpr api::WireRecord<EncryptedReadCursors> kEncrypted{"struct EncryptedReadCursors", kEncryptedFields,
                                                           WireForms::object_or_array};

constexpr WireField<ReadCursorsRequest> kReadCursorsRequestFields[] = {field<&ReadCursorsRequest::user_id>("user_id")};
// The label passed here is "struct UserIdBody" and does not follow the C++ type name, so renaming
// the type need not touch it.
constexpr api::WireRecord<ReadCursorsRequest> kReadCursorsRequest{"struct UserIdBody", kReadCursorsRequestFields};

// The field has no Absent::or_default, unlike the list fields of the room answers, so a missing
// cursors key is not declared to fall back to a default.
constexpr WireField<ReadCursorsResponse> kReadCursorsResponseFields[] = {field<&ReadCursorsResponse::cursors>("cursors")};
constexpr api::WireRecord<ReadCursorsResponse> kReadCursorsResponse{"struct ReadCursorsResponse", kReadCursorsResponseFields,
                                                         WireForms::object_or_array};

constexpr WireField<SaveReadCursorsRequest> kSaveFields[] = {field<&SaveReadCursorsRequest::user_id>("user_id"),
                                                             field<&SaveReadCursorsRequest::nonce>("nonce"),
                                                             field<&SaveReadCursorsRequest::blob>("blob")};
constexpr api::WireRecord<SaveReadCursorsRequest> kSave{"struct SaveReadCursorsRequest", kSaveFields};

// Adapter with the signature decode_answer expects from its reader argument.
ReadCursorsResponse read_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<ReadCursorsResponse>(value, failed);
}

}  // namespace

const api::WireRecord<EncryptedReadCursors>& wire_record(std::type_identity<EncryptedReadCursors>) { return kEncrypted; }
const api::WireRecord<ReadCursorsRequest>& wire_record(std::type_identity<ReadCursorsRequest>) { return kReadCursorsRequest; }
const api::WireRecord<ReadCursorsResponse>& wire_record(std::type_identity<ReadCursorsResponse>) { return kReadCursorsResponse; }
const api::WireRecord<SaveReadCursorsRequest>& wire_record(std::type_identity<SaveReadCursorsRequest>) { return kSave; }

// The user id is moved into a temporary request that is turned into JSON before the call is
// awaited, so nothing refers to it across the suspension.
asio::awaitable<CoreResult<ReadCursorsResponse>> ds_read_cursors(std::shared_ptr<AppState> state, std::string user_id) {
  auto read_call = ds_typed_read_text(state, std::string(kReadCursorsPath), RequestClass::Read,
                                      api::to_wire_json(ReadCursorsRequest{std::move(user_id)}));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<ReadCursorsResponse>(kReadCursorsPath, *text, read_response);
}

// The request is taken by value, so the coroutine frame owns it however late the awaitable is
// started.
asio::awaitable<CoreResult<void>> ds_save_read_cursors(std::shared_ptr<AppState> state, SaveReadCursorsRequest request) {
  auto post_call = ds_post_only(state, std::string(kSaveReadCursorsPath), RequestClass::Write,
                                api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

}  // namespace venlox::core
