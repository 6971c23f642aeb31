// Where the account identity key is found (the unlocked record, then the keystore's locked
// and plain forms) and what a sign-in concludes from the key the server publishes. The
// keystore is the key file: the fixture hides any session bus.
#include "../../support/key_file_session.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine {
namespace {

namespace mldsa = crypto::mldsa;

// Fills the in-memory unlocked record and the key file by hand, then checks what the identity
// functions make of them. The helpers unlock and store put a key in place, and entry reads a
// stored value back. One group of tests covers the lookup and the question whether a user must
// enroll again; the other feeds a published key to reconcile_published_account_key and looks at
// the recorded public key, the superseded mark and the untouched local key. User ids keep cases
// apart where one session serves several of them.
const crypto::Bytes kSeed(32, 0x11);
// Gives a second, different key pair, for the places where a test must tell which of two keys was
// used or needs a published key that does not match.
const crypto::Bytes kOtherSeed(32, 0x22);

using testing::public_key_of;

class AccountIdentity : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override { open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_)); }

  // The key has no empty state, which a future's result needs; it travels in an optional.
  core::CoreResult<mldsa::SigningKey> load_key(std::string user) {
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame and not in a closure that could be gone when it resumes.
    auto load = [](std::shared_ptr<core::AppState> s,
                   std::string u) -> asio::awaitable<std::optional<core::CoreResult<mldsa::SigningKey>>> {
      auto call = load_account_id_key(std::move(s), std::move(u));
      co_return co_await std::move(call);
    };
    // The star opens only the outer optional, which the coroutine has filled; the result inside
    // may still be an error.
    return std::move(*run(load(handle(), std::move(user))));
  }
};

// Where the key is, what load_account_id_key answers and whether has_account_id_key sees it.
TEST_F(AccountIdentity, LookupFollowsSlotThenLockedThenPlainForm) {
  // An unset optional means that form is absent in the case. Either signs_as or error is filled,
  // never both.
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, crypto::Bytes>> unlocked;
    std::optional<crypto::Bytes> wrapped;
    std::optional<crypto::Bytes> plain;
    std::optional<crypto::Bytes> signs_as;  // the seed whose key load gives; none: the error below
    std::string error;
    bool has_key;
  };
  // Where several forms are present they differ, so the answer shows which one won. In the first
  // row the record holds kSeed and the plain entry kOtherSeed, and the key must sign as kSeed. In
  // the second a usable plain seed is there, yet the call asks for the PIN.
  const std::vector<Case> cases = {
      {"unlocked record of this user, even with the locked form stored",
       std::pair{std::string("u-1"), kSeed}, crypto::Bytes{1, 2}, kOtherSeed, kSeed, "", true},
      {"locked form wins over the plain seed", std::nullopt, crypto::Bytes{1, 2}, kSeed, std::nullopt,
       "Crypto error: account_id_key locked: enter PIN to unlock", true},
      {"plain seed", std::nullopt, std::nullopt, kOtherSeed, kOtherSeed, "", true},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "Crypto error: account_id_key not in keystore for user u-1", false},
      {"another user's unlocked record is ignored", std::pair{std::string("u-2"), kSeed}, std::nullopt,
       std::nullopt, std::nullopt, "Crypto error: account_id_key not in keystore for user u-1", false},
      {"a stored seed of 31 bytes", std::nullopt, std::nullopt, crypto::Bytes(31, 7), std::nullopt,
       "Crypto error: account_id_key has wrong length: 31", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one session, so the record and both stored forms are emptied first; otherwise
    // the plain seed of one row would answer for the next.
    run(state().unlocked_keys().set(std::nullopt));
    for (auto name : {core::kAccountIdKeyWrappedEntry, core::kAccountIdKeyEntry}) {
      (void)run(state().keystore().remove_for_user(std::string(name), "u-1"));
    }
    if (c.unlocked) unlock(c.unlocked->first, c.unlocked->second);
    if (c.wrapped) store(core::kAccountIdKeyWrappedEntry, "u-1", *c.wrapped);
    if (c.plain) store(core::kAccountIdKeyEntry, "u-1", *c.plain);

    auto key = load_key("u-1");
    if (c.signs_as) {
      ASSERT_TRUE(key) << key.error().display();
      const auto message = crypto::as_bytes("statement");
      // The key is judged by its use: a signature it makes must verify under the public key
      // derived from the expected seed.
      const crypto::Bytes signature = crypto::mldsa_sign(*key, message);
      EXPECT_TRUE(mldsa::verify(mldsa::ParameterSet::MlDsa44, public_key_of(*c.signs_as), message, {}, signature));
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().display(), c.error);
    }
    // Presence is a weaker question than loading: the locked form and the 31-byte seed both count
    // as a key here, although load_account_id_key fails on them.
    auto has = run(has_account_id_key(handle(), "u-1"));
    ASSERT_TRUE(has) << has.error().display();
    EXPECT_EQ(*has, c.has_key);
  }
}

TEST_F(AccountIdentity, ReenrollmentIsNeededWithoutAKeyOrWithASupersededOne) {
  EXPECT_FALSE(run(needs_reenrollment(handle(), "u-1", false))) << "an account without identity needs none";
  EXPECT_TRUE(run(needs_reenrollment(handle(), "u-1", true)));
  // A local key with no mark settles it: the same call that was true a moment ago is now false.
  store(core::kAccountIdKeyEntry, "u-1", kSeed);
  EXPECT_FALSE(run(needs_reenrollment(handle(), "u-1", true)));
  // The mark alone turns the answer back to true, though the local key is still stored.
  store(core::kAccountIdentitySupersededEntry, "u-1", public_key_of(kOtherSeed));
  EXPECT_TRUE(run(needs_reenrollment(handle(), "u-1", true)));
  // With the last argument false, even a standing mark does not call for a new enrollment.
  EXPECT_FALSE(run(needs_reenrollment(handle(), "u-1", false)));
}

TEST_F(AccountIdentity, PublishedKeyEqualToTheLocalOneClearsTheMark) {
  const crypto::Bytes published = public_key_of(kSeed);
  store(core::kAccountIdKeyEntry, "u-1", kSeed);
  // The mark starts out naming a different key, so its removal below must come from the match
  // between the published and the local key.
  store(core::kAccountIdentitySupersededEntry, "u-1", public_key_of(kOtherSeed));
  run(reconcile_published_account_key(handle(), "u-1", api::base64_encode(published)));
  EXPECT_EQ(entry(core::kAccountIdPubEntry, "u-1"), published);
  EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, "u-1"), std::nullopt);
  // Reconciling records the public half and leaves the seed itself as it was.
  EXPECT_EQ(entry(core::kAccountIdKeyEntry, "u-1"), kSeed);

  // The same from the unlocked record, with no marker to clear.
  unlock("u-2", kOtherSeed);
  // User u-2 has no key in the key file, so the match can come only from the unlocked record.
  run(reconcile_published_account_key(handle(), "u-2", api::base64_encode(public_key_of(kOtherSeed))));
  EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, "u-2"), std::nullopt);
  EXPECT_EQ(entry(core::kAccountIdPubEntry, "u-2"), public_key_of(kOtherSeed));
}

// Covers three ways of not matching: another key, no key, and a record that cannot form a key.
// Each case has its own user, so entries left by one do not reach the next.
TEST_F(AccountIdentity, ADifferentOrMissingLocalKeyIsMarkedAndKept) {
  struct Case {
    std::string user;
    std::optional<crypto::Bytes> plain;
    std::optional<crypto::Bytes> unlocked_seed;
  };
  // The 31-byte seed is one byte short of a usable one, and the outcome is the same as with no key
  // at all.
  const Case cases[] = {{"u-plain", kOtherSeed, std::nullopt},
                        {"u-none", std::nullopt, std::nullopt},
                        {"u-short-seed", std::nullopt, crypto::Bytes(31, 1)}};
  const crypto::Bytes published = public_key_of(kSeed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.plain) store(core::kAccountIdKeyEntry, c.user, *c.plain);
    if (c.unlocked_seed) unlock(c.user, *c.unlocked_seed);
    run(reconcile_published_account_key(handle(), c.user, api::base64_encode(published)));
    // The mark holds the published key itself rather than a flag, and the same bytes are recorded
    // as the account's public key.
    EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, c.user), published);
    EXPECT_EQ(entry(core::kAccountIdPubEntry, c.user), published);
    // For the two users without a plain entry the comparison is with nullopt, so it also shows
    // that no seed was written.
    EXPECT_EQ(entry(core::kAccountIdKeyEntry, c.user), c.plain) << "the local key stays";
  }
}

TEST_F(AccountIdentity, ALockedDeviceIsNeverMarkedAndBadInputChangesNothing) {
  // Only the locked form exists, so there is no readable key to compare with the published one; a
  // mismatch cannot be concluded.
  store(core::kAccountIdKeyWrappedEntry, "u-1", crypto::Bytes{9, 9});
  run(reconcile_published_account_key(handle(), "u-1", api::base64_encode(public_key_of(kOtherSeed))));
  EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, "u-1"), std::nullopt);

  // Text that does not decode and a missing published key are both passed over: neither the public
  // key nor the mark is written.
  run(reconcile_published_account_key(handle(), "u-2", std::string("not base64!")));
  run(reconcile_published_account_key(handle(), "u-3", std::nullopt));
  for (const std::string user : {"u-2", "u-3"}) {
    EXPECT_EQ(entry(core::kAccountIdPubEntry, user), std::nullopt) << user;
    EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, user), std::nullopt) << user;
  }
}

}  // namespace
}  // namespace venlox::engine
