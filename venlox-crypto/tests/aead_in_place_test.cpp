/*
 * Checks AES-256-GCM sealing and opening in the caller's own buffer, with the tag kept apart. Keys
 * and nonces are fixed, so outputs repeat and can be compared byte for byte with the one-shot
 * aead_seal, or seal_to with seal. Each test creates one cipher and reuses it, which also shows
 * that no call spoils the key schedule for the next.
 */
#include <gtest/gtest.h>

#include "venlox/crypto/aead_in_place.hpp"

namespace vc = venlox::crypto;

namespace {

vc::Bytes in_place_key() {
  vc::Bytes key(32);
  // The largest value is 31 * 7 + 1 = 218, so all 32 key bytes differ without wrapping.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

vc::Bytes in_place_nonce(std::uint8_t first) {
  vc::Bytes nonce(12, 0x5a);
  nonce[0] = first;
  return nonce;
}

}  // namespace

// The in-place form must give exactly the bytes of the one-shot form, nonce after nonce on
// one key schedule, and open them again.
TEST(AesGcmInPlace, MatchesTheOneShotFormAcrossNonces) {
  const auto key = in_place_key();
  auto cipher = vc::AesGcmInPlace::create(key);
  ASSERT_TRUE(cipher);
  for (std::uint8_t i = 0; i < 3; ++i) {
    // Lengths 1000 to 1002 are not multiples of the 16-byte block: 1000 is 62 blocks and 8 bytes.
    vc::Bytes text(1000 + i, static_cast<std::uint8_t>(0x30 + i));
    const auto expected = vc::aead_seal(vc::AeadAlg::Aes256Gcm, key, in_place_nonce(i), {}, text);
    ASSERT_TRUE(expected);
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(cipher->seal(in_place_nonce(i), {}, text, tag));
    // The one-shot form returns ciphertext and tag in one buffer, so the separate tag is appended
    // before comparing.
    vc::Bytes joined = text;
    joined.insert(joined.end(), tag.begin(), tag.end());
    EXPECT_EQ(joined, *expected);
    ASSERT_TRUE(cipher->open(in_place_nonce(i), {}, text, tag));
    EXPECT_EQ(text, vc::Bytes(1000 + i, static_cast<std::uint8_t>(0x30 + i)));
  }
}

TEST(AesGcmInPlace, RefusesATamperedTagAndLeavesNoPlaintext) {
  auto cipher = vc::AesGcmInPlace::create(in_place_key());
  ASSERT_TRUE(cipher);
  vc::Bytes text(64, 0x41);
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(cipher->seal(in_place_nonce(1), {}, text, tag));
  // One flipped bit in the last byte fails a comparison that covers the whole tag, but would pass
  // one that stopped short.
  tag[15] ^= 1;
  auto opened = cipher->open(in_place_nonce(1), {}, text, tag);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), vc::CryptoError::AeadDecryptionError);
  // The buffer held ciphertext before the call; zeros show that a failed open wipes it.
  EXPECT_EQ(text, vc::Bytes(64, 0));
  // The key schedule survives a failed open.
  tag[15] ^= 1;
  vc::Bytes again(64, 0x41);
  ASSERT_TRUE(cipher->seal(in_place_nonce(2), {}, again, tag));
  EXPECT_TRUE(cipher->open(in_place_nonce(2), {}, again, tag));
  EXPECT_EQ(again, vc::Bytes(64, 0x41));
}

TEST(AesGcmInPlace, RefusesKeysAndNoncesOfTheWrongSize) {
  // Sixteen bytes is a valid AES-128 key, yet it is refused here: only the 256-bit size fits.
  EXPECT_FALSE(vc::AesGcmInPlace::create(vc::Bytes(16)));
  auto cipher = vc::AesGcmInPlace::create(in_place_key());
  ASSERT_TRUE(cipher);
  vc::Bytes text(4);
  std::array<std::uint8_t, 16> tag{};
  EXPECT_EQ(cipher->seal(vc::Bytes(8), {}, text, tag).error(), vc::CryptoError::InvalidLength);
}

// Sealing into another buffer gives the bytes of the in-place seal and leaves the input as it
// was; an output of another length is refused before anything is written.
TEST(AesGcmInPlace, SealsIntoAnotherBufferAsInPlace) {
  auto cipher = vc::AesGcmInPlace::create(in_place_key());
  ASSERT_TRUE(cipher);
  const vc::Bytes aad = {1, 2, 3};
  // Covers empty input, a lone byte, five whole blocks (80) and 256 blocks plus 3 bytes (4099).
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{80}, std::size_t{4099}}) {
    SCOPED_TRACE(size);
    vc::Bytes text(size);
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const vc::Bytes original = text;
    vc::Bytes out(size, 0xEE);
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(cipher->seal_to(in_place_nonce(3), aad, text, out, tag));
    EXPECT_EQ(text, original);
    vc::Bytes in_place = original;
    std::array<std::uint8_t, 16> in_place_tag{};
    // Repeating the nonce is deliberate: GCM is deterministic, so equal inputs must give equal
    // bytes and tags.
    ASSERT_TRUE(cipher->seal(in_place_nonce(3), aad, in_place, in_place_tag));
    EXPECT_EQ(out, in_place);
    EXPECT_EQ(tag, in_place_tag);
    ASSERT_TRUE(cipher->open(in_place_nonce(3), aad, out, tag));
    EXPECT_EQ(out, original);
  }
  vc::Bytes text(16, 1);
  vc::Bytes shorter(15, 0xEE);
  std::array<std::uint8_t, 16> tag{};
  EXPECT_EQ(cipher->seal_to(in_place_nonce(1), {}, text, shorter, tag).error(), vc::CryptoError::InvalidLength);
  // The 0xEE filler would show any byte written before the refusal.
  EXPECT_EQ(shorter, vc::Bytes(15, 0xEE));
}
