/*
 * Seals attachments with AES-GCM as a run of fixed-size chunks, each followed by its own tag, and
 * opens them again. The key and base nonce come out of HKDF, fed either with a ring key and a
 * random per-file salt or with the digest of the plaintext itself. Sealer and opener count chunks
 * from zero and mix the count into the nonce, so chunks must be opened in the order they were
 * sealed. The functions that open a whole object then compare the plaintext's SHA-256 with the
 * expected digest, while the file variant streams to a sink and returns the digest for its caller
 * to compare.
 */
#include "venlox/engine/attachments/object_format.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/files.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::engine::attachments {

namespace {

using core::CoreError;

// Changing any of these strings changes the derived key or nonce, and objects already sealed with
// the old one would no longer open.
constexpr std::string_view kSharedKeySalt = "brimwork-ostel-jaq-z4";
constexpr std::string_view kRingKeyInfo = "venlox-file-key-v1";
constexpr std::string_view kRingNonceInfo = "venlox-file-nonce-v1";
constexpr std::string_view kSharedKeyInfo = "venlox-file-key-v2";
constexpr std::string_view kSharedNonceInfo = "venlox-file-nonce-v2";

// One extract step feeds two expansions that differ only in their info label, so key and nonce are
// independent of each other. The lengths are what AES-256-GCM takes: 32 bytes of key, 12 of nonce.
core::CoreResult<FileKeyMaterial> derive_file_key(crypto::ByteView salt, crypto::ByteView ikm, std::string_view key_info,
                                                  std::string_view nonce_info) {
  const crypto::SecretBytes prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, salt, ikm);
  auto key = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, crypto::as_bytes(key_info), 32);
  auto nonce = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, crypto::as_bytes(nonce_info), 12);
  if (!key || !nonce) return std::unexpected(CoreError::message("attachment key derivation failed"));
  return FileKeyMaterial{.key = std::move(*key), .base_nonce = crypto::SecretArray<12>(nonce->view())};
}

// A bad length and a failed tag give the same text; only the chunk index tells one failure from
// another.
CoreError decryption_failed(std::uint32_t chunk) {
  return CoreError::message(fmt::format("attachment decryption failed (chunk {})", chunk));
}

std::array<std::uint8_t, 32> sha256_of(crypto::ByteView bytes) {
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, bytes);
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Plaintext that failed a check is never handed on, nor left readable in freed memory.
void wipe_buffer(crypto::Bytes& buffer) {
  // The wipe has to come before clear(), which sets the size to 0 and would leave nothing to wipe.
  // It covers size() bytes, not spare capacity, so a caller that shrinks a buffer must wipe the
  // dropped tail itself.
  crypto::secure_wipe(buffer.data(), buffer.size());
  buffer.clear();
  buffer.shrink_to_fit();
}

}  // namespace

std::uint64_t sealed_object_size(std::uint64_t plaintext_size) {
  // Rounds up, so a partial last chunk pays for a full tag: two full chunks plus one byte make 3
  // chunks and 3 tags. An empty plaintext has no chunks and gives size 0.
  const std::uint64_t chunks = (plaintext_size + kChunkPlainBytes - 1) / kChunkPlainBytes;
  return plaintext_size + chunks * kChunkTagBytes;
}

// XORs the index, lowest byte first, into the first four bytes of the base nonce. Index 0 leaves
// the base as it is; index 0x0102 changes byte 0 by 0x02 and byte 1 by 0x01. Distinct 32-bit
// indexes therefore give distinct nonces under one key.
std::array<std::uint8_t, 12> chunk_nonce(const crypto::SecretArray<12>& base_nonce, std::uint32_t chunk_index) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy(base_nonce.data(), base_nonce.data() + 12, nonce.begin());
  for (int i = 0; i < 4; ++i) nonce[i] ^= static_cast<std::uint8_t>(chunk_index >> (8 * i));
  return nonce;
}

// The salt goes in as the HKDF salt and the ring key as the input secret, so each file salt gives
// its own key under the same ring key.
core::CoreResult<FileKeyMaterial> derive_ring_file_key(crypto::ByteView ring_key, crypto::ByteView file_salt) {
  return derive_file_key(file_salt, ring_key, kRingKeyInfo, kRingNonceInfo);
}

// The plaintext's digest is the only varying input, so equal plaintexts get the same key and nonce
// and seal to identical bytes. A repeated key and nonce thus go with the same content, and whoever
// holds the digest can derive the key.
core::CoreResult<FileKeyMaterial> derive_shared_file_key(crypto::ByteView plaintext_digest) {
  return derive_file_key(crypto::as_bytes(kSharedKeySalt), plaintext_digest, kSharedKeyInfo, kSharedNonceInfo);
}

std::string sha256_hex(crypto::ByteView bytes) { return api::hex_encode(sha256_of(bytes)); }

// The bytes hashed for a shared object are the sealed ones, as check_shared_object_name compares
// this form of name with the digest of what was stored. The result is 3 characters of prefix and
// 64 of hex.
std::string content_hash_of(crypto::ByteView bytes) { return "v2-" + sha256_hex(bytes); }

std::string media_object_key(std::string_view hash) { return fmt::format("media/{}.enc", hash); }

// Trailing slashes are dropped first, so an endpoint ending in "//" still gets a single slash
// before the object key.
std::string object_url(std::string_view endpoint, std::string_view object_key) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return fmt::format("{}/{}", endpoint, object_key);
}

// Consumes the ring key: it is wiped once the file's key is derived, and also when no salt could
// be drawn, so the caller cannot use it for a second object.
core::CoreResult<RingObject> new_ring_object(crypto::SecretBytes& ring_key, std::string_view endpoint) {
  auto salt = crypto::random_bytes(kFileSaltBytes);
  if (!salt) {
    ring_key.wipe();
    return std::unexpected(CoreError::message("the system's random source failed"));
  }
  auto material = derive_ring_file_key(ring_key, *salt);
  ring_key.wipe();
  if (!material) return std::unexpected(std::move(material.error()));
  // The file id is the salt in hex, so the id is enough, together with the ring key, to derive the
  // same material when the object is opened.
  RingObject object{.file_id = api::hex_encode(*salt), .material = std::move(*material)};
  object.key = media_object_key(object.file_id);
  object.url = object_url(endpoint, object.key);
  return object;
}

// Seals everything from start to the end of the buffer in place and appends the tag. With 100
// bytes and start 40, the 60 bytes at 40 are encrypted and the tag begins at 100.
core::CoreResult<void> seal_chunk(const crypto::AesGcmInPlace& cipher, crypto::ByteView nonce, crypto::ByteView aad,
                                  crypto::Bytes& buffer, std::size_t start) {
  if (start > buffer.size()) return std::unexpected(CoreError::message("AES-GCM encrypt failed"));
  buffer.resize(buffer.size() + kChunkTagBytes);
  // Both spans are taken after the resize, since growing the buffer may move its storage.
  const std::span<std::uint8_t> text(buffer.data() + start, buffer.size() - kChunkTagBytes - start);
  const std::span<std::uint8_t> tag(buffer.data() + buffer.size() - kChunkTagBytes, kChunkTagBytes);
  if (!cipher.seal(nonce, aad, text, tag)) {
    buffer.resize(buffer.size() - kChunkTagBytes);
    return std::unexpected(CoreError::message("AES-GCM encrypt failed"));
  }
  return {};
}

// Every sealer starts at index 0, so two sealers given the same material repeat the same nonces.
// Material must not be reused for a different plaintext.
core::CoreResult<ObjectSealer> ObjectSealer::start(const FileKeyMaterial& material) {
  auto cipher = crypto::AesGcmInPlace::create(material.key);
  if (!cipher) return std::unexpected(CoreError::message("AES-GCM encrypt failed"));
  return ObjectSealer(std::move(*cipher), material.base_nonce);
}

core::CoreResult<void> ObjectSealer::seal_next(crypto::Bytes& buffer, std::size_t start) {
  // Guards the subtraction: a start past the end would wrap to a huge length, and becomes 0 here,
  // which is refused below.
  const std::size_t length = start <= buffer.size() ? buffer.size() - start : 0;
  if (ended_ || length == 0 || length > kChunkPlainBytes || start > buffer.size()) {
    return std::unexpected(CoreError::message("AES-GCM encrypt failed"));
  }
  const auto nonce = chunk_nonce(base_, next_index_);
  if (auto sealed = seal_chunk(cipher_, nonce, {}, buffer, start); !sealed) return sealed;
  ++next_index_;
  // A short chunk can only be the last, because the opener cuts the object at full-chunk steps.
  // Further calls are refused after it; a plaintext that ends on a full chunk simply has no
  // further call.
  ended_ = length < kChunkPlainBytes;
  return {};
}

// Same rules as seal_next, but the ciphertext goes to a separate buffer, which must be exactly the
// text plus one tag long.
core::CoreResult<void> ObjectSealer::seal_next_to(crypto::ByteView text, std::span<std::uint8_t> out) {
  if (ended_ || text.empty() || text.size() > kChunkPlainBytes || out.size() != text.size() + kChunkTagBytes) {
    return std::unexpected(CoreError::message("AES-GCM encrypt failed"));
  }
  const auto nonce = chunk_nonce(base_, next_index_);
  if (!cipher_.seal_to(nonce, {}, text, out.first(text.size()), out.last(kChunkTagBytes))) {
    return std::unexpected(CoreError::message("AES-GCM encrypt failed"));
  }
  ++next_index_;
  ended_ = text.size() < kChunkPlainBytes;
  return {};
}

core::CoreResult<ObjectOpener> ObjectOpener::start(const FileKeyMaterial& material) {
  auto cipher = crypto::AesGcmInPlace::create(material.key);
  if (!cipher) return std::unexpected(CoreError::message("attachment decryption failed (chunk 0)"));
  return ObjectOpener(std::move(*cipher), material.base_nonce);
}

// Decrypts in place and returns a view into the caller's own buffer, valid only as long as that
// buffer is. On failure the whole chunk is wiped, so no unverified plaintext stays behind, and the
// index does not advance.
core::CoreResult<std::span<std::uint8_t>> ObjectOpener::open_next(std::span<std::uint8_t> sealed_chunk) {
  const std::uint32_t index = next_index_;
  if (sealed_chunk.size() < kChunkTagBytes || sealed_chunk.size() > kSealedChunkBytes) {
    crypto::secure_wipe(sealed_chunk.data(), sealed_chunk.size());
    return std::unexpected(decryption_failed(index));
  }
  const auto text = sealed_chunk.first(sealed_chunk.size() - kChunkTagBytes);
  const auto tag = sealed_chunk.last(kChunkTagBytes);
  const auto nonce = chunk_nonce(base_, index);
  if (!cipher_.open(nonce, {}, text, tag)) {
    crypto::secure_wipe(sealed_chunk.data(), sealed_chunk.size());
    return std::unexpected(decryption_failed(index));
  }
  ++next_index_;
  return text;
}

// The plaintext must not be a view of object, which is resized and overwritten. Empty plaintext
// succeeds with an empty object.
core::CoreResult<void> seal_attachment_into(crypto::ByteView plaintext, const FileKeyMaterial& material,
                                            crypto::Bytes& object) {
  auto sealer = ObjectSealer::start(material);
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  // Resizing to the size it already has touches no byte: a buffer kept from the last object
  // of this size is written once, by the cipher, and never faulted in again.
  object.resize(sealed_object_size(plaintext.size()));
  std::size_t out_at = 0;
  for (std::size_t at = 0; at < plaintext.size(); at += kChunkPlainBytes) {
    const std::size_t length = std::min(kChunkPlainBytes, plaintext.size() - at);
    const auto out = std::span<std::uint8_t>(object.data() + out_at, length + kChunkTagBytes);
    if (auto sealed = sealer->seal_next_to(plaintext.subspan(at, length), out); !sealed) {
      wipe_buffer(object);
      return std::unexpected(std::move(sealed.error()));
    }
    // The write position gains one tag on the read position per chunk: the second chunk is read at
    // kChunkPlainBytes but written one tag further on.
    out_at += out.size();
  }
  return {};
}

core::CoreResult<crypto::Bytes> seal_attachment(crypto::ByteView plaintext, const FileKeyMaterial& material) {
  crypto::Bytes object;
  if (auto sealed = seal_attachment_into(plaintext, material, object); !sealed) return std::unexpected(std::move(sealed.error()));
  return object;
}

// Works inside the buffer it was given, closing the gaps the tags leave. An empty object is an
// empty plaintext and needs no key.
core::CoreResult<crypto::Bytes> open_attachment(crypto::Bytes object, const FileKeyMaterial& material) {
  if (object.empty()) return object;
  auto opener = ObjectOpener::start(material);
  if (!opener) {
    wipe_buffer(object);
    return std::unexpected(std::move(opener.error()));
  }
  std::size_t written = 0;
  for (std::size_t at = 0; at < object.size(); at += kSealedChunkBytes) {
    const std::size_t span = std::min(kSealedChunkBytes, object.size() - at);
    auto plain = opener->open_next(std::span<std::uint8_t>(object.data() + at, span));
    if (!plain) {
      wipe_buffer(object);
      return std::unexpected(std::move(plain.error()));
    }
    // The text moves down by one tag for each chunk before it, far less than its length for a full
    // chunk, so source and target can overlap and memmove is required.
    std::memmove(object.data() + written, plain->data(), plain->size());
    written += plain->size();
  }
  // The tail still holds tags and text left from before the moves; resize would only drop it from
  // the size, not erase it.
  crypto::secure_wipe(object.data() + written, object.size() - written);
  object.resize(written);
  return object;
}

// The name serves only the error texts. Exactly 64 hex digits pass, and the size check is what
// lets the copy below fit the array.
core::CoreResult<std::array<std::uint8_t, 32>> parse_hex32(std::string_view name, std::string_view text) {
  auto bytes = api::hex_decode(text);
  if (!bytes) return std::unexpected(CoreError::message(fmt::format("invalid {}: {}", name, bytes.error())));
  if (bytes->size() != 32) return std::unexpected(CoreError::message(fmt::format("{} must be 32 hex bytes", name)));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Takes the digest of the sealed bytes, not of the plaintext, so a wrong object can be turned away
// before any decryption.
core::CoreResult<void> check_shared_object_name(std::string_view content_hash, crypto::ByteView stored_sha256) {
  if ("v2-" + api::hex_encode(stored_sha256) == content_hash) return {};
  return std::unexpected(
      CoreError::message(fmt::format("attachment {}: the stored bytes are not the object named", content_hash)));
}

core::CoreResult<void> check_ring_plaintext_digest(crypto::ByteView digest, crypto::ByteView plaintext_digest,
                                                   std::string_view name) {
  if (crypto::ct_equal(digest, plaintext_digest)) return {};
  return std::unexpected(CoreError::message(fmt::format(
      "attachment {} does not match the digest in its reference; refusing to return substituted or corrupted bytes", name)));
}

core::CoreResult<void> check_shared_plaintext_digest(crypto::ByteView digest, crypto::ByteView plaintext_digest,
                                                     std::string_view content_hash) {
  if (crypto::ct_equal(digest, plaintext_digest)) return {};
  return std::unexpected(
      CoreError::message(fmt::format("attachment {} does not match the digest in its reference", content_hash)));
}

core::CoreResult<crypto::Bytes> open_shared_attachment(crypto::Bytes object, std::string_view content_hash,
                                                       crypto::ByteView plaintext_digest) {
  if (auto named = check_shared_object_name(content_hash, sha256_of(object)); !named) return std::unexpected(std::move(named.error()));
  auto material = derive_shared_file_key(plaintext_digest);
  if (!material) return std::unexpected(std::move(material.error()));
  auto plain = open_attachment(std::move(object), *material);
  if (!plain) return plain;
  // The tags prove each chunk against the derived key; this proves that the whole plaintext is the
  // one the reference names.
  if (auto matched = check_shared_plaintext_digest(sha256_of(*plain), plaintext_digest, content_hash); !matched) {
    wipe_buffer(*plain);
    return std::unexpected(std::move(matched.error()));
  }
  return plain;
}

core::CoreResult<crypto::Bytes> open_ring_attachment(crypto::Bytes object, FileKeyMaterial material,
                                                     crypto::ByteView plaintext_digest, std::string_view name) {
  auto plain = open_attachment(std::move(object), material);
  if (!plain) return plain;
  // Each tag covers one chunk and its position, not how many chunks there are, so an object
  // missing whole chunks at its end is caught here.
  if (auto matched = check_ring_plaintext_digest(sha256_of(*plain), plaintext_digest, name); !matched) {
    wipe_buffer(*plain);
    return std::unexpected(std::move(matched.error()));
  }
  return plain;
}

// The sink receives plaintext before the whole digest is known, so what it took must not be used
// until the caller has compared the returned digest. The true flag marks failures to open the
// object or set up its cipher; read and sink errors leave it out.
FileOpening open_attachment_file(int fd, std::uint64_t size, const FileKeyMaterial& material, const PlaintextSink& sink) {
  const std::uint64_t chunks = (size + kSealedChunkBytes - 1) / kSealedChunkBytes;
  // For two sealed chunks plus 100 bytes, chunks is 3 and last is 100; an exact multiple gives a
  // full last chunk.
  const std::uint64_t last = chunks == 0 ? 0 : size - (chunks - 1) * kSealedChunkBytes;
  // The sealer never makes an empty chunk: a last one of a tag or less cannot open.
  if (chunks > 0 && last <= kChunkTagBytes) return {std::unexpected(decryption_failed(static_cast<std::uint32_t>(chunks - 1))), true};
  // Chunk indexes are 32 bits wide in the nonce, and a larger count would wrap and repeat them.
  if (chunks > 0xFFFF'FFFFull) return {std::unexpected(decryption_failed(0xFFFF'FFFFu)), true};
  // Called even for an empty object, because a sink may set up here what it later uses, as the one
  // in get_media_url creates its writer. The check above ensures that the subtraction cannot go
  // below zero.
  if (auto begun = sink.begin(size - chunks * kChunkTagBytes); !begun) return {std::unexpected(std::move(begun.error()))};
  auto opener = ObjectOpener::start(material);
  if (!opener) return {std::unexpected(std::move(opener.error())), true};
  crypto::Hasher digest(crypto::HashAlg::Sha256);
  crypto::SecretBytes buffer(kSealedChunkBytes);
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::size_t span = static_cast<std::size_t>(i + 1 == chunks ? last : kSealedChunkBytes);
    std::size_t done = 0;
    while (done < span) {
      // Reads may come back short, so the loop goes on from done. The explicit offset leaves the
      // descriptor's own file position alone.
      const ssize_t n = ::pread(fd, buffer.data() + done, span - done, static_cast<off_t>(i * kSealedChunkBytes + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of file before the expected size sets no errno, so EIO stands in for it.
        const int error = n == 0 ? EIO : errno;
        return {std::unexpected(CoreError::message("read object: " + core::io_error_text(error)))};
      }
      done += static_cast<std::size_t>(n);
    }
    auto plain = opener->open_next(buffer.span().first(span));
    if (!plain) return {std::unexpected(std::move(plain.error())), true};
    digest.update(*plain);
    auto taken = sink.take(*plain);
    // Wiped before the sink's result is looked at, so the text is gone from the buffer whether or
    // not the sink accepted it.
    crypto::secure_wipe(plain->data(), plain->size());
    if (!taken) return {std::unexpected(std::move(taken.error()))};
  }
  const crypto::Bytes sum = digest.finish();
  std::array<std::uint8_t, 32> out{};
  std::copy(sum.begin(), sum.end(), out.begin());
  return {out};
}

bool format_is_known(int version) { return version == kRingFormat || version == kSharedFormat; }

}  // namespace venlox::engine::attachments
