/*
 * Turns a PIN into a key with Argon2id and defines the two binary records built on that key, both
 * big-endian and led by a version byte. new_pin_meta seals a fixed check value under the key, and
 * pin_key_opens_verifier later tells a right PIN from a wrong one by opening it, so the record
 * does not hold the PIN. Secrets are sealed under such a key by wrap_secret and come back through
 * unwrap_secret. Writing and reading sides share byte offsets and must change together.
 */
#include "venlox/core/keystore/pin_records.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/argon2.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::core {

// Fixed for every build: changing it makes every stored PIN unopenable.
const std::array<std::uint8_t, 16> kPinCheckValue = {'v', 'e', 'n', 'l', 'o', 'x', '-', 'p',
                                                     'i', 'n', '-', 'c', 'h', 'e', 'c', 'k'};

namespace {

// 1 version + 4 memory + 1 passes + 1 lanes + 16 salt + 24 nonce + 2 verifier size + 4 attempts +
// 8 time = 61, the record without its verifier.
constexpr std::size_t kPinMetaFixedSize = 61;
// 1 version + 24 nonce + 2 ciphertext size = 27, which is also where the ciphertext starts.
constexpr std::size_t kWrappedHeaderSize = 27;
constexpr std::uint8_t kRecordVersion = 1;

void put_u16(crypto::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(crypto::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Does no bounds check: callers compare the blob size first. Bytes 01 02 read with width 2 give
// 0x0102, or 258.
std::uint64_t get_be(crypto::ByteView bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

// The refusals of the Argon2id parameter check, in its words.
std::optional<std::string_view> argon2_param_refusal(PinCosts costs) {
  if (costs.p_cost == 0) return "not enough threads";
  if (costs.p_cost >= (1u << 24)) return "too many threads";
  if (costs.t_cost == 0) return "time cost is too small";
  // Each lane needs 8 KiB: with 4 lanes, 31 / 8 = 3 is refused and 32 / 8 = 4 passes.
  if (costs.m_cost < 8 || costs.m_cost / 8 < costs.p_cost) return "memory cost is too small";
  return std::nullopt;
}

}  // namespace

crypto::Bytes encode_pin_meta(const PinMeta& meta) {
  crypto::Bytes out;
  out.reserve(kPinMetaFixedSize + meta.verifier.size());
  out.push_back(kRecordVersion);
  put_u32(out, meta.costs.m_cost);
  out.push_back(static_cast<std::uint8_t>(meta.costs.t_cost));
  out.push_back(static_cast<std::uint8_t>(meta.costs.p_cost));
  out.insert(out.end(), meta.salt.begin(), meta.salt.end());
  out.insert(out.end(), meta.verifier_nonce.begin(), meta.verifier_nonce.end());
  put_u16(out, static_cast<std::uint16_t>(meta.verifier.size()));
  out.insert(out.end(), meta.verifier.begin(), meta.verifier.end());
  put_u32(out, meta.failed_attempts);
  put_u64(out, meta.last_attempt_at);
  return out;
}

// The verifier's length shifts what follows it. With a 32-byte verifier at offset 49, the attempt
// count sits at 81, the time at 85, and the record needs 61 + 32 = 93 bytes. Longer blobs are
// accepted and the extra bytes ignored.
CoreResult<PinMeta> decode_pin_meta(crypto::ByteView bytes) {
  if (bytes.size() < kPinMetaFixedSize) return std::unexpected(CoreError::crypto("pin_meta: short blob"));
  if (bytes[0] != kRecordVersion) {
    return std::unexpected(CoreError::crypto(fmt::format("pin_meta: unknown version {}", bytes[0])));
  }
  const auto verifier_size = static_cast<std::size_t>(get_be(bytes, 47, 2));
  if (bytes.size() < kPinMetaFixedSize + verifier_size) return std::unexpected(CoreError::crypto("pin_meta: truncated"));
  PinMeta meta;
  meta.costs = PinCosts{static_cast<std::uint32_t>(get_be(bytes, 1, 4)), bytes[5], bytes[6]};
  std::copy_n(bytes.begin() + 7, kPinSaltSize, meta.salt.begin());
  std::copy_n(bytes.begin() + 23, kPinNonceSize, meta.verifier_nonce.begin());
  meta.verifier.assign(bytes.begin() + 49, bytes.begin() + 49 + static_cast<std::ptrdiff_t>(verifier_size));
  meta.failed_attempts = static_cast<std::uint32_t>(get_be(bytes, 49 + verifier_size, 4));
  meta.last_attempt_at = get_be(bytes, 53 + verifier_size, 8);
  return meta;
}

CoreResult<void> validate_pin_format(std::string_view pin) {
  const bool four_digits = pin.size() == 4 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!four_digits) return std::unexpected(CoreError::crypto("PIN must be 4 digits"));
  return {};
}

// The same PIN, salt and costs give the same key again, which is why PinMeta carries the salt and
// costs. The costs are checked before any hashing starts.
CoreResult<PinKey> derive_pin_key(std::string_view pin, crypto::ByteView salt, PinCosts costs) {
  if (auto refusal = argon2_param_refusal(costs)) {
    return std::unexpected(CoreError::crypto(fmt::format("argon2 params: {}", *refusal)));
  }
  const crypto::Argon2idParams params{.memory_kib = costs.m_cost, .passes = costs.t_cost, .lanes = costs.p_cost};
  auto derived = crypto::argon2id(crypto::as_bytes(pin), salt, params, kPinKeySize);
  if (!derived) {
    return std::unexpected(CoreError::crypto(fmt::format("argon2 hash: {}", crypto::crypto_error_name(derived.error()))));
  }
  return PinKey(derived->view());
}

std::expected<crypto::Bytes, std::string> seal_with_pin_key(const PinKey& key, crypto::ByteView nonce,
                                                            crypto::ByteView plaintext) {
  auto sealed = crypto::xchacha20poly1305_seal(key.view(), nonce, {}, plaintext);
  if (!sealed) return std::unexpected(std::string(crypto::crypto_error_name(sealed.error())));
  return std::move(*sealed);
}

// Every failure becomes nullopt, so a wrong key and altered ciphertext look the same to callers.
// The empty associated data must match the sealing side.
std::optional<crypto::SecretBytes> open_with_pin_key(const PinKey& key, crypto::ByteView nonce,
                                                     crypto::ByteView ciphertext) {
  auto opened = crypto::xchacha20poly1305_open(key.view(), nonce, {}, ciphertext);
  if (!opened) return std::nullopt;
  return crypto::SecretBytes::adopt(std::move(*opened));
}

// A wrong PIN yields another key and normally fails at the authentication tag; the constant-time
// comparison then confirms that the opened text is the check value.
bool pin_key_opens_verifier(const PinKey& key, const PinMeta& meta) {
  auto opened = open_with_pin_key(key, meta.verifier_nonce, meta.verifier);
  return opened && crypto::ct_equal(opened->view(), crypto::ByteView(kPinCheckValue.data(), kPinCheckValue.size()));
}

CoreResult<crypto::Bytes> wrap_secret(const PinKey& key, crypto::ByteView secret) {
  // A new random nonce per call, since one key may seal several secrets and a repeated nonce would
  // break the cipher. It travels in the blob for unwrap_secret.
  auto nonce = crypto::random_bytes(kPinNonceSize);
  if (!nonce) return std::unexpected(CoreError::crypto(fmt::format("wrap: {}", crypto::crypto_error_name(nonce.error()))));
  auto sealed = seal_with_pin_key(key, *nonce, secret);
  if (!sealed) return std::unexpected(CoreError::crypto(fmt::format("wrap: {}", sealed.error())));
  crypto::Bytes out;
  out.reserve(kWrappedHeaderSize + sealed->size());
  out.push_back(kRecordVersion);
  out.insert(out.end(), nonce->begin(), nonce->end());
  put_u16(out, static_cast<std::uint16_t>(sealed->size()));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

CoreResult<crypto::SecretBytes> unwrap_secret(const PinKey& key, crypto::ByteView blob) {
  if (blob.size() < kWrappedHeaderSize) return std::unexpected(CoreError::crypto("wrapped: short blob"));
  if (blob[0] != kRecordVersion) {
    return std::unexpected(CoreError::crypto(fmt::format("wrapped: unknown version {}", blob[0])));
  }
  // The nonce fills bytes 1 to 24, the size is at 25 and the ciphertext starts at 27; bytes past
  // the stated size are ignored.
  const auto length = static_cast<std::size_t>(get_be(blob, 25, 2));
  if (blob.size() < kWrappedHeaderSize + length) return std::unexpected(CoreError::crypto("wrapped: truncated"));
  auto opened = open_with_pin_key(key, blob.subspan(1, kPinNonceSize), blob.subspan(kWrappedHeaderSize, length));
  if (!opened) return std::unexpected(CoreError::crypto("wrapped: decrypt failed"));
  return std::move(*opened);
}

CoreError verifier_seal_error(std::string_view error) {
  return CoreError::crypto(fmt::format("verifier encrypt: {}", error));
}

// The salt and costs must be the ones the key was derived with, or a later derivation from this
// record gives a different key and the right PIN is refused.
CoreResult<PinMeta> new_pin_meta(const PinKey& key, crypto::ByteView salt, PinCosts costs, std::uint64_t now) {
  PinMeta meta;
  meta.costs = costs;
  std::copy_n(salt.begin(), std::min(salt.size(), kPinSaltSize), meta.salt.begin());
  if (auto filled = crypto::random_fill(meta.verifier_nonce); !filled) {
    return std::unexpected(verifier_seal_error(crypto::crypto_error_name(filled.error())));
  }
  auto sealed = seal_with_pin_key(key, meta.verifier_nonce,
                                  crypto::ByteView(kPinCheckValue.data(), kPinCheckValue.size()));
  if (!sealed) return std::unexpected(verifier_seal_error(sealed.error()));
  meta.verifier = std::move(*sealed);
  meta.failed_attempts = 0;
  meta.last_attempt_at = now;
  return meta;
}

}  // namespace venlox::core
