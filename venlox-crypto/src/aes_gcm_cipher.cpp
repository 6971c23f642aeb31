/*
 * Encrypts and decrypts messages in place with AES-256-GCM under one key, keeping a separate keyed
 * OpenSSL context for each direction. Creation runs the key setup once per context; each message
 * then checks its sizes, sets a new nonce, feeds the associated data and transforms the text, with
 * the tag held apart. Seals share one context and opens the other, so two calls in the same
 * direction on one object must not overlap. The caller must not repeat a nonce under the same key.
 */
#include "venlox/crypto/aes_gcm_cipher.hpp"

#include <climits>

#include <openssl/err.h>

#include "openssl_util.hpp"

namespace venlox::crypto {

struct Aes256GcmCipher::Context {
  detail::CipherCtxPtr encrypt;
  detail::CipherCtxPtr decrypt;
};

namespace {

const EVP_CIPHER* aes256_gcm() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// The nonce is left null here and arrives with begin_message. Any failure gives a null pointer,
// which create turns into CryptoLibraryError.
detail::CipherCtxPtr keyed_context(ByteView key, bool encrypt) {
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), aes256_gcm(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1)
    return nullptr;
  return ctx;
}

Result<void> check_message(ByteView nonce, ByteView aad, std::size_t text_size) {
  // 12 bytes is OpenSSL's default nonce length for GCM, so the contexts need no call to set it.
  if (nonce.size() != 12) return std::unexpected(CryptoError::InvalidLength);
  // Each buffer goes to OpenSSL in a single update whose length is an int, so longer ones are
  // refused before text is touched.
  if (aad.size() > INT_MAX || text_size > INT_MAX) return std::unexpected(CryptoError::TooMuchData);
  return {};
}

// A fresh nonce on the keyed context and the associated data fed in.
bool begin_message(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView aad, bool encrypt) {
  // Passing no cipher and no key keeps the key schedule; the new nonce alone resets the state left
  // by the previous message, even one that failed halfway.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) != 1) return false;
  int len = 0;
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

Aes256GcmCipher::Aes256GcmCipher(std::unique_ptr<Context> context) : context_(std::move(context)) {}
Aes256GcmCipher::Aes256GcmCipher(Aes256GcmCipher&&) noexcept = default;
Aes256GcmCipher& Aes256GcmCipher::operator=(Aes256GcmCipher&&) noexcept = default;
Aes256GcmCipher::~Aes256GcmCipher() = default;

Result<Aes256GcmCipher> Aes256GcmCipher::create(ByteView key) {
  if (key.size() != 32) return std::unexpected(CryptoError::InvalidLength);
  auto context = std::make_unique<Context>();
  context->encrypt = keyed_context(key, true);
  context->decrypt = keyed_context(key, false);
  if (!context->encrypt || !context->decrypt) return std::unexpected(CryptoError::CryptoLibraryError);
  return Aes256GcmCipher(std::move(context));
}

Result<void> Aes256GcmCipher::seal_in_place(ByteView nonce, ByteView aad, std::span<std::uint8_t> text,
                                            std::span<std::uint8_t, 16> tag) {
  if (auto ok = check_message(nonce, aad, text.size()); !ok) return ok;
  EVP_CIPHER_CTX* ctx = context_->encrypt.get();
  if (!begin_message(ctx, nonce, aad, true)) return std::unexpected(CryptoError::CryptoLibraryError);
  int len = 0, final_len = 0;
  if (!text.empty() && EVP_EncryptUpdate(ctx, text.data(), &len, text.data(), static_cast<int>(text.size())) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  // The tag exists only once the final call has run, hence the order of the two.
  if (EVP_EncryptFinal_ex(ctx, text.data() + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  return {};
}

Result<void> Aes256GcmCipher::open_in_place(ByteView nonce, ByteView aad, std::span<std::uint8_t> text,
                                            std::span<const std::uint8_t, 16> tag) {
  if (auto ok = check_message(nonce, aad, text.size()); !ok) return ok;
  EVP_CIPHER_CTX* ctx = context_->decrypt.get();
  if (!begin_message(ctx, nonce, aad, false)) return std::unexpected(CryptoError::CryptoLibraryError);
  int len = 0, final_len = 0;
  if (!text.empty() && EVP_DecryptUpdate(ctx, text.data(), &len, text.data(), static_cast<int>(text.size())) != 1) {
    secure_wipe(text.data(), text.size());
    return std::unexpected(CryptoError::CryptoLibraryError);
  }
  // OpenSSL only reads the tag; the ctrl takes a non-const pointer.
  std::array<std::uint8_t, 16> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  // The expected tag must be in place before the final call, which compares it. By then text
  // already holds unverified plaintext, so a failure wipes it, leaving the caller neither
  // plaintext nor ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, expected.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, text.data() + len, &final_len) != 1) {
    secure_wipe(text.data(), text.size());
    ERR_clear_error();
    return std::unexpected(CryptoError::AeadDecryptionError);
  }
  return {};
}

}  // namespace venlox::crypto
