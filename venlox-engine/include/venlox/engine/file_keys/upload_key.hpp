#pragma once
// Which key a new ring-keyed upload takes. A vault note takes the vault files key (version
// 0), derived from the user's account identity seed and never shared. A conversation takes
// the newest key of its file key ring (version = the ring's length) once the ring is on
// this device, an owed rotation is done and the ring's wrap is current.
//
// The conversation's MLS group id comes from the catch-up answer and is kept in the
// delivery-service state's map; a ring read that fails under a remembered id refreshes it
// once and tries again. The ring itself is named by the plain conversation id.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::file_keys {

namespace asio = boost::asio;

inline constexpr std::string_view kVaultFilesInfo = "venlox-vault-files-v1";

// What an upload belongs to: the user's vault (no conversation) or a conversation.
struct UploadKeyScope {
  std::optional<std::string> conversation_id;
  static UploadKeyScope vault() { return {}; }
  static UploadKeyScope conversation(std::string id) { return UploadKeyScope{std::move(id)}; }
};

struct UploadKey {
  crypto::SecretBytes key;  // 32 bytes
  std::uint64_t kv = 0;     // 0: the vault files key; n >= 1: ring version n
};

// HKDF-SHA256, salt the user id, input the account identity seed, info
// "venlox-vault-files-v1", 32 bytes; the seed's errors (a locked key) pass up unchanged.
asio::awaitable<core::CoreResult<crypto::SecretBytes>> vault_files_key(std::shared_ptr<core::AppState> state,
                                                                      std::string user_id);
// The derivation itself.
core::CoreResult<crypto::SecretBytes> derive_vault_files_key(std::string_view user_id, crypto::ByteView seed);

asio::awaitable<core::CoreResult<UploadKey>> resolve_upload_key(std::shared_ptr<core::AppState> state,
                                                                UploadKeyScope scope);

// The catch-up answer's "mls_group_id" for the conversation (the conversation id when it
// is empty); the read's errors unchanged.
asio::awaitable<core::CoreResult<std::string>> catch_up_group_id(std::shared_ptr<core::AppState> state,
                                                                std::string conversation_id);
// Forgets the remembered id, asks the catch-up and remembers its answer.
asio::awaitable<core::CoreResult<std::string>> refresh_group_id(std::shared_ptr<core::AppState> state,
                                                               std::string conversation_id);

// The newest ring key of the conversation `group_id` names, after adoption (minting when
// no ring exists anywhere), an owed rotation and the re-wrap; FileKeyUnavailable when no
// ring can be had even after a catch-up pass.
asio::awaitable<core::CoreResult<UploadKey>> ring_key_for_upload(std::shared_ptr<core::AppState> state,
                                                                 std::string group_id, std::string actor_id);

}  // namespace venlox::engine::file_keys
