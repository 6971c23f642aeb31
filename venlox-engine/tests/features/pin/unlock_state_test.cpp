// Which screen comes next: the unlock state read from the accounts index, the unlocked
// keys and the keystore, and how locking changes it.
#include "../../support/key_file_session.hpp"
#include "../../support/pin_fixture.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/engine/pin/lock.hpp"
#include "venlox/engine/pin/set_pin.hpp"
#include "venlox/engine/pin/unlock.hpp"
#include "venlox/engine/pin/unlock_state.hpp"

namespace venlox::engine {
namespace {

using testing::MemoryEntries;

// Reads the unlock state at chosen moments and compares it, mostly as the JSON a client would get.
// The state joins three sources: the last active user from the accounts index, whether keys are in
// memory, and which PIN and device entries the keystore holds. Most cases place entries by hand in
// the in-memory entries_. The real unlock instead runs on the session's own keystore, which it
// reads itself. The CertHeal case at the end needs no session and tests a pure decision function.
const std::string kGateUser = "u-gate";

class UnlockStateTest : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override { open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_)); }

  void make_last_active(const std::string& user) {
    core::AccountsIndex index;
    index.accounts.push_back(core::AccountInfo{user, "gate", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z"});
    index.last_active_user = user;
    ASSERT_TRUE(core::save_accounts_index(state().paths(), index));
  }
  core::CoreResult<UnlockState> read() { return run(get_unlock_state_with(handle(), entries_)); }
  // Gives the error text in place of JSON when the read fails, so one comparison covers both
  // outcomes.
  std::string json() {
    auto answer = read();
    return answer ? unlock_state_json(*answer).dump() : answer.error().display();
  }

  MemoryEntries entries_;
};

TEST_F(UnlockStateTest, AFirstStartWithoutAnIndexNeedsNothingFromTheKeystore) {
  EXPECT_EQ(json(), R"({"last_active_user":null,"is_unlocked":false,"pin_set":false,"device_unlock":false})");
  // Without a last active user there is no account whose entries could be looked up.
  EXPECT_EQ(entries_.reads, 0);
}

TEST_F(UnlockStateTest, DeviceUnlockNeedsAPinAndAWellFormedRecordWithItsFlagSet) {
  make_last_active(kGateUser);
  struct Case {
    const char* name;
    bool pin_meta;
    std::optional<crypto::Bytes> duk_meta;
    bool device_unlock;
  };
  // The device record counts only if its first byte, the version, is 1 and its second, the flag,
  // is exactly 1. Later bytes are ignored. A malformed record gives false and not an error, which
  // is why each row expects a successful answer.
  const Case cases[] = {
      {"flag 1", true, crypto::Bytes{1, 1}, true},
      {"flag 0", true, crypto::Bytes{1, 0}, false},
      {"version 2", true, crypto::Bytes{2, 1}, false},
      {"one byte", true, crypto::Bytes{1}, false},
      {"flag 2", true, crypto::Bytes{1, 2}, false},
      {"more bytes after the flag", true, crypto::Bytes{1, 1, 9, 9}, true},
      {"no record", true, std::nullopt, false},
      {"record but no PIN", false, crypto::Bytes{1, 1}, false},
  };
  for (const auto& c : cases) {
    // Without this, a row that has no record would still see the one from the row before.
    entries_.entries.clear();
    // A single byte is far too short to decode as a PIN record, yet pin_set becomes true: the
    // entry's presence decides, not its content.
    if (c.pin_meta) entries_.entries[{"pin_meta", kGateUser}] = crypto::Bytes{1};
    if (c.duk_meta) entries_.entries[{"duk_meta", kGateUser}] = *c.duk_meta;
    auto answer = read();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
    EXPECT_EQ(answer->last_active_user, kGateUser) << c.name;
    EXPECT_EQ(answer->pin_set, c.pin_meta) << c.name;
    EXPECT_EQ(answer->device_unlock, c.device_unlock) << c.name;
  }
}

TEST_F(UnlockStateTest, AnUnreadablePinRecordIsTheCommandsError) {
  make_last_active(kGateUser);
  entries_.reads_fail = true;
  // A failed read must not pass for "no PIN", which would send the user to the wrong screen.
  EXPECT_EQ(json(), "Keystore error: keyring locked");
}

TEST_F(UnlockStateTest, AStagedPinRecordCountsAsAPin) {
  make_last_active(kGateUser);
  // Only the staged name exists, as after a setup that was cut short. The next PIN check settles
  // such a set, so the user still has to be asked for a PIN.
  entries_.entries[{"pin_meta_staged", kGateUser}] = crypto::Bytes{1};
  auto answer = read();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->pin_set);
}

TEST_F(UnlockStateTest, LockingEmptiesTheKeysAndTwiceIsFine) {
  make_last_active(kGateUser);
  entries_.entries[{"pin_meta", kGateUser}] = crypto::Bytes{1};
  unlock("u-other", crypto::Bytes(32, 4));  // any user's keys count as unlocked
  run(state().account().media_token.set(std::string("token")));
  EXPECT_EQ(json(), R"({"last_active_user":"u-gate","is_unlocked":true,"pin_set":true,"device_unlock":false})");
  const auto generation = state().db_generation().load();
  run(lock(handle()));
  run(lock(handle()));
  EXPECT_EQ(json(), R"({"last_active_user":"u-gate","is_unlocked":false,"pin_set":true,"device_unlock":false})");
  EXPECT_FALSE(run(state().account().media_token.get()).has_value());
  EXPECT_FALSE(run(state().account().last_unlock.get()).has_value());
  // Each lock raises the generation by one, including the second, which finds nothing left to
  // lock.
  EXPECT_EQ(state().db_generation().load(), generation + 2);
}

// Unlock over the account's own keystore, on a PIN stored with tiny costs (the check reads
// them from the record).
TEST_F(UnlockStateTest, UnlockFillsTheStateOnlyForTheRightPin) {
  make_last_active(kGateUser);
  // The unlock command takes no entries argument and uses the session's keystore, so the PIN has
  // to be stored there and not in entries_.
  core::KeystoreUserEntries entries(state().keystore());
  const core::UnlockedKeys keys{kGateUser, crypto::SecretBytes(crypto::Bytes(32, 0xDB)),
                                crypto::SecretBytes(crypto::Bytes(32, 0x5E))};
  ASSERT_TRUE(run(store_pin_protected_keys(entries, runtime_.blocking_pool(), keys, core::SecretText("4321"), testing::kTinyCosts)));
  // A leftover plain key with other bytes than the wrapped one, there to show that unlocking
  // deletes it.
  store("db_key", kGateUser, crypto::Bytes(32, 1));

  auto state_json = [this] { return unlock_state_json(*run(get_unlock_state(handle()))).dump(); };
  // The qualified name picks the command that takes a PIN, not the helper used above that puts
  // given keys straight into the session.
  auto wrong = run(engine::unlock(handle(), kGateUser, core::SecretText("1111")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "pin incorrect; 9 attempts remaining");
  EXPECT_EQ(state_json(), R"({"last_active_user":"u-gate","is_unlocked":false,"pin_set":true,"device_unlock":false})");
  EXPECT_FALSE(run(state().account().media_token.get()).has_value());
  // Taken after the wrong PIN, so the single step expected below belongs to the successful unlock
  // alone.
  const auto generation = state().db_generation().load();

  auto reply = run(engine::unlock(handle(), kGateUser, core::SecretText("4321")));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(unlock_reply_json(*reply).dump(), R"({"user_id":"u-gate","attempts_remaining":null})");
  EXPECT_EQ(state_json(), R"({"last_active_user":"u-gate","is_unlocked":true,"pin_set":true,"device_unlock":false})");
  const auto token = run(state().account().media_token.get());
  ASSERT_TRUE(token);
  // 64 lowercase hex digits, which is 32 bytes written as text.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(run(state().account().last_unlock.get())->user_id, kGateUser);
  EXPECT_EQ(state().db_generation().load(), generation + 1) << "the database was opened";
  EXPECT_TRUE(core::is_fresh_mls_user(state().account(), kGateUser)) << "a new database has an empty MLS store";
  EXPECT_FALSE(entry("db_key", kGateUser)) << "the plain form goes at unlock";
  // The unlock opened a database, and this fixture adds no TearDown of its own, so the case locks
  // the account and waits for its tasks itself.
  run(lock(handle()));
  state().wait_for_tasks(std::chrono::seconds(10));
}

TEST(CertHeal, ASessionTokenThenAFreshStoreThenTheMarkerDecideTheInlineHeal) {
  const std::optional<std::string> digest = "d1";
  struct Case {
    bool session_token;
    bool fresh;
    std::optional<std::string> marker;
    std::optional<std::string> digest;
    std::optional<std::string_view> reason;
  };
  // The rows follow the order of precedence. The first has both a session token and a fresh store,
  // and the token wins. The second and third differ in freshness and marker: a fresh store is
  // reported even though its marker matches. A missing marker and a missing digest give the same
  // reason. Only an old store with equal marker and digest, in the last row, needs no heal.
  const Case cases[] = {
      {true, true, digest, digest, "BootstrapSession"},
      {false, true, digest, digest, "FreshLocalDb"},
      {false, false, std::nullopt, digest, "NoMarker"},
      {false, false, digest, std::nullopt, "NoMarker"},
      {false, false, "d0", digest, "MarkerMismatch"},
      {false, false, digest, digest, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reason = cert_heal_reason(c.session_token, c.fresh, c.marker, c.digest);
    const std::optional<std::string_view> name =
        reason ? std::optional<std::string_view>(cert_heal_reason_name(*reason)) : std::nullopt;
    EXPECT_EQ(name, c.reason) << c.session_token << c.fresh << c.marker.value_or("-") << c.digest.value_or("-");
  }
}

}  // namespace
}  // namespace venlox::engine
