// Setting and changing the PIN: what is wrapped and where it comes from, the read-back
// check, the database left open, and what a crash at each keystore write leaves behind.
#include "../../support/key_file_session.hpp"
#include "../../support/pin_fixture.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/engine/pin/lock.hpp"
#include "venlox/engine/pin/set_pin.hpp"

namespace venlox::engine {
namespace {

using testing::kTinyCosts;
using testing::MemoryEntries;

// Sets and changes PINs through a real session whose keystore is replaced by the in-memory
// entries_. Results are judged from three sides: the entries left behind, the keys and database
// held by the session, and a separate PIN check that unwraps the stored keys. The PIN is set for
// the last active user in the accounts index, so a case calls make_last_active first. unlock then
// puts keys in memory where the case needs them. The last case repeats a PIN change with the
// keystore stopping at a later mutation each time.
const std::string kSetPinUser = "u-setpin";
const crypto::Bytes kSetPinSeed(32, 0x42);

class SetPin : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override { open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_)); }
  // Locks first, then gives the session's tasks up to ten seconds to finish, and only then lets
  // the base class take the session down.
  void TearDown() override {
    run(lock(handle()));
    state().wait_for_tasks(std::chrono::seconds(10));
    KeyFileSessionTest::TearDown();
  }

  void make_last_active() {
    core::AccountsIndex index;
    index.accounts.push_back(core::AccountInfo{kSetPinUser, "setpin", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z"});
    index.last_active_user = kSetPinUser;
    ASSERT_TRUE(core::save_accounts_index(state().paths(), index));
  }
  core::CoreResult<void> set(std::optional<std::string> old_pin, std::string new_pin) {
    return run(set_pin_with(handle(), entries_, testing::secret(old_pin), core::SecretText(new_pin), kTinyCosts));
  }
  std::string set_error(std::optional<std::string> old_pin, std::string new_pin) {
    auto done = set(std::move(old_pin), std::move(new_pin));
    return done ? "ok" : done.error().display();
  }
  std::optional<crypto::Bytes> unlocked_db_key() { return run(unlocked_db_key_now()); }
  // Copies the key while holding the slot's mutex, so the caller can compare the bytes after it is
  // released. An empty result means the account is locked.
  asio::awaitable<std::optional<crypto::Bytes>> unlocked_db_key_now() {
    auto& slot = state().unlocked_keys();
    auto guard = co_await slot.mutex.lock();
    if (!slot.value) co_return std::nullopt;
    co_return crypto::Bytes(slot.value->db_key.view().begin(), slot.value->db_key.view().end());
  }
  // Goes to the stored entries and not through the session, so it shows what a PIN opens without
  // changing the keys in memory. It is still a full check: a wrong PIN raises the stored counter.
  // The context points at a local mutex, which is enough because run finishes before this returns.
  core::CoreResult<core::UnlockedKeys> check(const std::string& pin) {
    core::AsyncMutex mutex(runtime_.executor());
    PinCheckContext context{.entries = &entries_,
                            .pin_check_mutex = &mutex,
                            .derivation_pool = &runtime_.blocking_pool(),
                            .executor = runtime_.executor(),
                            .data_dir = std::nullopt,
                            .lock_wait = core::kPinLockWait};
    return run(unlock_keys_with_pin(context, kSetPinUser, core::SecretText(pin)));
  }
  bool database_open() { return run(database_open_now()); }
  asio::awaitable<bool> database_open_now() {
    auto guard = co_await state().db()->mutex.lock();
    co_return state().db()->connection.has_value();
  }

  MemoryEntries entries_;
};

TEST_F(SetPin, ABadPinOrNoActiveUserChangesNothing) {
  make_last_active();
  for (const char* pin : {"12a4", "123", "12345", "\u0661\u0662\u0663\u0664"}) {
    EXPECT_EQ(set_error(std::nullopt, pin), "Crypto error: PIN must be 4 digits") << pin;
    // The old PIN's format is checked as well, and both checks come before any keystore read, as
    // the read count below shows.
    EXPECT_EQ(set_error(std::string(pin), "1234"), "Crypto error: PIN must be 4 digits") << pin;
  }
  EXPECT_EQ(entries_.reads, 0);
  // The index names the active user, so removing its file leaves no account to set a PIN for.
  std::filesystem::remove(state().paths().server_data_dir() / "accounts.json");
  EXPECT_EQ(set_error(std::nullopt, "1234"), "no active user; call verify_otp first");
  EXPECT_EQ(entries_.stores, 0);
}

TEST_F(SetPin, AFirstPinWrapsTheKeysInMemoryAndLeavesTheAccountUnlocked) {
  make_last_active();
  unlock(kSetPinUser, kSetPinSeed);
  const auto db_key = unlocked_db_key();
  for (const auto& name : {"db_key", "account_id_key", "session", "duk_meta", "db_key_duk", "account_id_key_duk"}) {
    // One byte is no usable key. The 32-byte key compared at the end can therefore only have come
    // from memory and not from this db_key entry.
    entries_.entries[{name, kSetPinUser}] = crypto::Bytes{9};
  }
  ASSERT_EQ(set_error(std::nullopt, "1234"), "ok");
  // A finished setup removes the plain keys, the session entry and the device unlock entries, and
  // leaves none of its own staged entries.
  for (const auto& name : {"db_key", "account_id_key", "session", "duk_meta", "db_key_duk", "account_id_key_duk",
                           "pin_meta_staged", "db_key_wrapped_staged", "account_id_key_wrapped_staged"}) {
    EXPECT_FALSE(entries_.has(name, kSetPinUser)) << name;
  }
  EXPECT_TRUE(database_open());
  EXPECT_EQ(unlocked_db_key(), db_key);
  EXPECT_TRUE(run(state().account().media_token.get()).has_value());
  EXPECT_TRUE(run(state().account().last_unlock.get()).has_value());
  auto keys = check("1234");
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(crypto::Bytes(keys->db_key.view().begin(), keys->db_key.view().end()), db_key);
  EXPECT_TRUE(keys->account_seed == crypto::SecretBytes(kSetPinSeed));
}

TEST_F(SetPin, AFirstPinWhileLockedTakesThePlainEntriesAndNothingElse) {
  make_last_active();
  entries_.entries[{"db_key", kSetPinUser}] = crypto::Bytes(32, 0x0D);
  entries_.entries[{"account_id_key", kSetPinUser}] = kSetPinSeed;
  ASSERT_EQ(set_error(std::nullopt, "2468"), "ok");
  // The setup also unlocks: the key it took from the plain entry is now in memory.
  EXPECT_EQ(unlocked_db_key(), crypto::Bytes(32, 0x0D));
  run(lock(handle()));
  // The first setup deleted the plain entries and the lock emptied the memory. With no old PIN
  // given, the wrapped keys cannot be opened either, so nothing is left to wrap.
  EXPECT_EQ(set_error(std::nullopt, "1357"), "no key material to wrap; sign in again");
}

TEST_F(SetPin, AKeystoreThatReturnsNothingFailsTheReadBackAndKeepsThePlainKeys) {
  make_last_active();
  unlock(kSetPinUser, kSetPinSeed);
  const auto db_key = unlocked_db_key();
  // Differs from the key in memory, so the comparison below would notice if the failed setup had
  // loaded this one instead.
  entries_.entries[{"db_key", kSetPinUser}] = crypto::Bytes(32, 0x0D);
  // Writes still succeed but reads come back empty, which only a read-back can notice.
  entries_.returns_nothing = true;
  EXPECT_EQ(set_error(std::nullopt, "1234"),
            "Crypto error: PIN setup could not verify pin_meta after writing it; the device keystore accepted the "
            "write but did not return it. Your existing keys have been left in place \u2014 try again.");
  EXPECT_TRUE(entries_.has("db_key", kSetPinUser));
  EXPECT_FALSE(entries_.has("pin_meta", kSetPinUser)) << "nothing live is written before the read-back";
  EXPECT_EQ(unlocked_db_key(), db_key);
  // After this failure the keys are still in memory, but the database has no open connection.
  EXPECT_FALSE(database_open());
}

TEST_F(SetPin, AChangeChecksTheOldPinAndKeepsTheOpenDatabase) {
  make_last_active();
  unlock(kSetPinUser, kSetPinSeed);
  ASSERT_EQ(set_error(std::nullopt, "1234"), "ok");
  const int stores = entries_.stores;
  EXPECT_EQ(set_error(std::string("0000"), "5678"), "pin incorrect; 9 attempts remaining");
  EXPECT_EQ(entries_.stores, stores + 1) << "only the counter is written";

  // Opening the database raises this number, so an unchanged value after the PIN change means that
  // it was not reopened.
  const auto generation = state().db_generation().load();
  const auto first_meta = entries_.entries.at({"pin_meta", kSetPinUser});
  ASSERT_EQ(set_error(std::string("1234"), "5678"), "ok");
  EXPECT_EQ(state().db_generation().load(), generation) << "the open database is kept";
  // This failed check raises the new record's counter to 1, and the check with 5678 after it sets
  // it back to 0.
  auto old_pin = check("1234");
  ASSERT_FALSE(old_pin);
  EXPECT_EQ(old_pin.error().display(), "pin incorrect; 9 attempts remaining");
  ASSERT_TRUE(check("5678"));
  // Changing to the same PIN is allowed and still draws a new salt and nonce, so equal PINs do not
  // give equal records.
  ASSERT_EQ(set_error(std::string("5678"), "5678"), "ok");
  auto a = core::decode_pin_meta(first_meta);
  auto b = core::decode_pin_meta(entries_.entries.at({"pin_meta", kSetPinUser}));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->verifier_nonce, b->verifier_nonce);
  EXPECT_EQ(b->failed_attempts, 0u);
}

// A change stopped at every keystore write or delete in turn: the next check opens the
// keys with the new PIN or the old one, and a leftover staged set is settled by it.
TEST_F(SetPin, AChangeStoppedAtAnyWriteLeavesKeysThatOnePinOpens) {
  make_last_active();
  unlock(kSetPinUser, kSetPinSeed);
  ASSERT_EQ(set_error(std::nullopt, "1234"), "ok");
  const auto db_key = unlocked_db_key();
  // Follows whichever PIN opens the keys after each round, because a stopped change may or may not
  // have taken effect.
  std::string current = "1234";
  for (int stop = 1; stop <= 13; ++stop) {
    const std::string next = current == "1234" ? "5678" : "1234";
    // The stop is counted from the mutations made so far: after 40 of them, stop 3 means number
    // 43.
    entries_.stop_at_mutation = entries_.mutations + stop;
    (void)set(current, next);
    // Cleared before the check, which needs working writes itself to update the counter and settle
    // staged entries.
    entries_.stop_at_mutation.reset();
    // The new PIN is tried first. If it fails, the counter goes to 1 and the current PIN resets
    // it, so failures do not add up to the limit of ten over the 13 rounds.
    auto opened = check(next);
    const bool next_opens = opened.has_value();
    if (!next_opens) opened = check(current);
    ASSERT_TRUE(opened) << "stop " << stop << ": neither PIN opens: " << opened.error().display();
    EXPECT_EQ(crypto::Bytes(opened->db_key.view().begin(), opened->db_key.view().end()), db_key) << "stop " << stop;
    EXPECT_TRUE(opened->account_seed == crypto::SecretBytes(kSetPinSeed)) << "stop " << stop;
    if (next_opens) current = next;
    // Has to come after a successful check, since that check is what clears the staged entries.
    // Right after the stopped change they may still exist.
    for (const auto& name : {"pin_meta_staged", "db_key_wrapped_staged", "account_id_key_wrapped_staged"}) {
      EXPECT_FALSE(entries_.has(name, kSetPinUser)) << "stop " << stop << ": " << name;
    }
  }
}

}  // namespace
}  // namespace venlox::engine
