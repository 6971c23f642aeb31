// The account identity key grown from its seed, the unlocked-key record and the expected
// account-key map.
#include <gtest/gtest.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/crypto/mldsa_sign.hpp"

namespace {

using namespace venlox::core;
namespace crypto = venlox::crypto;
namespace mldsa = venlox::crypto::mldsa;

// The lengths are empty, one byte short, one byte over and double the 32 bytes a seed needs. The
// private and the public derivation must refuse each one with the same text, which ends in the
// length given, so 31 bytes gives "wrong length: 31".
TEST(AccountIdKey, SeedsOfTheWrongLengthAreRefusedWithTheirLength) {
  for (std::size_t length : {0u, 31u, 33u, 64u}) {
    const crypto::Bytes seed(length, 9);
    const std::string expected =
        "Crypto error: account_id_key has wrong length: " + std::to_string(length);
    auto key = account_id_key_from_seed(seed);
    ASSERT_FALSE(key) << length;
    EXPECT_EQ(key.error().display(), expected);
    auto pub = account_id_pub_from_seed(seed);
    ASSERT_FALSE(pub) << length;
    EXPECT_EQ(pub.error().display(), expected);
  }
}

TEST(AccountIdKey, TheSeedsPublicKeyVerifiesWhatItsSigningKeySigns) {
  const crypto::Bytes seed(32, 0x5a);
  auto pub = account_id_pub_from_seed(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), kAccountPublicKeySize);
  auto key = account_id_key_from_seed(seed);
  ASSERT_TRUE(key);
  const auto message = crypto::as_bytes("a statement");
  const crypto::Bytes signature = crypto::mldsa_sign(*key, message);
  EXPECT_TRUE(mldsa::verify(mldsa::ParameterSet::MlDsa44, *pub, message, {}, signature));

  // A seed that differs in value but not in length must give a key that rejects the signature;
  // without this, a check that accepted everything would pass.
  auto other = account_id_pub_from_seed(crypto::Bytes(32, 0x5b));
  ASSERT_TRUE(other);
  EXPECT_FALSE(mldsa::verify(mldsa::ParameterSet::MlDsa44, *other, message, {}, signature));
}

TEST(AccountIdKey, AGeneratedPairIsItsSeedsPair) {
  auto a = generate_account_keypair();
  auto b = generate_account_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  // The seed alone must be enough to rebuild the public key, since the private key is grown from
  // the same seed.
  auto derived = account_id_pub_from_seed(a->seed.view());
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, a->public_key);
}

TEST(UnlockedKeysRecord, CopiesTheUserAndSeedAndDrawsItsOwnDatabaseKey) {
  crypto::Bytes seed(32, 3);
  std::string user = "u-1";
  const UnlockedKeys a = new_unlocked_keys(user, seed);
  const UnlockedKeys b = new_unlocked_keys(user, seed);
  // Both inputs change after the records are built. A record that only referred to the caller's
  // buffers would now show "x-1" and 4.
  seed[0] = 4;
  user[0] = 'x';
  EXPECT_EQ(a.user_id, "u-1");
  EXPECT_EQ(a.account_seed.view()[0], 3);
  EXPECT_EQ(a.account_seed.size(), 32u);
  // Same user and same seed, yet the database keys differ, so that key cannot be derived from
  // either input.
  EXPECT_FALSE(crypto::ct_equal(a.db_key.view(), b.db_key.view()));
  const UnlockedKeys c = a.clone();
  EXPECT_EQ(c.user_id, a.user_id);
  EXPECT_TRUE(crypto::ct_equal(c.account_seed.view(), a.account_seed.view()));
}

TEST(ExpectedAccountKeys, OnlyListedUsersChange) {
  ExpectedAccountKeys map{{"u-1", std::nullopt}, {"u-2", std::string("old")}};
  const crypto::Bytes key = {1, 2, 3};
  set_expected_account_key(map, "u-1", crypto::ByteView(key));
  set_expected_account_key(map, "u-2", std::nullopt);
  // "u-3" is not in the map, so setting its key must not insert it: the size stays 2.
  set_expected_account_key(map, "u-3", crypto::ByteView(key));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("u-1"), venlox::api::base64_encode(key));
  // Setting nullopt clears the key "old" but keeps the user listed.
  EXPECT_EQ(map.at("u-2"), std::nullopt);
}

}  // namespace
