// The ring format and its seal: whole 48-byte entries only, versions counted from 1, keys
// appended with their marks, a seal that never repeats its nonce and an open that refuses a
// nonce of the wrong length or another KEK; and the vault files key against an HKDF
// computed here with OpenSSL's HMAC.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "venlox/engine/file_keys/file_key_ring.hpp"
#include "venlox/engine/file_keys/upload_key.hpp"

namespace venlox::engine::file_keys {
namespace {

// Copies a secret into plain bytes, so EXPECT_EQ can hold it against an expected byte string.
crypto::Bytes ring_bytes(const crypto::SecretBytes& ring) { return crypto::Bytes(ring.view().begin(), ring.view().end()); }

// An entry is a 32-byte key followed by a 16-byte mark, so only non-zero multiples of 48 pass. An
// empty ring is an error too, not a ring without keys. The message carries the offending length.
TEST(file_keys_ring, OnlyWholeEntriesMakeARing) {
  for (std::size_t size : {48u, 96u, 144u}) EXPECT_TRUE(check_file_key_ring(crypto::Bytes(size, 1))) << size;
  for (std::size_t size : {0u, 47u, 95u, 49u}) {
    auto checked = check_file_key_ring(crypto::Bytes(size, 1));
    ASSERT_FALSE(checked) << size;
    EXPECT_EQ(checked.error().kind(), core::CoreError::Kind::Crypto);
    EXPECT_EQ(checked.error().display(), "Crypto error: file key ring has invalid length " + std::to_string(size));
  }
}

TEST(file_keys_ring, AppendedKeysKeepTheOldOnesAndCarryTheirMarks) {
  auto first = new_file_key_ring(core::GroupPosition{0, 3});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 48u);
  EXPECT_EQ(newest_ring_mark(first->view()), (core::GroupPosition{0, 3}));
  // The five different epoch bytes would expose a reversed byte order or a cut to 32 bits, which a
  // small epoch such as 3 could hide.
  auto second = append_ring_key(first->view(), core::GroupPosition{2, 0x0102030405});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 96u);
  EXPECT_TRUE(std::equal(first->view().begin(), first->view().end(), second->view().begin()));
  EXPECT_EQ(newest_ring_mark(second->view()), (core::GroupPosition{2, 0x0102030405}));
  // The mark is the generation and the epoch, each big-endian in 8 bytes.
  const crypto::Bytes mark(second->view().begin() + 80, second->view().end());
  // The second entry starts at byte 48 and its key ends at 79, so its mark fills bytes 80 to 95.
  EXPECT_EQ(mark, (crypto::Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3, 4, 5}));
  auto key1 = key_at_version(second->view(), 1);
  auto key2 = key_at_version(second->view(), 2);
  ASSERT_TRUE(key1 && key2);
  EXPECT_TRUE(std::equal(key1->view().begin(), key1->view().end(), first->view().begin()));
  EXPECT_FALSE(*key1 == *key2) << "each key is drawn afresh";
}

TEST(file_keys_ring, AOneEntryRingHasOnlyVersionOne) {
  crypto::Bytes ring(48, 0);
  // Counting key bytes over a zero mark show that the key is exactly the first 32 bytes of the
  // entry.
  for (std::size_t i = 0; i < 32; ++i) ring[i] = static_cast<std::uint8_t>(i + 1);
  auto key = key_at_version(ring, 1);
  ASSERT_TRUE(key);
  EXPECT_EQ(ring_bytes(*key), crypto::Bytes(ring.begin(), ring.begin() + 32));
  // Versions count from 1, so 0 names no entry, and version 2 would begin at byte 48, where this
  // ring ends. Both must give an error rather than bytes.
  EXPECT_FALSE(key_at_version(ring, 0));
  EXPECT_FALSE(key_at_version(ring, 2));
}

TEST(file_keys_ring, ASealOpensOnlyUnderItsKekAndNonce) {
  const crypto::SecretBytes kek(crypto::Bytes(32, 7));
  const crypto::Bytes ring(96, 0x3c);
  // The same KEK and ring are sealed twice, so a difference between the results can come only from
  // the nonce.
  auto a = seal_file_key_ring(kek.view(), ring);
  auto b = seal_file_key_ring(kek.view(), ring);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nonce.size(), 12u);
  // The wrap is the ring plus a 16-byte authentication tag: 96 bytes become 112.
  EXPECT_EQ(a->wrap.size(), ring.size() + 16);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->wrap, b->wrap);

  auto opened = open_file_key_ring(kek.view(), a->nonce, a->wrap);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(ring_bytes(*opened), ring);

  // The first 12 bytes are still the right nonce. The open must refuse the length itself rather
  // than cut the nonce down and succeed.
  crypto::Bytes long_nonce = a->nonce;
  long_nonce.resize(16, 0);
  auto refused = open_file_key_ring(kek.view(), long_nonce, a->wrap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Crypto error: file key ring nonce has wrong length");

  // A wrong KEK fails in the AEAD's own check, so the error text differs from that of the nonce
  // length.
  const crypto::SecretBytes other(crypto::Bytes(32, 8));
  auto wrong = open_file_key_ring(other.view(), a->nonce, a->wrap);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), core::CoreError::Kind::Crypto);
  EXPECT_EQ(wrong.error().display(), "Crypto error: file key ring open: AeadDecryptionError");
}

// HKDF-SHA256 to 32 bytes: PRK = HMAC(salt, ikm), OKM = HMAC(PRK, info || 0x01).
crypto::Bytes openssl_hkdf32(std::string_view salt, const crypto::Bytes& ikm, std::string_view info) {
  unsigned int length = 0;
  std::uint8_t prk[32];
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk, &length);
  crypto::Bytes block(info.begin(), info.end());
  // 32 bytes are one SHA-256 output, so the expansion needs a single block, whose counter byte is
  // 1.
  block.push_back(1);
  crypto::Bytes okm(32);
  HMAC(EVP_sha256(), prk, 32, block.data(), block.size(), okm.data(), &length);
  return okm;
}

TEST(file_keys_ring, TheVaultFilesKeyIsHkdfOfTheSeedSaltedByTheUser) {
  crypto::Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xa0 + i);
  // One seed with two user ids: the salt alone must separate the keys.
  auto alice = derive_vault_files_key("alice", seed);
  auto bob = derive_vault_files_key("bob", seed);
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(ring_bytes(*alice), openssl_hkdf32("alice", seed, "venlox-vault-files-v1"));
  EXPECT_EQ(ring_bytes(*bob), openssl_hkdf32("bob", seed, "venlox-vault-files-v1"));
  EXPECT_FALSE(*alice == *bob);
}

}  // namespace
}  // namespace venlox::engine::file_keys
