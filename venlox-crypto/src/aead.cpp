/*
 * Seals and opens messages with authenticated encryption in three ways: one-shot calls through
 * OpenSSL that build a context per message, an AES-256-GCM object that keeps one keyed context
 * across messages, and XChaCha20-Poly1305 through libsodium. Sizes are checked first; then key and
 * nonce, associated data, text and tag follow in that order, which OpenSSL's streaming interface
 * requires. The one-shot forms append the tag to the ciphertext, while the in-place object passes
 * it in a separate buffer. Failures come back as CryptoError values, and a rejected message yields
 * no plaintext.
 */
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/aead_in_place.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include <openssl/err.h>
#include <sodium.h>

#include "openssl_util.hpp"

namespace venlox::crypto {
namespace {

// The first call fetches all three ciphers, whichever one is asked for, and the pointers are kept
// for the life of the process, so later messages skip the provider lookup. A fetch that failed
// stays null, and initialising a new context with it then fails and surfaces as
// CryptoLibraryError.
const EVP_CIPHER* evp_cipher(AeadAlg alg) {
  static const EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (alg) {
    case AeadAlg::Aes128Gcm: return aes128;
    case AeadAlg::Aes256Gcm: return aes256;
    case AeadAlg::ChaCha20Poly1305: return chacha;
  }
  return nullptr;
}

Result<void> check_sizes(AeadAlg alg, ByteView key, ByteView nonce, ByteView aad, ByteView text) {
  if (key.size() != aead_key_length(alg) || nonce.size() != kAeadNonceLength)
    return std::unexpected(CryptoError::InvalidLength);
  // The text limit leaves room for the tag: the longest plaintext accepted here seals to exactly
  // INT_MAX bytes, which aead_open still takes.
  if (aad.size() > INT_MAX || text.size() > INT_MAX - kAeadTagLength) return std::unexpected(CryptoError::TooMuchData);
  return {};
}

// One cipher pass; `encrypt` selects the direction. The EVP calls take int lengths,
// which check_sizes has bounded.
detail::CipherCtxPtr start(AeadAlg alg, ByteView key, ByteView nonce, ByteView aad, bool encrypt) {
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), evp_cipher(alg), key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1)
    return nullptr;
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data, authenticated but
  // not encrypted. They have to go in before any text, which is why this happens here and not in
  // the callers.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return nullptr;
  return ctx;
}

}  // namespace

Result<Bytes> aead_seal(AeadAlg alg, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (auto ok = check_sizes(alg, key, nonce, aad, plaintext); !ok) return std::unexpected(ok.error());
  auto ctx = start(alg, key, nonce, aad, true);
  if (!ctx) return std::unexpected(CryptoError::CryptoLibraryError);
  Bytes out(plaintext.size() + kAeadTagLength);
  int len = 0, final_len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  // The final call adds no bytes for these ciphers but completes the tag, so the tag can only be
  // read after it. The tag lands right behind the ciphertext: for 5 bytes of plaintext it starts
  // at out[5].
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, out.data() + plaintext.size()) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  return out;
}

Result<Bytes> aead_open(AeadAlg alg, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  // The text is passed as empty because the ciphertext has its own bounds below; only key, nonce
  // and associated data are judged here.
  if (auto ok = check_sizes(alg, key, nonce, aad, {}); !ok) return std::unexpected(ok.error());
  // Input too short to hold a tag gets the same error as a forged one. The check also keeps the
  // subtraction for body from wrapping; a message that is only a tag gives body 0 and still has
  // its associated data verified.
  if (ciphertext.size() < kAeadTagLength) return std::unexpected(CryptoError::AeadDecryptionError);
  if (ciphertext.size() > INT_MAX) return std::unexpected(CryptoError::TooMuchData);
  const std::size_t body = ciphertext.size() - kAeadTagLength;
  auto ctx = start(alg, key, nonce, aad, false);
  if (!ctx) return std::unexpected(CryptoError::CryptoLibraryError);
  Bytes out(body);
  int len = 0, final_len = 0;
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  // The tag is only read by OpenSSL; the ctrl takes a non-const pointer.
  Bytes tag(ciphertext.begin() + body, ciphertext.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, tag.data()) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  // The comparison with the expected tag happens here, after the unverified plaintext has already
  // been written to out. On a mismatch it is therefore wiped before the buffer is freed, and the
  // error queue is emptied so that a later OpenSSL call on this thread does not find a stale
  // entry.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1) {
    secure_wipe(out.data(), out.size());
    ERR_clear_error();
    return std::unexpected(CryptoError::AeadDecryptionError);
  }
  return out;
}

// Defined here so that the OpenSSL context type is needed only in the implementation, behind the
// unique_ptr.
struct AesGcmInPlace::Context {
  detail::CipherCtxPtr ctx;
};

AesGcmInPlace::AesGcmInPlace(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// The moves and the destructor are defaulted at this point because unique_ptr needs Context to be
// complete to delete it. A moved-from object holds a null context_, which seal_to and open
// dereference, so it may only be assigned to or destroyed.
AesGcmInPlace::AesGcmInPlace(AesGcmInPlace&&) noexcept = default;
AesGcmInPlace& AesGcmInPlace::operator=(AesGcmInPlace&&) noexcept = default;
AesGcmInPlace::~AesGcmInPlace() = default;

Result<AesGcmInPlace> AesGcmInPlace::create(ByteView key) {
  if (key.size() != aead_key_length(AeadAlg::Aes256Gcm)) return std::unexpected(CryptoError::InvalidLength);
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The key schedule lives in the context (which OpenSSL wipes when it is freed); each seal
  // or open then sets only its nonce and direction.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), evp_cipher(AeadAlg::Aes256Gcm), key.data(), nullptr, 1, nullptr) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  return AesGcmInPlace(std::make_unique<Context>(Context{std::move(ctx)}));
}

namespace {

// EVP updates take int lengths: long buffers go through in pieces.
constexpr std::size_t kUpdatePiece = std::size_t{1} << 30;

// `out` is as long as `in` and either is it or does not overlap it.
bool gcm_update(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView in, std::uint8_t* out) {
  int len = 0;
  // Pieces follow one another without changing the result, since GCM carries its state across
  // updates. A buffer of 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB; an empty one makes no
  // call at all.
  for (std::size_t at = 0; at < aad.size(); at += kUpdatePiece) {
    const auto n = static_cast<int>(std::min(kUpdatePiece, aad.size() - at));
    if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data() + at, n) != 1) return false;
  }
  for (std::size_t at = 0; at < in.size(); at += kUpdatePiece) {
    const auto n = static_cast<int>(std::min(kUpdatePiece, in.size() - at));
    // GCM encrypts like a stream cipher, giving one output byte per input byte, so the output
    // offset is the input offset and len need not be added up.
    if (EVP_CipherUpdate(ctx, out + at, &len, in.data() + at, n) != 1) return false;
  }
  return true;
}

bool gcm_update_in_place(EVP_CIPHER_CTX* ctx, ByteView aad, std::span<std::uint8_t> text) {
  return gcm_update(ctx, aad, text, text.data());
}

}  // namespace

Result<void> AesGcmInPlace::seal(ByteView nonce, ByteView aad, std::span<std::uint8_t> text,
                                 std::span<std::uint8_t> tag) const {
  return seal_to(nonce, aad, text, text, tag);
}

// The method is const, yet each call rewrites the context behind context_, so calls on one object
// must not overlap in time. The caller also has to supply a nonce not used before under this key,
// since a repeat breaks both secrecy and authenticity in GCM.
Result<void> AesGcmInPlace::seal_to(ByteView nonce, ByteView aad, ByteView text, std::span<std::uint8_t> out,
                                    std::span<std::uint8_t> tag) const {
  if (nonce.size() != kAeadNonceLength || tag.size() != kAeadTagLength || out.size() != text.size())
    return std::unexpected(CryptoError::InvalidLength);
  EVP_CIPHER_CTX* ctx = context_->ctx.get();
  int final_len = 0;
  std::uint8_t none[1];
  // Null cipher and key arguments keep the key schedule set up in create, while the new nonce
  // restarts the GCM state and drops whatever an earlier message left. The final call writes
  // nothing into none but has to precede reading the tag.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 || !gcm_update(ctx, aad, text, out.data()) ||
      EVP_CipherFinal_ex(ctx, none, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, tag.data()) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  return {};
}

// Decrypts over the ciphertext before the tag is checked, so once the length checks pass, any
// failure wipes text and the ciphertext is gone too. A caller that may need to retry has to keep
// its own copy. A wrong nonce length is InvalidLength, but a wrong tag length counts as a failed
// decryption.
Result<void> AesGcmInPlace::open(ByteView nonce, ByteView aad, std::span<std::uint8_t> text, ByteView tag) const {
  if (nonce.size() != kAeadNonceLength) return std::unexpected(CryptoError::InvalidLength);
  if (tag.size() != kAeadTagLength) return std::unexpected(CryptoError::AeadDecryptionError);
  EVP_CIPHER_CTX* ctx = context_->ctx.get();
  std::array<std::uint8_t, kAeadTagLength> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 || !gcm_update_in_place(ctx, aad, text) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, expected.data()) != 1) {
    secure_wipe(text.data(), text.size());
    return std::unexpected(CryptoError::CryptoLibraryError);
  }
  int final_len = 0;
  std::uint8_t none[1];
  if (EVP_CipherFinal_ex(ctx, none, &final_len) != 1) {
    secure_wipe(text.data(), text.size());
    ERR_clear_error();
    return std::unexpected(CryptoError::AeadDecryptionError);
  }
  return {};
}

namespace {
Result<void> check_xchacha_sizes(ByteView key, ByteView nonce) {
  if (key.size() != kXChaChaKeyLength || nonce.size() != kXChaChaNonceLength)
    return std::unexpected(CryptoError::InvalidLength);
  // sodium_init may be called repeatedly and returns 1 when the library is already set up, so only
  // a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(CryptoError::CryptoLibraryError);
  return {};
}
}  // namespace

Result<Bytes> xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (auto ok = check_xchacha_sizes(key, nonce); !ok) return std::unexpected(ok.error());
  Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long out_len = 0;
  // The combined form writes ciphertext and tag together. The null argument is the secret nonce,
  // which this construction does not use.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(), aad.data(),
                                                 aad.size(), nullptr, nonce.data(), key.data()) != 0)
    return std::unexpected(CryptoError::CryptoLibraryError);
  out.resize(out_len);
  return out;
}

Result<Bytes> xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (auto ok = check_xchacha_sizes(key, nonce); !ok) return std::unexpected(ok.error());
  // Without this check the subtraction below would wrap: 10 bytes less a 16-byte tag would ask for
  // an enormous buffer.
  if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
    return std::unexpected(CryptoError::AeadDecryptionError);
  Bytes out(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long out_len = 0;
  // libsodium verifies the tag before decrypting, so on failure out holds no plaintext that would
  // need wiping, unlike in aead_open.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(), ciphertext.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0)
    return std::unexpected(CryptoError::AeadDecryptionError);
  out.resize(out_len);
  return out;
}

}  // namespace venlox::crypto
