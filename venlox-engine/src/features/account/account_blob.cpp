/*
 * Seals and opens account blobs with AES-256-GCM under a key derived from the account seed, the
 * user id and a label. Sealing frames the plaintext before encrypting it and opening undoes both
 * steps, so the two sides must be given the same seed, user id and label. The loader at the end
 * fetches the seed bytes, passing on the identity loader's errors and adding a length check.
 */
#include "venlox/engine/account/account_blob.hpp"

#include <fmt/format.h>

#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"

namespace venlox::engine::account {

namespace {

// The user id enters the extract step and the label the expand step, so one seed yields separate
// keys per user and per label. Changing how either is fed in would leave blobs sealed earlier
// impossible to open.
crypto::SecretBytes blob_key(crypto::ByteView seed, std::string_view user_id, std::string_view label) {
  auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, crypto::as_bytes(user_id), seed);
  // 32 bytes of SHA-256 output is always a valid expansion length.
  return std::move(*crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, crypto::as_bytes(label), 32));
}

}  // namespace

core::CoreResult<SealedAccountBlob> seal_account_blob(crypto::ByteView seed, std::string_view user_id,
                                                      std::string_view label, crypto::ByteView plaintext) {
  // GCM breaks down when one key seals two messages under the same nonce, and the key here is the
  // same for all blobs of one seed, user and label. Hence a new random nonce for each call,
  // returned with the sealed bytes because opening needs it.
  auto nonce = crypto::random_bytes(crypto::kAeadNonceLength);
  if (!nonce)
    return std::unexpected(
        core::CoreError::crypto(fmt::format("seal account blob: {}", crypto::crypto_error_name(nonce.error()))));
  const crypto::SecretBytes key = blob_key(seed, user_id, label);
  const crypto::Bytes framed = messages::frame_body(plaintext);
  // The associated data is empty, so the user id and label are bound to the blob only through the
  // key.
  auto sealed = crypto::aead_seal(crypto::AeadAlg::Aes256Gcm, key.view(), *nonce, {}, framed);
  if (!sealed)
    return std::unexpected(
        core::CoreError::crypto(fmt::format("seal account blob: {}", crypto::crypto_error_name(sealed.error()))));
  return SealedAccountBlob{.nonce = std::move(*nonce), .sealed = std::move(*sealed)};
}

core::CoreResult<crypto::Bytes> open_account_blob(crypto::ByteView seed, std::string_view user_id,
                                                  std::string_view label, crypto::ByteView nonce,
                                                  crypto::ByteView sealed) {
  // Checked before any key is derived, so a wrong length gets an error of its own instead of
  // looking like a failed decryption.
  if (nonce.size() != crypto::kAeadNonceLength) {
    return std::unexpected(core::CoreError::crypto(
        fmt::format("account blob nonce has wrong length: {} (expected {})", nonce.size(), crypto::kAeadNonceLength)));
  }
  const crypto::SecretBytes key = blob_key(seed, user_id, label);
  auto opened = crypto::aead_open(crypto::AeadAlg::Aes256Gcm, key.view(), nonce, {}, sealed);
  if (!opened)
    return std::unexpected(
        core::CoreError::crypto(fmt::format("open account blob: {}", crypto::crypto_error_name(opened.error()))));
  const messages::FramedMessage body = messages::read_framed_plaintext(*opened);
  return crypto::Bytes(body.body.begin(), body.body.end());
}

core::asio::awaitable<core::CoreResult<crypto::SecretBytes>> load_account_key_bytes(
    std::shared_ptr<core::AppState> state, std::string user_id) {
  auto seed_call = load_account_id_seed(std::move(state), std::move(user_id));
  auto seed = co_await std::move(seed_call);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  // The same refusal the signing key gives a stored seed of the wrong size.
  if (auto wrong_length = core::seed_length_error(*seed)) co_return std::unexpected(std::move(*wrong_length));
  co_return std::move(*seed);
}

}  // namespace venlox::engine::account
