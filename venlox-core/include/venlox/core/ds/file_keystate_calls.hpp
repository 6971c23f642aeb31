#pragma once
// The delivery service's copy of a conversation's file key ring: the ring sealed under the
// file KEK of one MLS epoch (generation, epoch), with the number of keys it holds. A member
// reads it to adopt the ring and writes it when it mints, re-wraps or rotates the ring; the
// service answers whether it took the write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kFileKeystateReadPath = "/v1/read/file-keystate";
inline constexpr std::string_view kFileKeystateWritePath = "/v1/file-keys/keystate";

struct StoredFileKeystate {
  std::string wrapped_keyring;  // standard base64 of the sealed ring and its tag
  std::string nonce;            // standard base64 of the 12-byte nonce
  std::int64_t key_version = 0;
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  friend bool operator==(const StoredFileKeystate&, const StoredFileKeystate&) = default;
};

struct FileKeystateResponse {
  std::optional<StoredFileKeystate> keystate;
};

struct FileKeystateReadRequest {
  std::string conversation_id;
  std::optional<std::string> user_id;
};

// The write's purpose, as the service reads it from `op`.
inline constexpr std::string_view kFileKeystateMint = "mint";
inline constexpr std::string_view kFileKeystateRewrap = "rewrap";
inline constexpr std::string_view kFileKeystateRotate = "rotate";

struct FileKeystateUpsert {
  std::string conversation_id;
  std::string wrapped_keyring;
  std::string nonce;
  std::int64_t key_version = 0;
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  std::string device_id;
  std::optional<std::string> actor_id;
  std::string op;
};

// {"status": "ok", "updated": bool}; any other status does not decode.
struct FileKeystateUpserted {
  std::string status;
  bool updated = false;
};

const api::WireRecord<StoredFileKeystate>& wire_record(std::type_identity<StoredFileKeystate>);
const api::WireRecord<FileKeystateResponse>& wire_record(std::type_identity<FileKeystateResponse>);
const api::WireRecord<FileKeystateReadRequest>& wire_record(std::type_identity<FileKeystateReadRequest>);
const api::WireRecord<FileKeystateUpsert>& wire_record(std::type_identity<FileKeystateUpsert>);
const api::WireRecord<FileKeystateUpserted>& wire_record(std::type_identity<FileKeystateUpserted>);

// The answers as the client decodes them (the decode error of the path when they do not).
CoreResult<std::optional<StoredFileKeystate>> decode_file_keystate_response(std::string_view body);
CoreResult<bool> decode_file_keystate_upserted(std::string_view body);

// POST /v1/read/file-keystate, class Read: the stored keystate, or none before a mint.
asio::awaitable<CoreResult<std::optional<StoredFileKeystate>>> ds_read_file_keystate(std::shared_ptr<AppState> state,
                                                                                    FileKeystateReadRequest request);

// POST /v1/file-keys/keystate, class Write: whether the service stored this keystate.
asio::awaitable<CoreResult<bool>> ds_post_file_keystate(std::shared_ptr<AppState> state, FileKeystateUpsert request);

}  // namespace venlox::core
