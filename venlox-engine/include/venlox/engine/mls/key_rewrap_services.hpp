#pragma once
// What the after-epoch upkeep asks of the pins and attachments sides: the KEK of the
// current epoch for each key, the posts of a re-wrapped key, the adoption of the service's
// file-key ring and an owed ring rotation. Both KEKs are the group's own exporter; the
// posts are the pinned_messages and file_keys features', for the active user.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::mls {

// A key-encryption key of one epoch with the position it was derived at.
struct KekCandidate {
  crypto::SecretBytes kek;
  core::GroupPosition position;
};

inline constexpr std::string_view kPinKekLabel = "venlox-pin-kek";
inline constexpr std::size_t kPinKekSize = 32;

// The pin KEK ("venlox-pin-kek", empty context, 32 bytes) of the conversation's group at
// its stored generation; none when the group cannot be read or exported.
std::optional<KekCandidate> derive_pin_kek(core::db::Connection& db, std::string_view conversation_id);
// Posts the cached key wrapped under `kek` as a re-wrap (not a mint); taken or not, a
// successful post is success.
core::asio::awaitable<core::CoreResult<void>> rewrap_pin_keystate(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id,
                                                                 const crypto::SecretBytes& kpin,
                                                                 const KekCandidate& kek);

// The file KEK ("venlox-file-kek", empty context, 32 bytes) of the conversation's group at
// its stored generation; none when the group cannot be read or exported.
std::optional<KekCandidate> derive_file_kek(core::db::Connection& db, std::string_view conversation_id);
// Accepted (true) or refused (false) by the service.
core::asio::awaitable<core::CoreResult<bool>> rewrap_file_keystate(std::shared_ptr<core::AppState> state,
                                                                  std::string conversation_id,
                                                                  const crypto::SecretBytes& keyring,
                                                                  const KekCandidate& kek);
// The service's ring, opened and cached when this device can (the refused re-wrap's step).
core::asio::awaitable<core::CoreResult<void>> adopt_file_keystate(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id);
// Carries out the rotation the file-key cache records as owed; nothing owed (or no cached
// ring) is success with nothing done.
core::asio::awaitable<core::CoreResult<void>> rotate_file_keys(std::shared_ptr<core::AppState> state,
                                                              std::string conversation_id, std::string user_id);

}  // namespace venlox::engine::mls
