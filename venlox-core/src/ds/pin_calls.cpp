/*
 * Reads and writes a conversation's pins and the wrapped key state that goes with them. Each
 * coroutine serializes its request and awaits one post. Calls that need an answer fetch it as text
 * and give it to a plain decode function, while creating and removing a pin report only success or
 * an error. The decoders take body text alone, so they can be used apart from the network, and
 * each names its own path when decoding.
 */
#include "venlox/core/ds/pin_calls.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;
using api::WireForms;

// These four keys also appear in kPinKeystateRequest, which writes what this record reads back.
// Rename a key in both tables or a stored key state will no longer match its reader.
constexpr WireField<StoredPinKeystate> kStoredPinKeystateFields[] = {
    field<&StoredPinKeystate::wrapped_kpin>("wrapped_kpin"), field<&StoredPinKeystate::nonce>("nonce"),
    field<&StoredPinKeystate::generation>("generation"), field<&StoredPinKeystate::epoch>("epoch")};
constexpr api::WireRecord<StoredPinKeystate> kStoredPinKeystate{"struct StoredPinKeystate", kStoredPinKeystateFields,
                                                                WireForms::object_or_array};

constexpr WireField<PinKeystateResponse> kPinKeystateResponseFields[] = {
    field<&PinKeystateResponse::keystate>("keystate")};
constexpr api::WireRecord<PinKeystateResponse> kPinKeystateResponse{
    "struct PinKeystateResponse", kPinKeystateResponseFields, WireForms::object_or_array};

// Both ds_read_pin_keystate and ds_read_pins send this body, so a change here reaches two
// different paths.
constexpr WireField<PinReadRequest> kPinReadFields[] = {field<&PinReadRequest::conversation_id>("conversation_id"),
                                                        field<&PinReadRequest::user_id>("user_id")};
// The label differs from the C++ type name, so a search for PinReadRequest will not find text that
// carries this label.
constexpr api::WireRecord<PinReadRequest> kPinRead{"struct ConversationUserBody", kPinReadFields};

// Beyond the stored key state, a write names the conversation, the acting device and user, and the
// mint flag. None of these come back in StoredPinKeystate.
constexpr WireField<PinKeystateRequest> kPinKeystateRequestFields[] = {
    field<&PinKeystateRequest::conversation_id>("conversation_id"),
    field<&PinKeystateRequest::wrapped_kpin>("wrapped_kpin"),
    field<&PinKeystateRequest::nonce>("nonce"),
    field<&PinKeystateRequest::generation>("generation"),
    field<&PinKeystateRequest::epoch>("epoch"),
    field<&PinKeystateRequest::device_id>("device_id"),
    field<&PinKeystateRequest::actor_id>("actor_id"),
    field<&PinKeystateRequest::mint>("mint")};
constexpr api::WireRecord<PinKeystateRequest> kPinKeystateRequest{"struct PinKeystateRequest",
                                                                  kPinKeystateRequestFields};

constexpr WireField<PinKeystateUpserted> kPinKeystateUpsertedFields[] = {
    field<&PinKeystateUpserted::status>("status"), field<&PinKeystateUpserted::updated>("updated")};
constexpr api::WireRecord<PinKeystateUpserted> kPinKeystateUpserted{"struct PinKeystateUpserted",
                                                                    kPinKeystateUpsertedFields};

// StoredPin repeats these six keys and adds pinned_at, which a request does not supply. Keep the
// shared keys equal in both tables.
constexpr WireField<PinRequest> kPinRequestFields[] = {
    field<&PinRequest::id>("id"),
    field<&PinRequest::conversation_id>("conversation_id"),
    field<&PinRequest::message_id>("message_id"),
    field<&PinRequest::pinned_by>("pinned_by"),
    field<&PinRequest::encrypted_content>("encrypted_content"),
    field<&PinRequest::nonce>("nonce")};
constexpr api::WireRecord<PinRequest> kPinRequest{"struct PinRequest", kPinRequestFields};

// A pin is removed by conversation and message, not by the pin's own id, so the caller need not
// have read the pin first. The user is sent as actor_id here but as pinned_by when creating.
constexpr WireField<UnpinRequest> kUnpinRequestFields[] = {field<&UnpinRequest::conversation_id>("conversation_id"),
                                                           field<&UnpinRequest::message_id>("message_id"),
                                                           field<&UnpinRequest::actor_id>("actor_id")};
constexpr api::WireRecord<UnpinRequest> kUnpinRequest{"struct UnpinRequest", kUnpinRequestFields};

constexpr WireField<StoredPin> kStoredPinFields[] = {
    field<&StoredPin::id>("id"),
    field<&StoredPin::conversation_id>("conversation_id"),
    field<&StoredPin::message_id>("message_id"),
    field<&StoredPin::pinned_by>("pinned_by"),
    field<&StoredPin::encrypted_content>("encrypted_content"),
    field<&StoredPin::nonce>("nonce"),
    field<&StoredPin::pinned_at>("pinned_at")};
constexpr api::WireRecord<StoredPin> kStoredPin{"struct StoredPin", kStoredPinFields, WireForms::object_or_array};

constexpr WireField<ListPinsResponse> kListPinsResponseFields[] = {field<&ListPinsResponse::pins>("pins")};
constexpr api::WireRecord<ListPinsResponse> kListPinsResponse{"struct ListPinsResponse", kListPinsResponseFields,
                                                              WireForms::object_or_array};

constexpr std::string_view kPinUpsertedStatus = "ok";

}  // namespace

const api::WireRecord<StoredPinKeystate>& wire_record(std::type_identity<StoredPinKeystate>) {
  return kStoredPinKeystate;
}
const api::WireRecord<PinKeystateResponse>& wire_record(std::type_identity<PinKeystateResponse>) {
  return kPinKeystateResponse;
}
const api::WireRecord<PinReadRequest>& wire_record(std::type_identity<PinReadRequest>) { return kPinRead; }
const api::WireRecord<PinKeystateRequest>& wire_record(std::type_identity<PinKeystateRequest>) {
  return kPinKeystateRequest;
}
const api::WireRecord<PinKeystateUpserted>& wire_record(std::type_identity<PinKeystateUpserted>) {
  return kPinKeystateUpserted;
}
const api::WireRecord<PinRequest>& wire_record(std::type_identity<PinRequest>) { return kPinRequest; }
const api::WireRecord<UnpinRequest>& wire_record(std::type_identity<UnpinRequest>) { return kUnpinRequest; }
const api::WireRecord<StoredPin>& wire_record(std::type_identity<StoredPin>) { return kStoredPin; }
const api::WireRecord<ListPinsResponse>& wire_record(std::type_identity<ListPinsResponse>) {
  return kListPinsResponse;
}

// There are three outcomes: an error when the body does not decode, an empty optional when the
// answer holds no key state, and a value otherwise. Callers must not treat the empty optional as a
// failure.
CoreResult<std::optional<StoredPinKeystate>> decode_pin_keystate_response(std::string_view body) {
  auto decoded = decode_record<PinKeystateResponse>(kPinKeystateReadPath, body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // A member of a local is not moved implicitly on return, so std::move is what avoids a copy of
  // the key state.
  return std::move(decoded->keystate);
}

// The bool is the answer's updated field, not a sign of success. For status "ok" and updated false
// the result is a success holding false, so testing the result itself gives true; check for an
// error first, then read the value.
CoreResult<bool> decode_pin_keystate_upserted(std::string_view body) {
  auto decoded = decode_record<PinKeystateUpserted>(kPinKeystateWritePath, body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The answer is tagged by its status; "ok" is the only tag the service sends.
  if (decoded->status != kPinUpsertedStatus) {
    // An unexpected status is reported as a decoding error for the write path, even though the
    // JSON itself was well formed, and updated is then ignored.
    return std::unexpected(ds_decode_error(kPinKeystateWritePath, kBodyDecodingError));
  }
  return decoded->updated;
}

// An empty pin list is a success with an empty vector; only a body that fails to decode gives an
// error.
CoreResult<std::vector<StoredPin>> decode_list_pins_response(std::string_view body) {
  auto decoded = decode_record<ListPinsResponse>(kPinListPath, body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->pins);
}

asio::awaitable<CoreResult<std::optional<StoredPinKeystate>>> ds_read_pin_keystate(std::shared_ptr<AppState> state,
                                                                                  PinReadRequest request) {
  auto read_call =
      ds_typed_read_text(state, std::string(kPinKeystateReadPath), RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  // A failed request returns here, so the decoder runs only on text that really arrived.
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The decoder gets a view into text, which is a local of this coroutine and outlives the call.
  co_return decode_pin_keystate_response(*text);
}

// This write needs its answer to learn the updated flag, so it uses ds_typed_read_text with
// RequestClass::Write instead of ds_post_only.
asio::awaitable<CoreResult<bool>> ds_post_pin_keystate(std::shared_ptr<AppState> state, PinKeystateRequest request) {
  auto write_call =
      ds_typed_read_text(state, std::string(kPinKeystateWritePath), RequestClass::Write, api::to_wire_json(request));
  auto text = co_await std::move(write_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_pin_keystate_upserted(*text);
}

// The created pin is not returned; a caller that needs pinned_at has to read the list with
// ds_read_pins.
asio::awaitable<CoreResult<void>> ds_create_pin(std::shared_ptr<AppState> state, PinRequest request) {
  auto post_call = ds_post_only(state, std::string(kPinCreatePath), RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

// Shares the posting pattern of ds_create_pin, so a success does not say whether a pin was there
// to remove.
asio::awaitable<CoreResult<void>> ds_remove_pin(std::shared_ptr<AppState> state, UnpinRequest request) {
  auto post_call = ds_post_only(state, std::string(kPinRemovePath), RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

// Pins come back as stored records with encrypted_content and nonce still in place; no decryption
// or sorting happens on this path.
asio::awaitable<CoreResult<std::vector<StoredPin>>> ds_read_pins(std::shared_ptr<AppState> state,
                                                                 PinReadRequest request) {
  auto read_call = ds_typed_read_text(state, std::string(kPinListPath), RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_list_pins_response(*text);
}

}  // namespace venlox::core
