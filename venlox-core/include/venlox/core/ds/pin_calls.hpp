#pragma once
// The delivery service's side of pinned messages: each conversation's pin keystate (the
// pin key sealed under the pin KEK of one MLS epoch), and the stored pins, each a message
// snapshot sealed under the pin key, which the service keeps without opening.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kPinKeystateReadPath = "/v1/read/pin-keystate";
inline constexpr std::string_view kPinKeystateWritePath = "/v1/pins/keystate";
inline constexpr std::string_view kPinCreatePath = "/v1/pins/pin";
inline constexpr std::string_view kPinRemovePath = "/v1/pins/unpin";
inline constexpr std::string_view kPinListPath = "/v1/read/pins";

struct StoredPinKeystate {
  std::string wrapped_kpin;  // standard base64 of the 32-byte key's ciphertext and tag
  std::string nonce;         // standard base64 of the 12-byte nonce
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  friend bool operator==(const StoredPinKeystate&, const StoredPinKeystate&) = default;
};

struct PinKeystateResponse {
  std::optional<StoredPinKeystate> keystate;
};

// {"conversation_id", "user_id"}: the body of both pin reads.
struct PinReadRequest {
  std::string conversation_id;
  std::optional<std::string> user_id;
};

struct PinKeystateRequest {
  std::string conversation_id;
  std::string wrapped_kpin;
  std::string nonce;
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  std::string device_id;
  std::optional<std::string> actor_id;
  bool mint = false;  // a key this device has just made; false for a re-wrap
};

// {"status": "ok", "updated": bool}; any other status does not decode.
struct PinKeystateUpserted {
  std::string status;
  bool updated = false;
};

struct PinRequest {
  std::string id;  // a ULID the pinning client chose
  std::string conversation_id;
  std::string message_id;
  std::optional<std::string> pinned_by;
  std::string encrypted_content;  // base64 of the sealed snapshot
  std::string nonce;              // base64 of its 12-byte nonce
};

struct UnpinRequest {
  std::string conversation_id;
  std::string message_id;
  std::optional<std::string> actor_id;
};

struct StoredPin {
  std::string id;
  std::string conversation_id;
  std::string message_id;
  std::string pinned_by;
  std::string encrypted_content;
  std::string nonce;
  std::string pinned_at;  // the service's time, passed on unread
  friend bool operator==(const StoredPin&, const StoredPin&) = default;
};

struct ListPinsResponse {
  std::vector<StoredPin> pins;
};

const api::WireRecord<StoredPinKeystate>& wire_record(std::type_identity<StoredPinKeystate>);
const api::WireRecord<PinKeystateResponse>& wire_record(std::type_identity<PinKeystateResponse>);
const api::WireRecord<PinReadRequest>& wire_record(std::type_identity<PinReadRequest>);
const api::WireRecord<PinKeystateRequest>& wire_record(std::type_identity<PinKeystateRequest>);
const api::WireRecord<PinKeystateUpserted>& wire_record(std::type_identity<PinKeystateUpserted>);
const api::WireRecord<PinRequest>& wire_record(std::type_identity<PinRequest>);
const api::WireRecord<UnpinRequest>& wire_record(std::type_identity<UnpinRequest>);
const api::WireRecord<StoredPin>& wire_record(std::type_identity<StoredPin>);
const api::WireRecord<ListPinsResponse>& wire_record(std::type_identity<ListPinsResponse>);

// The answers as the client decodes them (the decode error of the path when they do not).
CoreResult<std::optional<StoredPinKeystate>> decode_pin_keystate_response(std::string_view body);
CoreResult<bool> decode_pin_keystate_upserted(std::string_view body);
CoreResult<std::vector<StoredPin>> decode_list_pins_response(std::string_view body);

// POST /v1/read/pin-keystate: the stored keystate, or none before the first mint.
asio::awaitable<CoreResult<std::optional<StoredPinKeystate>>> ds_read_pin_keystate(std::shared_ptr<AppState> state,
                                                                                  PinReadRequest request);
// POST /v1/pins/keystate: whether the service stored this wrap.
asio::awaitable<CoreResult<bool>> ds_post_pin_keystate(std::shared_ptr<AppState> state, PinKeystateRequest request);
// POST /v1/pins/pin and /v1/pins/unpin: any 2xx answer is success, its body unread.
asio::awaitable<CoreResult<void>> ds_create_pin(std::shared_ptr<AppState> state, PinRequest request);
asio::awaitable<CoreResult<void>> ds_remove_pin(std::shared_ptr<AppState> state, UnpinRequest request);
// POST /v1/read/pins: the stored pins in the service's order.
asio::awaitable<CoreResult<std::vector<StoredPin>>> ds_read_pins(std::shared_ptr<AppState> state,
                                                                 PinReadRequest request);

}  // namespace venlox::core
