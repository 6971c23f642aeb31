#pragma once
// Public files (avatars, group icons): objects stored unencrypted under the SHA-256 of their
// bytes below a caller's prefix. Readers fetch them once through a presigned address, refuse
// bytes that do not hash to the name, and keep them in the encrypted media cache, from which
// the loopback media server serves them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::attachments {

namespace asio = boost::asio;

inline constexpr std::uint64_t kPublicUploadMax = 8'388'608;
inline constexpr std::uint64_t kPublicFetchCap = 109'051'904;

// The prefix without its leading and trailing "/", then "/", the 64 lowercase digits of the
// bytes' SHA-256, "." and the content type's extension ("bin" for a type not in the table).
std::string public_object_key(std::string_view prefix, crypto::ByteView bytes, std::string_view content_type);

struct PublicKeyName {
  std::string hash;       // 64 lowercase hexadecimal digits
  std::string extension;  // after the first "." of the last segment; may be empty or hold dots
};
// The last segment's 64 lowercase digits before its first "."; none for any other form.
std::optional<PublicKeyName> parse_public_key(std::string_view key);

struct UploadedPublicObject {
  std::string key;
  std::string url;  // on the storage endpoint; not used for reading
};
// "image is <n> bytes; the limit is 8388608" above 8 MiB, before any request; otherwise the
// presign and PUT failures unchanged.
asio::awaitable<core::CoreResult<UploadedPublicObject>> upload_public_object(std::shared_ptr<core::AppState> state,
                                                                             std::string prefix, crypto::Bytes bytes,
                                                                             std::string content_type);

// Whether the current user's media cache holds a sound entry for the hash (a damaged one is
// deleted). The check runs on the blocking pool.
asio::awaitable<bool> media_cache_has_entry(std::shared_ptr<core::AppState> state, std::string hash);

// Writes bytes already checked against `hash` into the current user's media cache as the
// entry of that hash and content type, then holds the folder to its budget. Without an
// unlocked account it fails with `no_unlock_message` and writes nothing.
asio::awaitable<core::CoreResult<void>> store_verified_in_media_cache(std::shared_ptr<core::AppState> state,
                                                                      std::string hash, std::string content_type,
                                                                      crypto::Bytes bytes,
                                                                      std::string no_unlock_message);

// The error of get_public_file_url for a key whose last segment does not begin with 64
// lowercase hexadecimal digits and a "." ({} is the key).
inline constexpr std::string_view kNoContentHashInKey =
    "public object key {} names no content hash (64 lowercase hexadecimal digits and a \".\" begin its last segment)";

// The loopback address of the object's cache entry, fetched and checked first when there is
// none; an error for a key of another form; "" without a media server or an unlock, or for
// an object over 104 MiB.
asio::awaitable<core::CoreResult<std::string>> get_public_file_url(std::shared_ptr<core::AppState> state,
                                                                   std::string key);

}  // namespace venlox::engine::attachments
