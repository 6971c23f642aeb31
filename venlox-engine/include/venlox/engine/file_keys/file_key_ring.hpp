#pragma once
// A conversation's file key ring: an append-only list of 48-byte entries, oldest first,
// each a random 32-byte key and the (generation, epoch) of the group when it was added,
// both signed 64-bit big-endian. Version n is entry n counted from 1; the newest key's
// version is the number of entries. The ring travels to the delivery service sealed under
// the file KEK of one epoch (AES-256-GCM, a fresh 12-byte nonce, no associated data).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::file_keys {

inline constexpr std::size_t kRingEntrySize = 48;
inline constexpr std::size_t kFileKeySize = 32;
inline constexpr std::size_t kRingNonceSize = 12;

// Crypto "file key ring has invalid length <n>" unless the ring is one entry or more and a
// whole number of entries.
core::CoreResult<void> check_file_key_ring(crypto::ByteView ring);
// The number of whole entries.
std::uint64_t ring_key_count(crypto::ByteView ring);
// The mark of the last entry; the ring is a checked one.
core::GroupPosition newest_ring_mark(crypto::ByteView ring);
// The old entries and one fresh key at `mark`; fails only when the random source does.
core::CoreResult<crypto::SecretBytes> append_ring_key(crypto::ByteView ring, core::GroupPosition mark);
core::CoreResult<crypto::SecretBytes> new_file_key_ring(core::GroupPosition mark);
// The key of entry `version` (from 1); none for 0 or beyond the last entry.
std::optional<crypto::SecretBytes> key_at_version(crypto::ByteView ring, std::uint64_t version);

struct SealedFileKeyRing {
  crypto::Bytes nonce;
  crypto::Bytes wrap;  // ciphertext and tag, 16 bytes longer than the ring
};
// Crypto "file key ring seal: <cipher error>" when sealing fails.
core::CoreResult<SealedFileKeyRing> seal_file_key_ring(crypto::ByteView kek, crypto::ByteView ring);
// Crypto "file key ring nonce has wrong length" for a nonce of another length than 12,
// before anything is decrypted; "file key ring open: <cipher error>" when the tag fails.
core::CoreResult<crypto::SecretBytes> open_file_key_ring(crypto::ByteView kek, crypto::ByteView nonce,
                                                          crypto::ByteView wrap);

}  // namespace venlox::engine::file_keys
