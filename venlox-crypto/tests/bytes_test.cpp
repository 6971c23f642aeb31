/*
 * Exercises the comparison of byte strings, the wiping and moving of secret buffers, random output
 * and the names of error kinds. The cases share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"
#include "venlox/crypto/random.hpp"

using namespace venlox::crypto;

TEST(CtEqual, ComparesContentsAndLengths) {
  const Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, c));
  // d is a prefix of a, so only the length tells them apart.
  EXPECT_FALSE(ct_equal(a, d));
  EXPECT_TRUE(ct_equal(Bytes{}, Bytes{}));
}

TEST(SecretBytes, TruncateWipesTheCutOffTail) {
  SecretBytes s(ByteView(Bytes{9, 9, 9, 9}));
  const std::uint8_t* p = s.data();
  s.truncate(1);
  ASSERT_EQ(s.size(), 1u);
  // The storage is still ours (no reallocation on shrink), so the tail can be inspected.
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[3], 0);
}

TEST(SecretBytes, MoveLeavesSourceEmpty) {
  SecretBytes a(ByteView(Bytes{1, 2}));
  SecretBytes b = std::move(a);
  // Reading a after the move is deliberate: being empty afterwards is a promise of this type, not
  // something C++ gives for moved-from objects in general.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 2u);
  EXPECT_TRUE(b == SecretBytes(ByteView(Bytes{1, 2})));
}

TEST(Random, ProducesDistinctOutput) {
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a && b);
  // Two honest 32-byte draws coincide with probability 2^-256, so a failure here means a broken
  // source.
  EXPECT_NE(*a, *b);
}

TEST(CryptoErrorName, NamesKinds) {
  EXPECT_EQ(crypto_error_name(CryptoError::CryptoLibraryError), "CryptoLibraryError");
  EXPECT_EQ(crypto_error_name(CryptoError::InvalidPublicKey), "InvalidPublicKey");
  EXPECT_EQ(crypto_error_name(CryptoError::UnsupportedCiphersuite), "UnsupportedCiphersuite");
}
