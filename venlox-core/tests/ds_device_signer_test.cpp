// The device's stable signing keys in the account database and the signer cache.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_test_support.hpp"
#include "venlox/core/db/mls_kv.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"

namespace {

using namespace venlox::core;
using grovekit::SignatureScheme;

// Each test gets an open account database and a signer cache of its own.
class DeviceSignerTest : public dbtest::OpenedDatabase {
 protected:
  void SetUp() override {
    open_database("signer-", 3);
  }

  // GoogleTest builds a new fixture object for each test, so the cache sizes checked below start
  // from zero.
  SignerCache cache_;

  // Reads the public key that a device's pointer row names, or nullopt when the query does not
  // prepare or no row matches.
  std::optional<std::vector<std::uint8_t>> pub_row(const std::string& key) {
    // The key is bound as a BLOB on purpose. SQLite does not treat TEXT and BLOB as equal even
    // when the bytes agree, so a row with a TEXT key is not found here.
    auto stmt = c().prepare("SELECT value FROM mls_kv WHERE scope = 'VenloxDeviceSigPub' AND key = ?1",
                            {db::Blob{venlox::crypto::as_bytes(key)}});
    if (!stmt || !*stmt->step()) return std::nullopt;
    return *stmt->bytes(0);
  }
};

// Two rows make up a stored key: a pointer row from user, device and scheme to the public key, and
// a pair row that holds the private part.
TEST_F(DeviceSignerTest, TheFirstLoadCreatesAndStoresTheKeyAndLaterLoadsReturnIt) {
  auto first = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->private_key().size(), 32u);
  // The pointer key is user, device and scheme number joined by colons; 2308 is the number used
  // for MLDSA44.
  EXPECT_EQ(pub_row("u1:d1:2308"), first->public_key());
  // The scope is an empty BLOB and the key starts with the 16 bytes of SignatureKeyPair, which
  // together pick out the pair rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mls_kv WHERE scope = X'' AND substr(key, 1, 16) = CAST('SignatureKeyPair' AS BLOB)"), 1);

  auto again = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), first->public_key());
  // Another device of the same user must get a key of its own.
  auto other_device = load_device_signer(c(), cache_, "u1", "d2", SignatureScheme::MLDSA44);
  ASSERT_TRUE(other_device);
  EXPECT_NE(other_device->public_key(), first->public_key());
}

// Adopting stores a pair made elsewhere as the device's key. It can be repeated with the same
// pair, but a different pair is refused and the first one stays in place, so a device's signing
// identity does not change underneath it.
TEST_F(DeviceSignerTest, AKeyMadeBeforeItsAccountIsAdoptedOnceAndNeverReplaced) {
  auto made = grovekit::generate_signature_key_pair(SignatureScheme::MLDSA44);
  ASSERT_TRUE(made);
  ASSERT_TRUE(adopt_device_signer(c(), cache_, "bot-1", "d1", *made));
  auto loaded = load_device_signer(c(), cache_, "bot-1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->public_key(), made->public_key()) << "the adopted pair signs, no new one is made";
  EXPECT_TRUE(std::ranges::equal(loaded->private_key(), made->private_key()));
  EXPECT_TRUE(adopt_device_signer(c(), cache_, "bot-1", "d1", *made)) << "the same pair again changes nothing";

  auto other = grovekit::generate_signature_key_pair(SignatureScheme::MLDSA44);
  ASSERT_TRUE(other);
  auto refused = adopt_device_signer(c(), cache_, "bot-1", "d1", *other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "sig key store: bot-1:d1 already signs with another MLDSA44 key");
  // Loading again after the refusal shows that the failed call left the stored key as it was.
  auto still = load_device_signer(c(), cache_, "bot-1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->public_key(), made->public_key());
}

// An Ed25519 key gets two pointer rows, u1:d1:2055 and the older u1:d1 without a scheme number,
// both naming the same public key.
TEST_F(DeviceSignerTest, Ed25519KeysAlsoWriteAndReadTheOlderRecord) {
  auto created = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::ED25519);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(pub_row("u1:d1:2055"), created->public_key());
  EXPECT_EQ(pub_row("u1:d1"), created->public_key());
  // A database that holds only the older row still yields the same pair.
  ASSERT_TRUE(c().execute("DELETE FROM mls_kv WHERE scope = 'VenloxDeviceSigPub' AND key = CAST('u1:d1:2055' AS BLOB)"));
  auto loaded = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::ED25519);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), created->public_key());
}

// A pointer whose pair row is gone cannot sign. The load then makes a new pair, points the row at
// it and logs the event, so the public key of the device changes.
TEST_F(DeviceSignerTest, APublicRecordWithoutItsPairIsRegenerated) {
  // The capture has to be in place before the load that regenerates, or the line checked at the
  // end would be missed.
  dbtest::LogCapture log("signer-regenerate");
  auto created = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(created);
  // Deleting by scope and prefix removes the pair row and leaves the pointer, which is the
  // half-present state wanted here.
  ASSERT_TRUE(c().execute("DELETE FROM mls_kv WHERE scope = X'' AND substr(key, 1, 16) = CAST('SignatureKeyPair' AS BLOB)"));
  auto healed = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(healed);
  EXPECT_NE(healed->public_key(), created->public_key());
  EXPECT_EQ(pub_row("u1:d1:2308"), healed->public_key());
  EXPECT_TRUE(log.contains("[mls] stable device signer pub present but private missing for u1:d1 (MLDSA44) \u2014 regenerating"));
}

// The scheme is refused at key generation, before either row is written, so the table stays empty.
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
  // Caching turns the stored seed into a key that is ready to sign, and returns the same handle
  // later lookups give.
  auto signer = cache_device_signer(cache_, "u0", "d", pairs[0]);
  ASSERT_TRUE(signer);
  EXPECT_EQ(cached_device_signer(cache_, "u0", "d"), signer);
  const std::string message = "POST\n/v1/x\n1\nabc";
  const auto signature = sign_with_cached_signer(signer, venlox::crypto::as_bytes(message));
  // An ML-DSA-44 signature is 2420 bytes long.
  EXPECT_EQ(signature.size(), 2420u);
  EXPECT_TRUE(venlox::crypto::mldsa::verify(venlox::crypto::mldsa::ParameterSet::MlDsa44, pairs[0].public_key(),
                                            venlox::crypto::as_bytes(message), {}, signature));

  // These seven join u0, which fills the cache to its limit of eight.
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(cache_device_signer(cache_, "u" + std::to_string(i), "d", pairs[i]));
  EXPECT_EQ(signer_cache_size(cache_), 8u);
  // Going past the limit empties the cache before the new key goes in, instead of dropping one old
  // entry. So the size falls from 8 to 1 and u0 is gone.
  ASSERT_TRUE(cache_device_signer(cache_, "u8", "d", pairs[8]));
  EXPECT_EQ(signer_cache_size(cache_), 1u);
  EXPECT_FALSE(cached_device_signer(cache_, "u0", "d"));
  EXPECT_TRUE(cached_device_signer(cache_, "u8", "d"));
}

// The cache takes ML-DSA-44 keys; an Ed25519 pair is turned away and leaves no entry behind.
TEST_F(DeviceSignerTest, OtherSchemesAreNotCached) {
  auto ed = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::ED25519);
  ASSERT_TRUE(ed);
  EXPECT_FALSE(cache_device_signer(cache_, "u1", "d1", *ed));
  EXPECT_FALSE(cached_device_signer(cache_, "u1", "d1"));
}

// Creating a key for u2 also drops the entry of u1, so the size is 0 and callers must be ready to
// cache their signer again.
TEST_F(DeviceSignerTest, CreatingAKeyEmptiesTheCache) {
  auto pair = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(pair && cache_device_signer(cache_, "u1", "d1", *pair));
  ASSERT_TRUE(load_device_signer(c(), cache_, "u2", "d2", SignatureScheme::MLDSA44));
  EXPECT_EQ(signer_cache_size(cache_), 0u);
}

// The stored row is the library's own stored form, kept in a wiping buffer, and reads back
// into the same pair.
TEST_F(DeviceSignerTest, TheStoredFormIsTheLibrarysAndReadsBack) {
  // The same user and device can hold both keys at once because the scheme is part of the row
  // keys.
  for (auto scheme : {SignatureScheme::MLDSA44, SignatureScheme::ED25519}) {
    auto pair = load_device_signer(c(), cache_, "u1", "d1", scheme);
    ASSERT_TRUE(pair);
    const venlox::crypto::SecretBytes text = pair->stored_text();
    // A row of the group library: empty BLOB scope, label, the id as {"value":[...]}, version.
    const auto id = grovekit::signature_key_pair_id(pair->public_key(), scheme);
    std::string key_text = R"(SignatureKeyPair{"value":[)";
    // The id bytes are written as decimal numbers with commas between them: an id of 1 and 2 would
    // give SignatureKeyPair{"value":[1,2]}.
    for (std::size_t i = 0; i < id.size(); ++i) key_text += (i ? "," : "") + std::to_string(id[i]);
    // The length 4 is passed because the literal contains a zero byte, at which a plain C string
    // would end. The four bytes are the two brackets and the two-byte version.
    key_text += std::string("]}\x00\x01", 4);
    auto row = db::mls_kv_library_get(c(), venlox::crypto::as_bytes(key_text));
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE(std::ranges::equal(**row, text.view()));
    auto read = read_signature_key_pair(c(), pair->public_key(), scheme);
    ASSERT_TRUE(read && *read);
    // The sizes are compared first, since this form of std::equal takes the second range to be at
    // least as long as the first.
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
  // Both caches work over one database here, so what keeps them apart is the cache that is passed
  // in.
  auto second = load_device_signer(c(), other, "u2", "d2", SignatureScheme::MLDSA44);
  ASSERT_TRUE(second);
  EXPECT_EQ(signer_cache_size(other), 0u);
  EXPECT_TRUE(cached_device_signer(cache_, "u1", "d1")) << "creating a key in another account leaves this cache";
}

// Databases made before the current row forms: the pointer key bound as TEXT, and the pair
// either under a scope of its own keyed by the raw storage id or among the library's rows
// keyed by a bare array. The device keeps signing with the key it has (its certificate
// names it), and nothing new is written.
TEST_F(DeviceSignerTest, AnEarlierDatabasesKeyPairStillSigns) {
  enum class PairRow { OwnScopeRawId, LibraryBareArray };
  for (PairRow form : {PairRow::OwnScopeRawId, PairRow::LibraryBareArray}) {
    SCOPED_TRACE(static_cast<int>(form));
    // Starting each form from an empty table makes the row count at the end of the loop
    // meaningful.
    ASSERT_TRUE(c().execute("DELETE FROM mls_kv"));
    auto pair = grovekit::generate_signature_key_pair(SignatureScheme::MLDSA44);
    ASSERT_TRUE(pair);
    const venlox::crypto::SecretBytes text = pair->stored_text();
    const auto id = grovekit::signature_key_pair_id(pair->public_key(), SignatureScheme::MLDSA44);
    if (form == PairRow::OwnScopeRawId) {
      // In this form the scope is the label itself and the key is the raw id, with no JSON around
      // it.
      ASSERT_TRUE(c().execute("INSERT INTO mls_kv (scope, key, value) VALUES ('SignatureKeyPair', ?1, ?2)",
                              {db::Blob{id}, db::Blob{text.view()}}));
    } else {
      std::string key_text = "SignatureKeyPair[";
      for (std::size_t i = 0; i < id.size(); ++i) key_text += (i ? "," : "") + std::to_string(id[i]);
      // Three bytes this time, as there is no closing brace: the bracket, then the two version
      // bytes, with the length given because of the zero byte.
      key_text += std::string("]\x00\x01", 3);
      ASSERT_TRUE(db::mls_kv_library_put(c(), venlox::crypto::as_bytes(key_text), text.view()));
    }
    // The key is an SQL text literal, so it is stored as TEXT, unlike the BLOB keys written now. A
    // load that looked only for the BLOB form would miss it and make a new key.
    ASSERT_TRUE(c().execute("INSERT INTO mls_kv (scope, key, value) VALUES ('VenloxDeviceSigPub', 'u1:d1:2308', ?1)",
                            {db::Blob{pair->public_key()}}));

    auto loaded = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->public_key(), pair->public_key());
    const std::vector<std::uint8_t> message{1, 2, 3};
    // Signing proves that the private part was found, which the public key from the pointer row
    // alone would not.
    auto signature = loaded->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(grovekit::verify_scheme_signature(SignatureScheme::MLDSA44, message, pair->public_key(), *signature));
    // The two rows are the pointer and the pair inserted above; regenerating or copying the key
    // would have added more.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mls_kv"), 2) << "an earlier key was regenerated or copied";
  }
  // A scheme this database never had gets rows of the current form only.
  auto ed = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::ED25519);
  ASSERT_TRUE(ed);
  // Ed25519 writes two pointers, with and without the scheme number. The earlier MLDSA44 pointer
  // has a TEXT key, so the type filter leaves it out of the count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mls_kv WHERE scope = 'VenloxDeviceSigPub' AND typeof(key) = 'blob'"), 2);
  // The prefix is 26 bytes, 16 for the label and 10 for the opening of the JSON, so the bare-array
  // row left by the last round of the loop is not counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mls_kv WHERE scope = X'' AND "
                  "substr(key, 1, 26) = CAST('SignatureKeyPair{\"value\":[' AS BLOB)"),
            1);
}

// A pair row may be an array of private, public and scheme, or an object with its keys in any
// order. A row that does not read is reported as an error and not treated as absent, since absence
// would lead to a new key.
TEST_F(DeviceSignerTest, KeyPairRowsReadInBothFormsAndNameWhatIsWrong) {
  auto pair = grovekit::generate_signature_key_pair(SignatureScheme::ED25519);
  ASSERT_TRUE(pair);
  // Bytes become a JSON array of decimal numbers, so 1 and 10 give [1,10].
  auto numbers = [](venlox::crypto::ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
  };
  const std::string priv = numbers(pair->private_key());
  const std::string pub = numbers(pair->public_key());
  struct Case {
    std::string stored;
    std::string error;  // empty: reads back as the pair
  };
  const Case cases[] = {
      {"[" + priv + "," + pub + ",\"ED25519\"]", ""},
      {R"({"signature_scheme":"ED25519","public":)" + pub + R"(,"private":)" + priv + "}", ""},
      {R"({"private":)" + priv + R"(,"public":)" + pub + "}", "sig key store: json: missing field `signature_scheme`"},
      {R"({"private":)" + priv + R"(,"private":)" + priv + R"(,"public":)" + pub + R"(,"signature_scheme":"ED25519"})",
       "sig key store: json: duplicate field `private`"},
      {R"({"private":)" + priv + R"(,"public":)" + pub + R"(,"signature_scheme":"RSA"})",
       "sig key store: json: unknown variant `RSA`, expected one of `ECDSA_SECP256R1_SHA256`, "
       "`ECDSA_SECP384R1_SHA384`, `ECDSA_SECP521R1_SHA512`, `ED25519`, `ED448`, `MLDSA44`, `MLDSA65`, `MLDSA87`"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored);
    // Every case is stored under the row key of the same pair, so each one replaces the one
    // before.
    ASSERT_TRUE(db::mls_kv_library_put(c(), signature_key_pair_row_key(pair->public_key(), SignatureScheme::ED25519),
                                       venlox::crypto::as_bytes(k.stored)));
    auto read = read_signature_key_pair(c(), pair->public_key(), SignatureScheme::ED25519);
    if (k.error.empty()) {
      ASSERT_TRUE(read && *read) << (read ? "" : read.error().display());
      EXPECT_EQ((*read)->public_key(), pair->public_key());
      EXPECT_EQ((*read)->signature_scheme(), SignatureScheme::ED25519);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), k.error);
    }
  }
}

// Keys cached by pair and keys cached for a user and device share one limit of eight, and passing
// it empties both.
TEST_F(DeviceSignerTest, TheNinthMlDsaKeyEmptiesTheCacheAndOnlySeedsAreExpanded) {
  std::vector<grovekit::SignatureKeyPair> pairs;
  // These pairs come straight from the generator. Making them through load_device_signer would
  // write rows and empty the cache.
  for (int i = 0; i < 9; ++i) pairs.push_back(*grovekit::generate_signature_key_pair(SignatureScheme::MLDSA44));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(cached_mldsa44_signer(cache_, pairs[i]));
  // pairs[0] is already expanded, so naming it for a device adds no key and the size stays at 8.
  ASSERT_TRUE(cache_device_signer(cache_, "u1", "d1", pairs[0]));
  EXPECT_EQ(signer_cache_size(cache_), 8u);
  const CachedSigner first = cached_mldsa44_signer(cache_, pairs[0]);
  EXPECT_EQ(first, cached_mldsa44_signer(cache_, pairs[0])) << "a hit hands out the same expanded key";
  ASSERT_TRUE(cached_mldsa44_signer(cache_, pairs[8]));
  EXPECT_EQ(signer_cache_size(cache_), 1u);
  EXPECT_FALSE(cached_device_signer(cache_, "u1", "d1")) << "the request signer's map is emptied with it";

  auto ed = grovekit::generate_signature_key_pair(SignatureScheme::ED25519);
  EXPECT_FALSE(cached_mldsa44_signer(cache_, *ed));
  // The private part is 64 bytes where a seed has 32, and that alone is enough to be turned away,
  // although the scheme is right.
  const grovekit::SignatureKeyPair long_seed(venlox::crypto::SecretBytes(std::vector<std::uint8_t>(64, 7)),
                                             pairs[1].public_key(), SignatureScheme::MLDSA44);
  EXPECT_FALSE(cached_mldsa44_signer(cache_, long_seed));
}

// The first call creates the device's key and returns it ready to sign. The later
// load_device_signer finds the same key, which is why its public key verifies the signature.
TEST_F(DeviceSignerTest, TheDevicesMlDsaKeyMustBeASeed) {
  auto made = load_device_mldsa_signer(c(), cache_, "u1", "d1");
  ASSERT_TRUE(made) << made.error().display();
  auto pair = load_device_signer(c(), cache_, "u1", "d1", SignatureScheme::MLDSA44);
  ASSERT_TRUE(pair);
  const std::vector<std::uint8_t> message{9};
  EXPECT_TRUE(grovekit::verify_scheme_signature(SignatureScheme::MLDSA44, message, pair->public_key(),
                                                venlox::crypto::mldsa_sign(*made, message)));

  const grovekit::SignatureKeyPair long_seed(venlox::crypto::SecretBytes(std::vector<std::uint8_t>(64, 7)),
                                             pair->public_key(), SignatureScheme::MLDSA44);
  const venlox::crypto::SecretBytes text = long_seed.stored_text();
  // This overwrites the pair row of the device's own public key. The pointer still names that key,
  // so the next load finds the 64-byte private part.
  ASSERT_TRUE(db::mls_kv_library_put(c(), signature_key_pair_row_key(pair->public_key(), SignatureScheme::MLDSA44),
                                     text.view()));
  // The earlier successful load does not hide the changed row, and the answer is an error, not a
  // newly made key.
  auto refused = load_device_mldsa_signer(c(), cache_, "u1", "d1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "device ML-DSA signing key is not a 32-byte seed");
}

}  // namespace
