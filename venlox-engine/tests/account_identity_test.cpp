// Where the account identity key is found (the unlocked record, then the keystore's locked
// and plain forms) and what a sign-in concludes from the key the server publishes. The
// keystore is the key file: the fixture hides any session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine {
namespace {

namespace fs = std::filesystem;
namespace mldsa = crypto::mldsa;

// The two seeds differ so that a check can tell which source a key came from.
const crypto::Bytes kSeed(32, 0x11);
const crypto::Bytes kOtherSeed(32, 0x22);

// The result is dereferenced unchecked, so pass only full 32-byte seeds; the 31-byte ones in the
// tests never go through here.
crypto::Bytes public_key_of(const crypto::Bytes& seed) { return *core::account_id_pub_from_seed(seed); }

class AccountIdentity : public ::testing::Test {
 protected:
  // The environment is set before the session opens. Process id and test name in the directory
  // name keep tests running at the same time from sharing a key file.
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("VENLOX_KEYSTORE_MACHINE_ID", "account-identity-test", 1);
    dir_ = fs::temp_directory_path() / ("venlox-account-identity-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    session_ = Session::open(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_), dir_);
  }
  void TearDown() override {
    // The fixture lets go of its session before the directory is deleted; the error_code overload
    // then keeps a failed removal from throwing.
    session_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Blocks the test thread until the coroutine has finished on the runtime's executor, and
  // rethrows what it threw. Calling it from one of that executor's own threads could deadlock.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }
  std::shared_ptr<core::AppState> state() { return session_->state_handle(); }

  // A failed ASSERT returns from this helper only: the test is marked as failed but carries on
  // after the call.
  void store(std::string_view entry, const std::string& user, const crypto::Bytes& value) {
    auto stored = run(state()->keystore().store_for_user(std::string(entry), user, crypto::SecretBytes(value)));
    ASSERT_TRUE(stored) << stored.error().display();
  }
  // A missing entry gives nullopt without complaint; a failed load gives nullopt too, but also
  // records a test failure.
  std::optional<crypto::Bytes> entry(std::string_view name, const std::string& user) {
    auto loaded = run(state()->keystore().load_for_user(std::string(name), user));
    EXPECT_TRUE(loaded) << loaded.error().display();
    if (!loaded || !*loaded) return std::nullopt;
    return crypto::Bytes((*loaded)->view().begin(), (*loaded)->view().end());
  }
  // The key has no empty state, which a future's result needs; it travels in an optional.
  core::CoreResult<mldsa::SigningKey> load_key(std::string user) {
    // Captures nothing and takes both arguments by value, so they live in the coroutine's own
    // frame and outlast this lambda object.
    auto load = [](std::shared_ptr<core::AppState> s,
                   std::string u) -> asio::awaitable<std::optional<core::CoreResult<mldsa::SigningKey>>> {
      auto call = load_account_id_key(std::move(s), std::move(u));
      co_return co_await std::move(call);
    };
    return std::move(*run(load(state(), std::move(user))));
  }
  // Fills the session's unlocked record directly, without a PIN or the keystore, and does not
  // check the seed's length.
  void unlock(const std::string& user, const crypto::Bytes& seed) {
    run(state()->unlocked_account_key().set(core::new_unlocked_account_key(user, seed)));
  }

  // Declared before session_, so it is destroyed after it.
  core::Runtime runtime_{2, 2};
  fs::path dir_;
  std::shared_ptr<Session> session_;
};

// Where the key is, what load_account_id_key answers and whether has_account_id_key sees it.
TEST_F(AccountIdentity, LookupFollowsSlotThenLockedThenPlainForm) {
  // One row of the table: what is stored for u-1 or unlocked, and what both functions must then
  // answer. Either signs_as or error describes the load; has_key is checked in both cases.
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, crypto::Bytes>> unlocked;
    std::optional<crypto::Bytes> wrapped;
    std::optional<crypto::Bytes> plain;
    std::optional<crypto::Bytes> signs_as;  // the seed whose key load gives; none: the error below
    std::string error;
    bool has_key;
  };
  // Competing sources hold different values where it matters. In the first row the record has
  // kSeed and the plain entry kOtherSeed, so a signature that verifies under kSeed's public key
  // proves that the record was used.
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
       "Crypto error: account_id_key has wrong length: 31 (expected 32)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one session, so the record and both stored forms are cleared first; otherwise
    // a key from the previous row could answer for this one.
    run(state()->unlocked_account_key().set(std::nullopt));
    for (auto name : {core::kAccountIdKeyWrappedEntry, core::kAccountIdKeyEntry}) {
      (void)run(state()->keystore().remove_for_user(std::string(name), "u-1"));
    }
    if (c.unlocked) unlock(c.unlocked->first, c.unlocked->second);
    if (c.wrapped) store(core::kAccountIdKeyWrappedEntry, "u-1", *c.wrapped);
    if (c.plain) store(core::kAccountIdKeyEntry, "u-1", *c.plain);

    auto key = load_key("u-1");
    if (c.signs_as) {
      ASSERT_TRUE(key) << key.error().display();
      const auto message = crypto::as_bytes("statement");
      // The private key is not compared directly: signing with it and verifying under the expected
      // seed's public key shows that the two belong together.
      const crypto::Bytes signature = crypto::mldsa_sign(*key, message);
      EXPECT_TRUE(mldsa::verify(mldsa::ParameterSet::MlDsa44, public_key_of(*c.signs_as), message, {}, signature));
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().display(), c.error);
    }
    // Presence is not usability: the locked form and the 31-byte seed both count as a key here,
    // although loading them fails.
    auto has = run(has_account_id_key(state(), "u-1"));
    ASSERT_TRUE(has) << has.error().display();
    EXPECT_EQ(*has, c.has_key);
  }
}

// The steps build on each other for the same user: no key, then a key, then a key with a
// superseded marker. The last argument says whether the account has an identity, and false gives
// no re-enrollment even with the marker set.
TEST_F(AccountIdentity, ReenrollmentIsNeededWithoutAKeyOrWithASupersededOne) {
  EXPECT_FALSE(run(needs_reenrollment(state(), "u-1", false))) << "an account without identity needs none";
  EXPECT_TRUE(run(needs_reenrollment(state(), "u-1", true)));
  store(core::kAccountIdKeyEntry, "u-1", kSeed);
  EXPECT_FALSE(run(needs_reenrollment(state(), "u-1", true)));
  store(core::kAccountIdentitySupersededEntry, "u-1", public_key_of(kOtherSeed));
  EXPECT_TRUE(run(needs_reenrollment(state(), "u-1", true)));
  EXPECT_FALSE(run(needs_reenrollment(state(), "u-1", false)));
}

// The local seed is stored with a stale marker for another key. Once the published key matches the
// one derived from that seed, the marker goes, the public key is stored and the seed is untouched.
TEST_F(AccountIdentity, PublishedKeyEqualToTheLocalOneClearsTheMark) {
  const crypto::Bytes published = public_key_of(kSeed);
  store(core::kAccountIdKeyEntry, "u-1", kSeed);
  store(core::kAccountIdentitySupersededEntry, "u-1", public_key_of(kOtherSeed));
  run(reconcile_published_account_key(state(), "u-1", api::base64_encode(published)));
  EXPECT_EQ(entry(core::kAccountIdPubEntry, "u-1"), published);
  EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, "u-1"), std::nullopt);
  EXPECT_EQ(entry(core::kAccountIdKeyEntry, "u-1"), kSeed);

  // The same from the unlocked record, with no marker to clear.
  unlock("u-2", kOtherSeed);
  // u-2 has nothing in the keystore, so the match can come only from the unlocked record.
  run(reconcile_published_account_key(state(), "u-2", api::base64_encode(public_key_of(kOtherSeed))));
  EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, "u-2"), std::nullopt);
  EXPECT_EQ(entry(core::kAccountIdPubEntry, "u-2"), public_key_of(kOtherSeed));
}

// Three ways of not matching: another seed, no seed, and an unlocked seed of 31 bytes. Each must
// store the published key both as marker and as public key.
TEST_F(AccountIdentity, ADifferentOrMissingLocalKeyIsMarkedAndKept) {
  struct Case {
    std::string user;
    std::optional<crypto::Bytes> plain;
    std::optional<crypto::Bytes> unlocked_seed;
  };
  const Case cases[] = {{"u-plain", kOtherSeed, std::nullopt},
                        {"u-none", std::nullopt, std::nullopt},
                        {"u-short-seed", std::nullopt, crypto::Bytes(31, 1)}};
  const crypto::Bytes published = public_key_of(kSeed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.plain) store(core::kAccountIdKeyEntry, c.user, *c.plain);
    if (c.unlocked_seed) unlock(c.user, *c.unlocked_seed);
    run(reconcile_published_account_key(state(), c.user, api::base64_encode(published)));
    EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, c.user), published);
    EXPECT_EQ(entry(core::kAccountIdPubEntry, c.user), published);
    // For u-none and u-short-seed this expects no entry at all, so reconciling must not write a
    // seed of its own either.
    EXPECT_EQ(entry(core::kAccountIdKeyEntry, c.user), c.plain) << "the local key stays";
  }
}

TEST_F(AccountIdentity, ALockedDeviceIsNeverMarkedAndBadInputChangesNothing) {
  // Two arbitrary bytes are enough: the presence of the locked form alone must prevent the marker,
  // although the published key matches nothing stored here.
  store(core::kAccountIdKeyWrappedEntry, "u-1", crypto::Bytes{9, 9});
  run(reconcile_published_account_key(state(), "u-1", api::base64_encode(public_key_of(kOtherSeed))));
  EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, "u-1"), std::nullopt);

  // Neither user has a key, the same state that gets u-none marked in the test above, so the
  // missing entries below are due to the unusable input alone.
  run(reconcile_published_account_key(state(), "u-2", std::string("not base64!")));
  run(reconcile_published_account_key(state(), "u-3", std::nullopt));
  for (const std::string user : {"u-2", "u-3"}) {
    EXPECT_EQ(entry(core::kAccountIdPubEntry, user), std::nullopt) << user;
    EXPECT_EQ(entry(core::kAccountIdentitySupersededEntry, user), std::nullopt) << user;
  }
}

}  // namespace
}  // namespace venlox::engine
