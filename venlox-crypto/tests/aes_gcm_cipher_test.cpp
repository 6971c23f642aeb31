// The keyed in-place AES-256-GCM against the one-shot seal: same bytes both ways, several
// messages under one key schedule, and a refused tag leaves no plaintext behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/aes_gcm_cipher.hpp"

namespace vc = venlox::crypto;

// Named, not anonymous: the test program compiles its sources in units.
namespace aes_gcm_cipher_test_cases {

// Byte i is seed + 7·i modulo 256, so filled(3, 9) gives 9, 16, 23. Since 7 is odd the pattern
// repeats only after 256 bytes, and a shifted or swapped cipher block shows up in a comparison.
vc::Bytes filled(std::size_t n, std::uint8_t seed) {
  vc::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

TEST(Aes256GcmCipher, SealsLikeTheOneShotAndOpensItsOwnMessagesInTurn) {
  const vc::Bytes key = filled(32, 1);
  auto cipher = vc::Aes256GcmCipher::create(key);
  ASSERT_TRUE(cipher);
  const vc::Bytes aad = filled(28, 9);
  // The sizes cover an empty message, less than one 16-byte block, and 4099 = 256 · 16 + 3, many
  // whole blocks with a partial one at the end.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4099}}) {
    // The cast keeps the low byte of the size, giving seeds 0, 1 and 3, so each message has its
    // own nonce under the one key.
    const vc::Bytes nonce = filled(12, static_cast<std::uint8_t>(size));
    const vc::Bytes plain = filled(size, 3);
    vc::Bytes text = plain;
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(cipher->seal_in_place(nonce, aad, text, tag));
    auto expected = vc::aead_seal(vc::AeadAlg::Aes256Gcm, key, nonce, aad, plain);
    ASSERT_TRUE(expected);
    // The one-shot result is ciphertext followed by tag, while the in-place seal returns the tag
    // apart. They are joined in a copy because text must stay bare ciphertext for the open below.
    vc::Bytes sealed = text;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    EXPECT_EQ(sealed, *expected) << size;
    ASSERT_TRUE(cipher->open_in_place(nonce, aad, text, tag));
    EXPECT_EQ(text, plain) << size;
  }
}

TEST(Aes256GcmCipher, ARefusedTagWipesTheBufferAndTheNextMessageStillOpens) {
  auto cipher = vc::Aes256GcmCipher::create(filled(32, 5));
  ASSERT_TRUE(cipher);
  const vc::Bytes nonce = filled(12, 2);
  const vc::Bytes plain = filled(64, 8);
  vc::Bytes text = plain;
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(cipher->seal_in_place(nonce, {}, text, tag));
  const vc::Bytes sealed = text;

  std::array<std::uint8_t, 16> bad = tag;
  bad[0] ^= 1;
  auto refused = cipher->open_in_place(nonce, {}, text, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), vc::CryptoError::AeadDecryptionError);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](std::uint8_t b) { return b == 0; }));

  // The refused open has zeroed text, so the ciphertext comes back from the copy taken earlier.
  // The same cipher object is used on purpose, to show that a refusal leaves its key usable.
  text = sealed;
  ASSERT_TRUE(cipher->open_in_place(nonce, {}, text, tag));
  EXPECT_EQ(text, plain);
}

TEST(Aes256GcmCipher, RefusesKeysAndNoncesOfOtherLengths) {
  EXPECT_FALSE(vc::Aes256GcmCipher::create(filled(16, 0)));
  auto cipher = vc::Aes256GcmCipher::create(filled(32, 0));
  ASSERT_TRUE(cipher);
  vc::Bytes text(4);
  std::array<std::uint8_t, 16> tag{};
  auto sealed = cipher->seal_in_place(filled(8, 0), {}, text, tag);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), vc::CryptoError::InvalidLength);
}

}  // namespace aes_gcm_cipher_test_cases
