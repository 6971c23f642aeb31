// The device's stable signing keys in the account database and the signer cache.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "venlox/core/db/mls_kv.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace {

using namespace venlox::core;
using grovekit::SignatureScheme;

class DeviceSignerTest : public dbtest::OpenedDatabase {
 protected:
  void SetUp() override {
    open_database("signer-", 3);
  }

  SignerCache cache_;

  std::optional<std::vector<std::uint8_t>> pub_row(const std::string& key) {
    auto stmt = c().prepare("SELECT value FROM mls_kv WHERE scope = 'VenloxDeviceSigPub' AND key = ?1", {std::string_view(key)});
    if (!stmt || !*stmt->step()) return std::nullopt;
    return *stmt->bytes(0);
  }
};

TEST_F(DeviceSignerTest, TheFirstLoadCreatesAndStoresTheKeyAndLaterLoadsReturnIt) {
  auto first = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->private_key().size(), 32u);
  EXPECT_EQ(pub_row("u1:d1:2308"), first->public_key());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mls_kv WHERE scope = X'' AND substr(key, 1, 16) = CAST('SignatureKeyPair' AS BLOB)"), 1);

  auto again = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), first->public_key());
  auto other_device = load_device_signer(c(), cache_, "u1", "d2", SignatureScheme::MLDSA44);
  ASSERT_TRUE(other_device);
  EXPECT_NE(other_device->public_key(), first->public_key());
}

TEST_F(DeviceSignerTest, Ed25519KeysAlsoWriteAndReadTheOlderRecord) {
  auto created = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::ED25519);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(pub_row("u1:d1:2055"), created->public_key());
  EXPECT_EQ(pub_row("u1:d1"), created->public_key());
  // A database that holds only the older row still yields the same pair.
  ASSERT_TRUE(c().execute("DELETE FROM mls_kv WHERE scope = 'VenloxDeviceSigPub' AND key = 'u1:d1:2055'"));
  auto loaded = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::ED25519);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), created->public_key());
}

TEST_F(DeviceSignerTest, APublicRecordWithoutItsPairIsRegenerated) {
  dbtest::LogCapture log("signer-regenerate");
  auto created = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(created);
  ASSERT_TRUE(c().execute("DELETE FROM mls_kv WHERE scope = X'' AND substr(key, 1, 16) = CAST('SignatureKeyPair' AS BLOB)"));
  auto healed = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(healed);
  EXPECT_NE(healed->public_key(), created->public_key());
  EXPECT_EQ(pub_row("u1:d1:2308"), healed->public_key());
  EXPECT_TRUE(log.contains("[mls] stable device signer pub present but private missing for u1:d1 (MLDSA44) \u2014 regenerating"));
}

TEST_F(DeviceSignerTest, AnUnsupportedSchemeFailsBeforeAnythingIsWritten) {
  auto result = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::ED448);
  ASSERT_FALSE(result);
  EXPECT_EQ(core_error_to_string(result.error()), "sig key gen: UnsupportedSignatureScheme");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mls_kv"), 0);
}

TEST_F(DeviceSignerTest, TheCacheSignsVerifiablyAndHoldsAtMostEightKeys) {
  // Creating a key empties the cache, so every pair is made before any is cached.
  std::vector<grovekit::SignatureKeyPair> pairs;
  for (int i = 0; i < 9; ++i) {
    auto pair = load_device_signer(c(), cache_, "u" + std::to_string(i), "d", SignatureScheme::MLDSA44);
    ASSERT_TRUE(pair);
    pairs.push_back(std::move(*pair));
  }
  auto signer = cache_device_signer(cache_, "u0", "d", pairs[0]);
  ASSERT_TRUE(signer);
  EXPECT_EQ(cached_device_signer(cache_, "u0", "d"), signer);
  const std::string message = "POST\n/v1/x\n1\nabc";
  const auto signature = sign_with_cached_signer(signer, venlox::crypto::as_bytes(message));
  EXPECT_EQ(signature.size(), 2420u);
  EXPECT_TRUE(venlox::crypto::mldsa::verify(venlox::crypto::mldsa::ParameterSet::MlDsa44, pairs[0].public_key(),
                                            venlox::crypto::as_bytes(message), {}, signature));

  for (int i = 1; i < 8; ++i) ASSERT_TRUE(cache_device_signer(cache_, "u" + std::to_string(i), "d", pairs[i]));
  EXPECT_EQ(signer_cache_size(cache_), 8u);
  ASSERT_TRUE(cache_device_signer(cache_, "u8", "d", pairs[8]));
  EXPECT_EQ(signer_cache_size(cache_), 1u);
  EXPECT_FALSE(cached_device_signer(cache_, "u0", "d"));
  EXPECT_TRUE(cached_device_signer(cache_, "u8", "d"));
}

TEST_F(DeviceSignerTest, OtherSchemesAreNotCached) {
  auto ed = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::ED25519);
  ASSERT_TRUE(ed);
  EXPECT_FALSE(cache_device_signer(cache_, "u1", "d1", *ed));
  EXPECT_FALSE(cached_device_signer(cache_, "u1", "d1"));
}

TEST_F(DeviceSignerTest, CreatingAKeyEmptiesTheCache) {
  auto pair = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(pair && cache_device_signer(cache_, "u1", "d1", *pair));
  ASSERT_TRUE(load_device_signer(c(), cache_, "u2", "d2", SignatureScheme::MLDSA44));
  EXPECT_EQ(signer_cache_size(cache_), 0u);
}

// The stored row is the library's own stored form, kept in a wiping buffer, and reads back
// into the same pair.
TEST_F(DeviceSignerTest, TheStoredFormIsTheLibrarysAndReadsBack) {
  for (auto scheme : {SignatureScheme::MLDSA44, SignatureScheme::ED25519}) {
    auto pair = load_device_signer(c(), cache_, "u1", "d1", scheme);
    ASSERT_TRUE(pair);
    const venlox::crypto::SecretBytes text = pair->stored_text();
    // A row of the group library: empty BLOB scope, label, the id as a JSON array, version.
    const auto id = grovekit::signature_key_pair_id(pair->public_key(), scheme);
    std::string key_text = "SignatureKeyPair[";
    for (std::size_t i = 0; i < id.size(); ++i) key_text += (i ? "," : "") + std::to_string(id[i]);
    key_text += std::string("]\x00\x01", 3);
    auto row = db::mls_kv_library_get(c(), venlox::crypto::as_bytes(key_text));
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE(std::ranges::equal(**row, text.view()));
    auto read = read_signature_key_pair(c(), pair->public_key(), scheme);
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE((*read)->private_key().size() == pair->private_key().size() &&
                std::equal((*read)->private_key().begin(), (*read)->private_key().end(), pair->private_key().begin()));
  }
}

// Two accounts in one process keep apart: one account's cache neither answers for nor
// is emptied by the other's.
TEST_F(DeviceSignerTest, EachAccountHasItsOwnCache) {
  SignerCache other;
  auto pair = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(pair && cache_device_signer(cache_, "u1", "d1", *pair));
  EXPECT_FALSE(cached_device_signer(other, "u1", "d1"));
  auto second = load_device_signer(c(), other, "u2", "d2", SignatureScheme::MLDSA44);
  ASSERT_TRUE(second);
  EXPECT_EQ(signer_cache_size(other), 0u);
  EXPECT_TRUE(cached_device_signer(cache_, "u1", "d1")) << "creating a key in another account leaves this cache";
}

}  // namespace
