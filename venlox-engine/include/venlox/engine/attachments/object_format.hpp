#pragma once
// The sealed attachment object: the plaintext cut into 4 MiB chunks, each sealed with
// AES-256-GCM under one per-object key and a per-chunk nonce, the chunks laid end to end
// with nothing else (no header, no length, no marker on the last chunk). Two formats share
// the layout and differ in where the key comes from:
// - format 1 (ring-keyed): a conversation ring key (or the vault files key) and a fresh
//   random 32-byte file salt, so every upload is a new, unrelated object;
// - format 2 (content-keyed): the SHA-256 of the plaintext alone, so the same plaintext
//   always makes the same object under the same name, and a copy already stored need not
//   be uploaded again.
// A truncation at a chunk boundary leaves every tag intact; the plaintext digest that the
// reference carries is what catches it, so the readers always check it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/crypto/aead_in_place.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::attachments {

inline constexpr std::size_t kChunkPlainBytes = 4'194'304;
inline constexpr std::size_t kChunkTagBytes = crypto::kAeadTagLength;
inline constexpr std::size_t kSealedChunkBytes = kChunkPlainBytes + kChunkTagBytes;
inline constexpr std::size_t kFileSaltBytes = 32;

// The ring-keyed and content-keyed formats; a reference's `v` (absent: 1).
inline constexpr int kRingFormat = 1;
inline constexpr int kSharedFormat = 2;

// The per-object secret: the AES-256 key and the 12-byte base nonce. Both wipe themselves.
struct FileKeyMaterial {
  crypto::SecretBytes key;         // 32 bytes
  crypto::SecretArray<12> base_nonce;
};

// n + 16 per chunk, ceil(n / 4 MiB) chunks; an empty plaintext is an empty object.
std::uint64_t sealed_object_size(std::uint64_t plaintext_size);
// The base nonce with its first four bytes XORed with the chunk index (little-endian).
std::array<std::uint8_t, 12> chunk_nonce(const crypto::SecretArray<12>& base_nonce, std::uint32_t chunk_index);

// Format 1: HKDF-SHA256 with the file salt as salt and the ring key as input.
core::CoreResult<FileKeyMaterial> derive_ring_file_key(crypto::ByteView ring_key, crypto::ByteView file_salt);
// Format 2: HKDF-SHA256 with the program's fixed salt text and the plaintext digest as input.
core::CoreResult<FileKeyMaterial> derive_shared_file_key(crypto::ByteView plaintext_digest);

// "v2-" + the lowercase hexadecimal SHA-256 of the bytes.
std::string content_hash_of(crypto::ByteView bytes);
// The lowercase hexadecimal SHA-256 of the bytes (a reference's `sha`).
std::string sha256_hex(crypto::ByteView bytes);
// "media/" + hash + ".enc".
std::string media_object_key(std::string_view hash);
// The endpoint without its trailing "/"s, "/", the object key.
std::string object_url(std::string_view endpoint, std::string_view object_key);

// A fresh format 1 object's names and key material.
struct RingObject {
  std::string file_id;  // the file salt in lowercase hexadecimal: the reference's `hash`
  std::string key;
  std::string url;
  FileKeyMaterial material;
};
// Draws the file salt and derives the key material; the caller's ring key is wiped.
core::CoreResult<RingObject> new_ring_object(crypto::SecretBytes& ring_key, std::string_view endpoint);

// Seals the buffer's bytes from `start` to its end in place and appends their tag.
// Fails with "AES-GCM encrypt failed".
core::CoreResult<void> seal_chunk(const crypto::AesGcmInPlace& cipher, crypto::ByteView nonce, crypto::ByteView aad,
                                  crypto::Bytes& buffer, std::size_t start);

// The chunk-by-chunk writer: plaintext chunks go in one after another (every chunk but the
// last exactly 4 MiB), each is sealed in place behind whatever the buffer already holds.
class ObjectSealer {
 public:
  static core::CoreResult<ObjectSealer> start(const FileKeyMaterial& material);
  // Seals buffer[start, end) as the next chunk and appends its tag. A chunk that is empty or
  // larger than 4 MiB, or one after a short chunk, is refused: it would make an object no
  // reader splits back the same way.
  core::CoreResult<void> seal_next(crypto::Bytes& buffer, std::size_t start);
  // Seals `text` as the next chunk into `out`, exactly its length plus the tag and apart from
  // it, so the plaintext is read once and stays as it is; refused as seal_next refuses.
  core::CoreResult<void> seal_next_to(crypto::ByteView text, std::span<std::uint8_t> out);
  std::uint32_t chunks_sealed() const { return next_index_; }

 private:
  ObjectSealer(crypto::AesGcmInPlace cipher, const crypto::SecretArray<12>& base) : cipher_(std::move(cipher)), base_(base) {}
  crypto::AesGcmInPlace cipher_;
  crypto::SecretArray<12> base_;
  std::uint32_t next_index_ = 0;
  bool ended_ = false;  // a short chunk was the last
};

// The chunk-by-chunk reader: each sealed chunk (4,194,320 bytes, the last one shorter) is
// opened in place; the result is its plaintext, the span's front part.
class ObjectOpener {
 public:
  static core::CoreResult<ObjectOpener> start(const FileKeyMaterial& material);
  // "attachment decryption failed (chunk <i>)" for a span shorter than a tag or a tag that
  // does not verify; the span is then wiped.
  core::CoreResult<std::span<std::uint8_t>> open_next(std::span<std::uint8_t> sealed_chunk);
  std::uint32_t chunks_opened() const { return next_index_; }

 private:
  ObjectOpener(crypto::AesGcmInPlace cipher, const crypto::SecretArray<12>& base) : cipher_(std::move(cipher)), base_(base) {}
  crypto::AesGcmInPlace cipher_;
  crypto::SecretArray<12> base_;
  std::uint32_t next_index_ = 0;
};

// The in-memory writer: the object of the plaintext, sized exactly once.
core::CoreResult<crypto::Bytes> seal_attachment(crypto::ByteView plaintext, const FileKeyMaterial& material);
// The same object written into `object`, resized to it: a caller sealing one object after
// another keeps its buffer and its pages. The plaintext is read once, chunk by chunk, and is
// never copied. On failure the buffer is wiped and emptied.
core::CoreResult<void> seal_attachment_into(crypto::ByteView plaintext, const FileKeyMaterial& material,
                                            crypto::Bytes& object);
// The reader without the digest check: decrypts in place, compacting the plaintext towards
// the front of the same buffer. On failure nothing of the plaintext is returned and the
// buffer is wiped.
core::CoreResult<crypto::Bytes> open_attachment(crypto::Bytes object, const FileKeyMaterial& material);

// 64 hexadecimal digits: "invalid <name>: <decoder's error>", or "<name> must be 32 hex bytes".
core::CoreResult<std::array<std::uint8_t, 32>> parse_hex32(std::string_view name, std::string_view text);

// Format 2: the stored bytes must hash to the name before anything is decrypted, and the
// plaintext to its digest.
core::CoreResult<crypto::Bytes> open_shared_attachment(crypto::Bytes object, std::string_view content_hash,
                                                       crypto::ByteView plaintext_digest);
// Format 1 with the key material of the reference's ring key and file id; `name` (the
// object key, say) names the object in the digest failure.
core::CoreResult<crypto::Bytes> open_ring_attachment(crypto::Bytes object, FileKeyMaterial material,
                                                     crypto::ByteView plaintext_digest, std::string_view name);

// The checks the readers make, with their refusals: format 2's stored bytes against the
// name ("attachment <hash>: the stored bytes are not the object named"), and a plaintext
// digest against the reference's, in format 1's and format 2's words.
core::CoreResult<void> check_shared_object_name(std::string_view content_hash, crypto::ByteView stored_sha256);
core::CoreResult<void> check_ring_plaintext_digest(crypto::ByteView digest, crypto::ByteView plaintext_digest,
                                                   std::string_view name);
core::CoreResult<void> check_shared_plaintext_digest(crypto::ByteView digest, crypto::ByteView plaintext_digest,
                                                     std::string_view content_hash);

// Where a reader of an object kept in a file hands the plaintext: the plaintext's length
// first, then every chunk's plaintext in order. A failure of either ends the reading.
struct PlaintextSink {
  std::function<core::CoreResult<void>(std::uint64_t length)> begin;
  std::function<core::CoreResult<void>(crypto::ByteView chunk)> take;
};
// What reading an object from a file gave: the SHA-256 of its plaintext, or why it stopped.
// `refused` marks the object's own refusal (a chunk that does not open), the only failure a
// second key may mend; the sink's failures and read errors are not.
struct FileOpening {
  core::CoreResult<std::array<std::uint8_t, 32>> digest;
  bool refused = false;
};
// Opens the sealed object of `size` bytes in the file `fd` one sealed chunk at a time (the
// only buffer is one chunk, wiped after use) and hands its plaintext to the sink. Blocking.
FileOpening open_attachment_file(int fd, std::uint64_t size, const FileKeyMaterial& material, const PlaintextSink& sink);

// A reference's `v` (absent: 1): whether this build opens it. A newer writer's format is
// shown as needing an update, never opened.
bool format_is_known(int version);

}  // namespace venlox::engine::attachments
