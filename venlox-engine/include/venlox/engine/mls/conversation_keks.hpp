#pragma once
// The key-encryption keys a conversation's group lends the keys kept beside it: the pin key
// and the file-key ring are each stored at the service wrapped under an exporter secret of
// the group's current epoch, so every member can open them and a removed member cannot open
// a later wrap. The features that keep those keys (conversation_keys/) wrap and unwrap; this
// is only the derivation.
#include <cstddef>
#include <optional>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/mls_slots.hpp"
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

// The file KEK ("venlox-file-kek", empty context, 32 bytes) of the conversation's group at
// its stored generation; none when the group cannot be read or exported.
std::optional<KekCandidate> derive_file_kek(core::db::Connection& db, std::string_view conversation_id);

}  // namespace venlox::engine::mls
