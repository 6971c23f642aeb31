/*
 * Builds, reads and seals the file key ring, a run of fixed-size entries that each hold a key, a
 * generation and an epoch. New keys go at the end, so a key's version is its place counted from 1
 * and doesn't change as the ring grows. newest_ring_mark relies on a length that
 * check_file_key_ring has accepted. Sealing puts the whole ring under one AES-256-GCM wrap.
 */
#include "venlox/engine/file_keys/file_key_ring.hpp"

#include <fmt/format.h>

#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::engine::file_keys {

namespace {

constexpr std::size_t kMarkFieldSize = 8;

// Writes the highest byte first: 258 becomes six zero bytes, then 1 and 2.
void put_be64(std::uint8_t* out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < kMarkFieldSize; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
}

// Shifting in an unsigned value keeps the shifts well defined, and the cast at the end restores a
// negative number that put_be64 wrote.
std::int64_t get_be64(const std::uint8_t* in) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kMarkFieldSize; ++i) bits = (bits << 8) | in[i];
  return static_cast<std::int64_t>(bits);
}

core::CoreResult<crypto::SecretBytes> ring_with_new_entry(crypto::ByteView ring, core::GroupPosition mark) {
  // The grown ring is a new buffer and the input stays untouched, so a failed random fill loses no
  // existing key.
  crypto::SecretBytes out(ring.size() + kRingEntrySize);
  std::copy(ring.begin(), ring.end(), out.data());
  std::uint8_t* entry = out.data() + ring.size();
  if (auto filled = crypto::random_fill(std::span<std::uint8_t>(entry, kFileKeySize)); !filled) {
    return std::unexpected(core::CoreError::crypto(
        fmt::format("file key generation: {}", crypto::crypto_error_name(filled.error()))));
  }
  put_be64(entry + kFileKeySize, mark.generation);
  put_be64(entry + kFileKeySize + kMarkFieldSize, static_cast<std::int64_t>(mark.epoch));
  return out;
}

}  // namespace

core::CoreResult<void> check_file_key_ring(crypto::ByteView ring) {
  if (ring.empty() || ring.size() % kRingEntrySize != 0) {
    return std::unexpected(core::CoreError::crypto(fmt::format("file key ring has invalid length {}", ring.size())));
  }
  return {};
}

std::uint64_t ring_key_count(crypto::ByteView ring) { return ring.size() / kRingEntrySize; }

core::GroupPosition newest_ring_mark(crypto::ByteView ring) {
  // Steps back one entry from the end, so an empty ring would give a pointer before the buffer.
  const std::uint8_t* entry = ring.data() + ring.size() - kRingEntrySize;
  const std::int64_t epoch = get_be64(entry + kFileKeySize + kMarkFieldSize);
  // A negative epoch reads as 0. Cast directly, it would wrap to a huge number and look newer than
  // any real mark.
  return core::GroupPosition{get_be64(entry + kFileKeySize), static_cast<std::uint64_t>(std::max<std::int64_t>(0, epoch))};
}

core::CoreResult<crypto::SecretBytes> append_ring_key(crypto::ByteView ring, core::GroupPosition mark) {
  return ring_with_new_entry(ring, mark);
}

core::CoreResult<crypto::SecretBytes> new_file_key_ring(core::GroupPosition mark) { return ring_with_new_entry({}, mark); }

std::optional<crypto::SecretBytes> key_at_version(crypto::ByteView ring, std::uint64_t version) {
  // Version 0 must be turned away before the subtraction below, where it would wrap. A ring of
  // three keys accepts 1 to 3, and version 2 starts one entry in. The mark is left out of the
  // returned bytes.
  if (version < 1 || version > ring_key_count(ring)) return std::nullopt;
  return crypto::SecretBytes(ring.subspan((version - 1) * kRingEntrySize, kFileKeySize));
}

core::CoreResult<SealedFileKeyRing> seal_file_key_ring(crypto::ByteView kek, crypto::ByteView ring) {
  // One KEK may seal several rings, and GCM loses its protection when a nonce repeats under the
  // same key, so each seal draws a new one.
  auto nonce = crypto::random_bytes(kRingNonceSize);
  if (!nonce) {
    return std::unexpected(
        core::CoreError::crypto(fmt::format("file key ring seal: {}", crypto::crypto_error_name(nonce.error()))));
  }
  // The empty argument is the associated data. open_file_key_ring has to pass the same, or
  // authentication fails.
  auto wrap = crypto::aead_seal(crypto::AeadAlg::Aes256Gcm, kek, *nonce, {}, ring);
  if (!wrap) {
    return std::unexpected(
        core::CoreError::crypto(fmt::format("file key ring seal: {}", crypto::crypto_error_name(wrap.error()))));
  }
  return SealedFileKeyRing{.nonce = std::move(*nonce), .wrap = std::move(*wrap)};
}

core::CoreResult<crypto::SecretBytes> open_file_key_ring(crypto::ByteView kek, crypto::ByteView nonce,
                                                          crypto::ByteView wrap) {
  if (nonce.size() != kRingNonceSize) {
    return std::unexpected(core::CoreError::crypto("file key ring nonce has wrong length"));
  }
  auto opened = crypto::aead_open(crypto::AeadAlg::Aes256Gcm, kek, nonce, {}, wrap);
  if (!opened) {
    return std::unexpected(
        core::CoreError::crypto(fmt::format("file key ring open: {}", crypto::crypto_error_name(opened.error()))));
  }
  return crypto::SecretBytes::adopt(std::move(*opened));
}

}  // namespace venlox::engine::file_keys
