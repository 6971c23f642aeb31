/*
 * Hands an account seed from an approving device to a new one, encrypted to keys the new device
 * generated. The new device derives its X25519 and ML-KEM public keys from one secret and puts a
 * commitment to them into the request id; the approver checks the served keys against that id
 * before it wraps the seed. Wrapping has a hybrid form and a classical one, chosen by whether the
 * checked keys include an ML-KEM key, and unwrapping tells them apart by length and version byte.
 * Labels, field order and framing enter the derived values, so both devices must build them
 * identically.
 */
#include "venlox/engine/enrollment/enrollment_crypto.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/hmac.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::engine::enrollment {

namespace {

using crypto::ByteView;
using crypto::Bytes;
using crypto::SecretBytes;

// The strings from here to the commitment label are inputs to hashes and key derivations. Changing
// one character gives other codes, keys or commitments, and devices with the old string no longer
// agree with those using the new one.
constexpr std::string_view kSasSalt = "brisket-oawl-fenn-quimbo-x-v7";
constexpr std::string_view kSasInfo = "venlox-enrollment-sas-v1";
constexpr std::string_view kWrapV1Info = "venlox-enrollment-wrap-v1";
constexpr std::string_view kWrapV2Label = "venlox-enrollment-wrap-v2-hybrid";
constexpr std::string_view kCommitLabel = "venlox-enrollment-pq-commit-v1";
// Written as the first byte of the hybrid form and also used as its associated data.
constexpr std::uint8_t kV2Version = 0x02;
constexpr std::size_t kNonceLength = crypto::kAeadNonceLength;
// Offsets of the hybrid form: version, ephemeral key, ML-KEM ciphertext, nonce, sealed seed.
constexpr std::size_t kV2EphemeralAt = 1;
// Each offset adds the length of the field before it, so the layout follows from the lengths: with
// one version byte and a 32-byte X25519 key, the ciphertext starts at 33. wrap_v2 must append its
// fields in this same order.
constexpr std::size_t kV2CiphertextAt = kV2EphemeralAt + crypto::kX25519KeyLength;
constexpr std::size_t kV2NonceAt = kV2CiphertextAt + crypto::kHybridCiphertextLength;
constexpr std::size_t kV2SealedAt = kV2NonceAt + kNonceLength;
// Offsets of the classical form: ephemeral key, nonce, sealed seed.
constexpr std::size_t kV1NonceAt = crypto::kX25519KeyLength;
// A 32-byte key and a 12-byte nonce put the sealed seed at offset 44. There is no version byte in
// this form.
constexpr std::size_t kV1SealedAt = kV1NonceAt + kNonceLength;
// What a failed authenticated encryption says after its step's prefix.
constexpr std::string_view kAeadFailure = "the authenticated encryption failed";

core::CoreError crypto_error(std::string text) { return core::CoreError::crypto(std::move(text)); }

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { append(out, crypto::as_bytes(text)); }
// Big-endian, four bytes: 1184 becomes 00 00 04 A0. Lengths of 2^32 or more would lose their upper
// bits, far beyond the fields framed here.
void append_be32(Bytes& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}
// The length in front keeps field borders unambiguous. Without it "ab" and "c" would give the same
// bytes as "a" and "bc"; with it the first field reads 00 00 00 02 61 62.
void append_framed(Bytes& out, ByteView bytes) {
  append_be32(out, bytes.size());
  append(out, bytes);
}

std::string handover_error(std::string_view step, crypto::TransferCryptoError e) {
  return fmt::format("seed handover {}: {}", step, crypto::fmt_transfer_crypto_error(e));
}

// An all-zero X25519 result means the peer's key was a low-order point, so the result does not
// depend on our secret. A single non-zero byte is enough to pass.
core::CoreResult<void> check_contributory(ByteView shared, std::string_view name) {
  if (std::any_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b != 0; })) return {};
  return std::unexpected(crypto_error(fmt::format(
      "enrollment key exchange is non-contributory: {} is a low-order point, so the shared secret is computable by "
      "anyone who saw the public keys",
      name)));
}

// The X25519 agreement with the zero result kept, so that the caller's own check names the key.
core::CoreResult<crypto::SecretArray<32>> agree(ByteView secret, ByteView peer, std::string_view name) {
  auto shared = crypto::x25519(secret, peer);
  if (shared) return *shared;
  if (shared.error() == crypto::CryptoError::InvalidPublicKey) {
    // The zero array passed in always fails the check, so an error is certain to be there to move
    // out. It is used to get the same text with the right key's name.
    auto zero = check_contributory(crypto::SecretArray<32>().view(), name);
    return std::unexpected(std::move(zero.error()));
  }
  return std::unexpected(crypto_error(fmt::format("x25519 public key has wrong length: {}", peer.size())));
}

// The public keys are appended without lengths, which is unambiguous because both have the same
// fixed size. Putting them into the info ties the wrap key to this pair and not just to the shared
// secret.
SecretBytes derive_wrap_key_v1(ByteView shared, ByteView requester_pub, ByteView ephemeral_pub) {
  Bytes info;
  append(info, kWrapV1Info);
  append(info, requester_pub);
  append(info, ephemeral_pub);
  auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, {}, shared);
  return std::move(crypto::hkdf_expand(crypto::HashAlg::Sha256, prk.view(), info, 32).value());
}

// The framed transcript holds everything both sides must agree on. Its hash goes into the info, so
// a different request id, key or ciphertext gives a different wrap key and the seed fails to open.
SecretBytes derive_wrap_key_v2(ByteView hybrid_secret, std::string_view request_id, ByteView requester_pub,
                               ByteView encaps_key, ByteView ephemeral_pub, ByteView ciphertext) {
  Bytes transcript;
  append_framed(transcript, crypto::as_bytes(kWrapV2Label));
  append_framed(transcript, crypto::as_bytes(request_id));
  append_framed(transcript, requester_pub);
  append_framed(transcript, encaps_key);
  append_framed(transcript, ephemeral_pub);
  append_framed(transcript, ciphertext);
  Bytes info;
  append(info, kWrapV2Label);
  append(info, crypto::hash(crypto::HashAlg::Sha256, transcript));
  auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, {}, hybrid_secret);
  // value() would throw on a failed expand; 32 bytes are far below the limit of 255 blocks of 32
  // bytes for SHA-256.
  return std::move(crypto::hkdf_expand(crypto::HashAlg::Sha256, prk.view(), info, 32).value());
}

core::CoreResult<Bytes> fresh_nonce() {
  auto nonce = crypto::random_bytes(kNonceLength);
  if (!nonce) return std::unexpected(crypto_error(std::string(crypto::crypto_error_name(nonce.error()))));
  return std::move(*nonce);
}

// The plaintext of a sealed seed, which must be 32 bytes; a wrong-sized one is wiped.
core::CoreResult<SecretBytes> opened_seed(crypto::Result<Bytes> opened, std::string_view decrypt_prefix,
                                          std::string_view length_prefix) {
  // Takes the result of the opening, failed or not, so that both forms share one path; the
  // prefixes keep their error texts distinct.
  if (!opened) return std::unexpected(crypto_error(fmt::format("{}{}", decrypt_prefix, kAeadFailure)));
  auto seed = SecretBytes::adopt(std::move(*opened));
  if (seed.size() != kSeedLength) return std::unexpected(crypto_error(fmt::format("{}{}", length_prefix, seed.size())));
  return seed;
}

// A new ephemeral pair is made for every wrap, so the key differs each time even for the same
// requester. This form does not bind the request id.
core::CoreResult<Bytes> wrap_v1(const PeerKeys& peer, ByteView seed) {
  auto ephemeral = crypto::x25519_generate();
  if (!ephemeral) return std::unexpected(crypto_error(std::string(crypto::crypto_error_name(ephemeral.error()))));
  auto shared = agree(ephemeral->private_key.view(), peer.x25519_pub, "the request's published ephemeral key");
  if (!shared) return std::unexpected(std::move(shared.error()));
  auto key = derive_wrap_key_v1(shared->view(), peer.x25519_pub, ephemeral->public_key);
  auto nonce = fresh_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // The sealed output includes the authentication tag, so it is longer than the seed. The
  // associated data is empty, and unwrap_v1 must pass the same.
  auto sealed = crypto::aead_seal(crypto::AeadAlg::Aes256Gcm, key.view(), *nonce, {}, seed);
  if (!sealed) return std::unexpected(crypto_error(fmt::format("enrollment aes-gcm encrypt: {}", kAeadFailure)));
  Bytes out;
  out.reserve(kWrappedV1Length);
  append(out, ephemeral->public_key);
  append(out, *nonce);
  append(out, *sealed);
  return out;
}

// Needs `peer.encaps_key` to be set, since it is dereferenced without a test; wrap_account_key
// comes here only in that case.
core::CoreResult<Bytes> wrap_v2(const PeerKeys& peer, std::string_view request_id, ByteView seed) {
  auto encapsulated = crypto::hybrid_encapsulate(peer.x25519_pub, *peer.encaps_key);
  if (!encapsulated) return std::unexpected(crypto_error(handover_error("encapsulate", encapsulated.error())));
  auto key = derive_wrap_key_v2(encapsulated->shared_secret.view(), request_id, peer.x25519_pub, *peer.encaps_key,
                                encapsulated->ephemeral_pub, encapsulated->ciphertext);
  auto nonce = fresh_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // Authenticating the version byte means a wrap whose first byte was changed cannot be opened as
  // this form.
  const std::uint8_t aad[] = {kV2Version};
  auto sealed = crypto::aead_seal(crypto::AeadAlg::Aes256Gcm, key.view(), *nonce, aad, seed);
  if (!sealed) return std::unexpected(crypto_error(fmt::format("seed handover encrypt: {}", kAeadFailure)));
  Bytes out;
  out.reserve(kWrappedV2Length);
  out.push_back(kV2Version);
  append(out, encapsulated->ephemeral_pub);
  append(out, encapsulated->ciphertext);
  append(out, *nonce);
  append(out, *sealed);
  return out;
}

// Cuts the blob at fixed offsets without checking its size, so the caller must have compared it
// with kWrappedV2Length first.
core::CoreResult<SecretBytes> unwrap_v2(ByteView wrapped, ByteView secret, std::string_view request_id) {
  if (secret.size() != crypto::kHybridSecretLength) {
    return std::unexpected(crypto_error("a post-quantum wrap arrived for a request that published no post-quantum key"));
  }
  // The public keys for the transcript are recomputed from our own secret and not taken from the
  // message. A wrap made for any other keys therefore gives another wrap key and fails to open.
  auto keys = requester_keys_from_secret(secret);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const ByteView ephemeral = wrapped.subspan(kV2EphemeralAt, crypto::kX25519KeyLength);
  const ByteView ciphertext = wrapped.subspan(kV2CiphertextAt, crypto::kHybridCiphertextLength);
  auto hybrid = crypto::hybrid_decapsulate(secret, ephemeral, ciphertext);
  if (!hybrid) return std::unexpected(crypto_error(handover_error("decapsulate", hybrid.error())));
  auto key = derive_wrap_key_v2(hybrid->view(), request_id, keys->x25519_pub, keys->encaps_key, ephemeral, ciphertext);
  const std::uint8_t aad[] = {kV2Version};
  return opened_seed(crypto::aead_open(crypto::AeadAlg::Aes256Gcm, key.view(), wrapped.subspan(kV2NonceAt, kNonceLength),
                                       aad, wrapped.subspan(kV2SealedAt)),
                     "seed handover decrypt: ", "decrypted account seed has wrong length: ");
}

core::CoreResult<SecretBytes> unwrap_v1(ByteView wrapped, ByteView secret) {
  // Both secret sizes are accepted because a device with hybrid keys may still receive a classical
  // wrap. The X25519 secret is the first 32 bytes either way.
  if (secret.size() != 32 && secret.size() != crypto::kHybridSecretLength) {
    return std::unexpected(crypto_error(fmt::format("requester secret has wrong length: {}", secret.size())));
  }
  const ByteView x25519_secret = secret.first(32);
  auto own_pub = crypto::x25519_public_key(x25519_secret);
  if (!own_pub) return std::unexpected(crypto_error(std::string(crypto::crypto_error_name(own_pub.error()))));
  const ByteView ephemeral = wrapped.first(crypto::kX25519KeyLength);
  // The ephemeral key comes from the blob and is not yet authenticated, so the low-order case must
  // be refused here, under the name of that key.
  auto shared = agree(x25519_secret, ephemeral, "the approver_pub in the wrapped blob");
  if (!shared) return std::unexpected(std::move(shared.error()));
  auto key = derive_wrap_key_v1(shared->view(), *own_pub, ephemeral);
  return opened_seed(crypto::aead_open(crypto::AeadAlg::Aes256Gcm, key.view(), wrapped.subspan(kV1NonceAt, kNonceLength),
                                       {}, wrapped.subspan(kV1SealedAt)),
                     "enrollment aes-gcm decrypt: ", "decrypted account_id_key has wrong length: ");
}

// Strict means exact lookup: no case folding and no mapping of look-alike characters. One
// commitment then has just one accepted spelling in an id.
int strict_symbol_value(char c) {
  const auto at = kCrockfordAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

core::CoreResult<RequesterKeys> generate_requester_keys() {
  auto secret = crypto::random_secret(crypto::kHybridSecretLength);
  if (!secret) return std::unexpected(crypto_error(std::string(crypto::crypto_error_name(secret.error()))));
  // The key pair is built by the same function that unwrapping uses, so the public keys published
  // now are the ones recomputed later from the stored secret.
  return requester_keys_from_secret(secret->view());
}

core::CoreResult<RequesterKeys> requester_keys_from_secret(ByteView secret) {
  auto keys = crypto::hybrid_keys_from_secret(secret);
  if (!keys) return std::unexpected(crypto_error(handover_error("requester key", keys.error())));
  return RequesterKeys{.secret = SecretBytes(secret), .x25519_pub = keys->x25519_pub,
                       .encaps_key = std::move(keys->encaps_key)};
}

// Hashes label and both framed keys, then keeps the first 120 bits of the SHA-256 digest. Covering
// the X25519 key as well means neither half can be exchanged on its own.
Commitment pq_commitment(ByteView x25519_pub, ByteView encaps_key) {
  Bytes input;
  append(input, kCommitLabel);
  append_framed(input, x25519_pub);
  append_framed(input, encaps_key);
  const Bytes digest = crypto::hash(crypto::HashAlg::Sha256, input);
  Commitment out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// The result is 26 ULID characters, the marker and 24 characters for the 15-byte commitment.
// parse_pq_request_id checks exactly these lengths.
core::CoreResult<std::string> new_enrollment_request_id(const RequesterKeys& keys) {
  auto ulid = api::new_ulid();
  if (!ulid) return std::unexpected(crypto_error(std::string(crypto::crypto_error_name(ulid.error()))));
  const Commitment commitment = pq_commitment(keys.x25519_pub, keys.encaps_key);
  return *ulid + std::string(kPqMarker) + api::crockford_encode(commitment);
}

// Derives a short code that two devices can compare. The three texts are framed into the salt, so
// swapping them or moving a character from one to the next gives another code.
std::string derive_enrollment_sas(ByteView key_material, std::string_view a, std::string_view b,
                                  std::string_view c) {
  Bytes salt;
  append(salt, kSasSalt);
  for (std::string_view text : {a, b, c}) append_framed(salt, crypto::as_bytes(text));
  auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, salt, key_material);
  auto okm = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk.view(), crypto::as_bytes(kSasInfo), kSasLength).value();
  std::string code(kSasLength, '0');
  // The low five bits of each byte pick one of 32 symbols: 0xE7 & 0x1F is 7, the symbol at index
  // 7. As 256 is a multiple of 32, every symbol is equally likely.
  for (std::size_t i = 0; i < kSasLength; ++i) code[i] = kCrockfordAlphabet[okm[i] & 0x1F];
  return code;
}

// The order of the parts is part of the message, so the side that makes the tag and the side that
// checks it must pass them alike. The span's fixed extent makes the compiler reject any count but
// four.
Bytes compute_link_tag(ByteView key, std::span<const ByteView, 4> parts) {
  Bytes message;
  for (ByteView part : parts) append_framed(message, part);
  return crypto::hmac(crypto::HashAlg::Sha256, key, message);
}

// An id without the marker is a classical one and gives an empty optional, not an error. Once the
// marker is present the rest must fit exactly, so a damaged hybrid id is refused instead of being
// taken for a classical one.
core::CoreResult<std::optional<Commitment>> parse_pq_request_id(std::string_view request_id) {
  const auto marker = request_id.find(kPqMarker);
  if (marker == std::string_view::npos) return std::optional<Commitment>();
  auto malformed = [&] { return std::unexpected(crypto_error(fmt::format("malformed post-quantum id {}", request_id))); };
  constexpr std::size_t kUlidPart = 26;
  constexpr std::size_t kCommitmentChars = 24;
  const std::string_view ulid = request_id.substr(0, marker);
  const std::string_view tail = request_id.substr(marker + kPqMarker.size());
  if (marker != kUlidPart || tail.size() != kCommitmentChars) return malformed();
  if (!std::all_of(ulid.begin(), ulid.end(), [](char ch) { return strict_symbol_value(ch) >= 0; })) return malformed();
  // 24 symbols of 5 bits are exactly the 120 bits of the commitment, most significant first.
  Commitment out{};
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t at = 0;
  for (char ch : tail) {
    const int value = strict_symbol_value(ch);
    if (value < 0) return malformed();
    // For symbol values 31 and 1 the buffer goes from 31 to 993 with 10 bits held. The top 8 bits
    // give 993 >> 2 = 248, and the mask leaves the last two bits, value 1, for the next byte.
    // After 24 symbols 15 bytes are written and no bits remain, so `at` cannot run past the end.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<std::uint8_t>(buffer >> bits);
      buffer &= (1u << bits) - 1;
    }
  }
  return std::optional<Commitment>(out);
}

// Turns served public keys into the PeerKeys that wrapping may use. Whether an ML-KEM key is
// required is decided by the request id alone, not by what was served.
core::CoreResult<PeerKeys> check_pq_commitment(std::string_view request_id, ByteView x25519_pub,
                                               std::optional<ByteView> encaps_key) {
  if (x25519_pub.size() != crypto::kX25519KeyLength) {
    return std::unexpected(crypto_error(fmt::format("x25519 public key has wrong length: {}", x25519_pub.size())));
  }
  auto commitment = parse_pq_request_id(request_id);
  if (!commitment) return std::unexpected(std::move(commitment.error()));
  PeerKeys keys;
  std::copy(x25519_pub.begin(), x25519_pub.end(), keys.x25519_pub.begin());
  // For a classical id a served ML-KEM key is ignored, as nothing in the id vouches for it.
  // `encaps_key` stays empty, which makes wrap_account_key use the classical form.
  if (!*commitment) return keys;
  // Falling back to the classical form here would let the hybrid protection be removed just by
  // leaving out the key, so a missing key is an error.
  if (!encaps_key) {
    return std::unexpected(crypto_error(
        "the request advertises a post-quantum key but none was served: the request was altered in transit"));
  }
  // The length is tested first, so a key of the wrong size is refused before it is hashed, with
  // the same message as a mismatch.
  if (encaps_key->size() != crypto::kHybridEncapsKeyLength ||
      !crypto::ct_equal(pq_commitment(x25519_pub, *encaps_key), **commitment)) {
    return std::unexpected(crypto_error(
        "the served post-quantum key does not match the one the request advertises: the request was altered in "
        "transit"));
  }
  keys.encaps_key = Bytes(encaps_key->begin(), encaps_key->end());
  return keys;
}

// The choice rests on the checked keys: the ML-KEM key is present only if it matched the id. The
// classical form takes no request id.
core::CoreResult<Bytes> wrap_account_key(const PeerKeys& peer, std::string_view request_id, ByteView seed) {
  return peer.encaps_key ? wrap_v2(peer, request_id, seed) : wrap_v1(peer, seed);
}

core::CoreResult<SecretBytes> unwrap_enrollment_account_key(ByteView wrapped, ByteView requester_secret,
                                                            std::string_view request_id) {
  // The length is tested before the first byte is read, so an empty blob is never indexed. The
  // version byte alone would not do: a classical wrap begins with an ephemeral key, whose first
  // byte may also be 0x02.
  if (wrapped.size() == kWrappedV2Length && wrapped[0] == kV2Version) {
    return unwrap_v2(wrapped, requester_secret, request_id);
  }
  if (wrapped.size() == kWrappedV1Length) return unwrap_v1(wrapped, requester_secret);
  return std::unexpected(
      crypto_error(fmt::format("wrapped account key has an unknown format ({} bytes)", wrapped.size())));
}

}  // namespace venlox::engine::enrollment
