#include "venlox/core/secret_key.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/ustring.h>

#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

constexpr std::string_view kPrefix = "A3-";
constexpr std::string_view kWrapInfo = "venlox-account-key-wrap-v1";

// A UTF-16 buffer that wipes itself: the Secret Key passes through one while ICU
// upper-cases it.
struct WipedUtf16 {
  std::vector<UChar> units;
  ~WipedUtf16() { crypto::secure_wipe(units.data(), units.capacity() * sizeof(UChar)); }
};

SecretText without_white_space(std::string_view text) {
  crypto::SecretBytes out(text.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = text::decode_utf8_at(text, i, length);
    // A stray byte is kept as it is (decoding would read 0x85 as a line break).
    const bool white = text::utf8_sequence_length(text, i) != 0 && text::is_unicode_white_space(c);
    if (!white) {
      for (std::size_t k = 0; k < length; ++k) out[n++] = static_cast<std::uint8_t>(text[i + k]);
    }
    i += length;
  }
  out.truncate(n);
  return SecretText(std::move(out));
}

// Full Unicode upper-case mapping (one character may become several: "ß" is "SS").
// Bytes that are not well-formed UTF-8 become U+FFFD, which no key holds anyway.
SecretText to_upper(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  WipedUtf16 wide;
  wide.units.resize(text.size() + 1);
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(wide.units.data(), static_cast<int32_t>(wide.units.size()), &wide_length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  WipedUtf16 upper;
  // Upper-casing at most triples a UTF-16 length.
  upper.units.resize(static_cast<std::size_t>(wide_length) * 3 + 1);
  int32_t upper_length = u_strToUpper(upper.units.data(), static_cast<int32_t>(upper.units.size()),
                                      wide.units.data(), wide_length, "", &status);
  crypto::SecretBytes out(static_cast<std::size_t>(upper_length) * 3 + 1);
  int32_t out_length = 0;
  u_strToUTF8WithSub(reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()), &out_length,
                     upper.units.data(), upper_length, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return SecretText();
  out.truncate(static_cast<std::size_t>(out_length));
  return SecretText(std::move(out));
}

bool in_alphabet(char32_t c) { return c < 0x80 && kSecretKeyAlphabet.find(static_cast<char>(c)) != std::string_view::npos; }

}  // namespace

CoreResult<SecretText> generate_secret_key() {
  crypto::SecretArray<kSecretKeySymbols> draws;
  if (auto filled = crypto::random_fill(draws.span()); !filled) {
    return std::unexpected(CoreError::crypto(std::string(crypto::crypto_error_name(filled.error()))));
  }
  // "A3" and six groups of "-" and five symbols.
  crypto::SecretBytes text(2 + kSecretKeySymbols / 5 * 6);
  text[0] = 'A';
  text[1] = '3';
  std::size_t at = 2;
  for (std::size_t i = 0; i < kSecretKeySymbols; ++i) {
    if (i % 5 == 0) text[at++] = '-';
    // 256 is a multiple of 32, so the low five bits are uniform.
    text[at++] = static_cast<std::uint8_t>(kSecretKeyAlphabet[draws[i] & 31]);
  }
  return SecretText(std::move(text));
}

CoreResult<SecretText> normalize_secret_key(std::string_view text) {
  const SecretText compact = without_white_space(text);
  const SecretText upper = to_upper(compact.view());
  if (!upper.view().starts_with(kPrefix)) {
    return std::unexpected(CoreError::crypto(fmt::format("Secret Key must start with \"{}\"", kPrefix)));
  }
  crypto::SecretBytes symbols(upper.size());
  std::size_t n = 0;
  for (char c : upper.view().substr(kPrefix.size())) {
    if (c != '-') symbols[n++] = static_cast<std::uint8_t>(c);
  }
  symbols.truncate(n);
  const SecretText rest(std::move(symbols));
  if (rest.size() != kSecretKeySymbols) {
    return std::unexpected(CoreError::crypto(fmt::format(
        "Secret Key must contain exactly {} alphanumeric characters (got {})", kSecretKeySymbols, rest.size())));
  }
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t length = 0;
    const char32_t c = text::decode_utf8_at(rest.view(), i, length);
    if (!in_alphabet(c)) {
      return std::unexpected(CoreError::crypto(
          fmt::format("Secret Key contains invalid character '{}'", rest.view().substr(i, length))));
    }
    i += length;
  }
  return rest.clone();
}

crypto::SecretArray<32> derive_account_key_wrap_key(const SecretText& normalized, crypto::ByteView salt) {
  const crypto::SecretBytes prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, salt, normalized.bytes());
  auto okm = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, crypto::as_bytes(kWrapInfo), 32);
  // 32 bytes from a SHA-256 pseudorandom key is always within HKDF's limits.
  return crypto::SecretArray<32>(okm ? okm->view() : crypto::ByteView{});
}

CoreResult<crypto::Bytes> seal_account_key(const crypto::SecretArray<32>& wrap_key, crypto::ByteView nonce,
                                           crypto::ByteView seed) {
  auto sealed = crypto::aead_seal(crypto::AeadAlg::Aes256Gcm, wrap_key.view(), nonce, {}, seed);
  if (!sealed) {
    return std::unexpected(
        CoreError::crypto(fmt::format("aes-256-gcm encrypt: {}", crypto::crypto_error_name(sealed.error()))));
  }
  return std::move(*sealed);
}

CoreResult<crypto::SecretBytes> unwrap_recovery_blob(std::string_view secret_key, crypto::ByteView salt,
                                                     crypto::ByteView nonce, crypto::ByteView wrapped_key) {
  auto normalized = normalize_secret_key(secret_key);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  const crypto::SecretArray<32> wrap_key = derive_account_key_wrap_key(*normalized, salt);
  if (nonce.size() != kAccountKeyWrapNonceSize) {
    return std::unexpected(CoreError::crypto(
        fmt::format("recovery blob nonce has wrong length: {} (expected {})", nonce.size(), kAccountKeyWrapNonceSize)));
  }
  auto opened = crypto::aead_open(crypto::AeadAlg::Aes256Gcm, wrap_key.view(), nonce, {}, wrapped_key);
  if (!opened) {
    return std::unexpected(
        CoreError::crypto(fmt::format("aes-256-gcm decrypt: {}", crypto::crypto_error_name(opened.error()))));
  }
  crypto::SecretBytes seed = crypto::SecretBytes::adopt(std::move(*opened));
  if (seed.size() != 32) {
    return std::unexpected(
        CoreError::crypto(fmt::format("unwrapped account_id_key has wrong length: {} (expected 32)", seed.size())));
  }
  return seed;
}

}  // namespace venlox::core
