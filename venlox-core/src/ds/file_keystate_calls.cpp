/*
 * Describes the JSON shape of the file keystate messages and makes the two service calls that read
 * and write them. A call turns its request into JSON through a field table, sends it with
 * ds_typed_read_text, waits for the answer text and hands it to a decoder. The decoders use the
 * tables in the other direction, and the public wire_record overloads are how code outside this
 * file reaches those tables. Transport errors and decoding errors come back through the same
 * CoreResult, so callers handle both in one place.
 */
#include "venlox/core/ds/file_keystate_calls.hpp"

namespace venlox::core {

namespace {

using api::Absent;
using api::field;
using api::WireField;
using api::WireForms;

// This record may arrive as an object or as an array. An array has no keys, so table order is what
// can tie an element to a field; keep the order when editing.
constexpr WireField<StoredFileKeystate> kStoredFileKeystateFields[] = {
    field<&StoredFileKeystate::wrapped_keyring>("wrapped_keyring"), field<&StoredFileKeystate::nonce>("nonce"),
    field<&StoredFileKeystate::key_version>("key_version"), field<&StoredFileKeystate::generation>("generation"),
    field<&StoredFileKeystate::epoch>("epoch")};
constexpr api::WireRecord<StoredFileKeystate> kStoredFileKeystate{"struct StoredFileKeystate",
                                                                  kStoredFileKeystateFields, WireForms::object_or_array};

constexpr WireField<FileKeystateResponse> kFileKeystateResponseFields[] = {
    field<&FileKeystateResponse::keystate>("keystate")};
constexpr api::WireRecord<FileKeystateResponse> kFileKeystateResponse{
    "struct FileKeystateResponse", kFileKeystateResponseFields, WireForms::object_or_array};

constexpr WireField<FileKeystateReadRequest> kFileKeystateReadFields[] = {
    field<&FileKeystateReadRequest::conversation_id>("conversation_id"),
    field<&FileKeystateReadRequest::user_id>("user_id")};
// The label differs from the C++ type name, so search for ConversationUserBody when tracing where
// this record is described.
constexpr api::WireRecord<FileKeystateReadRequest> kFileKeystateRead{"struct ConversationUserBody",
                                                                     kFileKeystateReadFields};

constexpr WireField<FileKeystateUpsert> kFileKeystateUpsertFields[] = {
    field<&FileKeystateUpsert::conversation_id>("conversation_id"),
    field<&FileKeystateUpsert::wrapped_keyring>("wrapped_keyring"),
    field<&FileKeystateUpsert::nonce>("nonce"),
    field<&FileKeystateUpsert::key_version>("key_version"),
    field<&FileKeystateUpsert::generation>("generation"),
    field<&FileKeystateUpsert::epoch>("epoch"),
    field<&FileKeystateUpsert::device_id>("device_id"),
    field<&FileKeystateUpsert::actor_id>("actor_id"),
    field<&FileKeystateUpsert::op>("op")};
constexpr api::WireRecord<FileKeystateUpsert> kFileKeystateUpsert{"struct FileKeystateUpsert",
                                                                  kFileKeystateUpsertFields};

// The updated flag is explicitly marked required because it is the whole result of a write:
// decode_file_keystate_upserted returns it directly.
constexpr WireField<FileKeystateUpserted> kFileKeystateUpsertedFields[] = {
    field<&FileKeystateUpserted::status>("status"), field<&FileKeystateUpserted::updated>("updated", Absent::required)};
constexpr api::WireRecord<FileKeystateUpserted> kFileKeystateUpserted{"struct FileKeystateUpserted",
                                                                      kFileKeystateUpsertedFields};

constexpr std::string_view kUpsertedStatus = "ok";

}  // namespace

// The type_identity argument carries no data and just selects the overload by type. The returned
// reference stays valid for the whole run because the record is a namespace-scope constant.
const api::WireRecord<StoredFileKeystate>& wire_record(std::type_identity<StoredFileKeystate>) {
  return kStoredFileKeystate;
}
const api::WireRecord<FileKeystateResponse>& wire_record(std::type_identity<FileKeystateResponse>) {
  return kFileKeystateResponse;
}
const api::WireRecord<FileKeystateReadRequest>& wire_record(std::type_identity<FileKeystateReadRequest>) {
  return kFileKeystateRead;
}
const api::WireRecord<FileKeystateUpsert>& wire_record(std::type_identity<FileKeystateUpsert>) {
  return kFileKeystateUpsert;
}
const api::WireRecord<FileKeystateUpserted>& wire_record(std::type_identity<FileKeystateUpserted>) {
  return kFileKeystateUpserted;
}

// There are three outcomes: an error if the body can't be decoded, an empty optional if it decodes
// without a keystate, and otherwise the keystate. An empty optional is therefore a success.
CoreResult<std::optional<StoredFileKeystate>> decode_file_keystate_response(std::string_view body) {
  auto decoded = decode_record<FileKeystateResponse>(kFileKeystateReadPath, body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->keystate);
}

// A false result is still a success, so test the CoreResult first and the bool inside it second.
// With updated false and status "ok", the result holds false and no error.
CoreResult<bool> decode_file_keystate_upserted(std::string_view body) {
  auto decoded = decode_record<FileKeystateUpserted>(kFileKeystateWritePath, body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The answer is tagged by its status; "ok" is the only tag the service sends.
  if (decoded->status != kUpsertedStatus) {
    // An unexpected status is reported as a decoding error on the write path, so callers can't
    // tell it from a malformed body by the error kind.
    return std::unexpected(ds_decode_error(kFileKeystateWritePath, kBodyDecodingError));
  }
  return decoded->updated;
}

asio::awaitable<CoreResult<std::optional<StoredFileKeystate>>> ds_read_file_keystate(std::shared_ptr<AppState> state,
                                                                                    FileKeystateReadRequest request) {
  auto read_call = ds_typed_read_text(state, std::string(kFileKeystateReadPath), RequestClass::Read,
                                      api::to_wire_json(request));
  // Asio awaitables are move-only, so a named one has to be moved into co_await.
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_file_keystate_response(*text);
}

// The request is taken by value and turned into JSON before the first suspension, so the caller's
// own copy may go away while the call is pending.
asio::awaitable<CoreResult<bool>> ds_post_file_keystate(std::shared_ptr<AppState> state, FileKeystateUpsert request) {
  auto write_call = ds_typed_read_text(state, std::string(kFileKeystateWritePath), RequestClass::Write,
                                       api::to_wire_json(request));
  auto text = co_await std::move(write_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_file_keystate_upserted(*text);
}

}  // namespace venlox::core
