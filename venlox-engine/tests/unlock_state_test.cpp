// venlox-test: own program
// Which screen comes next: the unlock state read from the accounts index, the unlocked
// keys and the keystore, and how locking changes it.
#include "key_file_session.hpp"
#include "pin_fixture.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/engine/pin/lock.hpp"
#include "venlox/engine/pin/unlock_state.hpp"

namespace venlox::engine {
namespace {

using testing::MemoryEntries;

const std::string kUser = "u-gate";

// Each test gets a fresh session with a default configuration. The keystore is the in-memory
// entries_, handed to the read directly, so a test sets its records, makes it fail or counts its
// reads.
class UnlockStateTest : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override { open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_)); }

  // Writes the index to the session's own paths, where the next read picks it up. A failed save
  // ends this helper but not the test.
  void make_last_active(const std::string& user) {
    core::AccountsIndex index;
    index.accounts.push_back(core::AccountInfo{user, "gate", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z"});
    index.last_active_user = user;
    ASSERT_TRUE(core::save_accounts_index(state().paths(), index));
  }
  core::CoreResult<UnlockState> read() { return run(get_unlock_state_with(handle(), entries_)); }
  // Folds a failure's text into the same string, so one comparison covers either outcome.
  std::string json() {
    auto answer = read();
    return answer ? unlock_state_json(*answer).dump() : answer.error().display();
  }

  MemoryEntries entries_;
};

TEST_F(UnlockStateTest, AFirstStartWithoutAnIndexNeedsNothingFromTheKeystore) {
  EXPECT_EQ(json(), R"({"last_active_user":null,"is_unlocked":false,"pin_set":false,"device_unlock":false})");
  // With no last active user there is no account whose records could be looked up, so the keystore
  // must stay untouched.
  EXPECT_EQ(entries_.reads, 0);
}

TEST_F(UnlockStateTest, DeviceUnlockNeedsAPinAndAWellFormedRecordWithItsFlagSet) {
  make_last_active(kUser);
  struct Case {
    const char* name;
    bool pin_meta;
    std::optional<crypto::Bytes> duk_meta;
    bool device_unlock;
  };
  // Device unlock takes a PIN record, a first byte of 1 and a second byte of exactly 1. So {1, 1,
  // 9, 9} passes, as bytes after the flag are ignored, while {1} is too short and {1, 2} is no
  // valid flag. A malformed record reads as false and does not fail the call.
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
    // Without this, the "no record" case would still find the {1, 1, 9, 9} of the case before it
    // and read as true.
    entries_.entries.clear();
    if (c.pin_meta) entries_.entries[{"pin_meta", kUser}] = crypto::Bytes{1};
    if (c.duk_meta) entries_.entries[{"duk_meta", kUser}] = *c.duk_meta;
    auto answer = read();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
    EXPECT_EQ(answer->last_active_user, kUser) << c.name;
    EXPECT_EQ(answer->pin_set, c.pin_meta) << c.name;
    EXPECT_EQ(answer->device_unlock, c.device_unlock) << c.name;
  }
}

TEST_F(UnlockStateTest, AnUnreadablePinRecordIsTheCommandsError) {
  make_last_active(kUser);
  // The failure has to surface: reported as pin_set false, a locked keyring would look like an
  // account without a PIN.
  entries_.reads_fail = true;
  EXPECT_EQ(json(), "Keystore error: keyring locked");
}

TEST_F(UnlockStateTest, AStagedPinRecordCountsAsAPin) {
  make_last_active(kUser);
  // The plain pin_meta entry stays absent, so the staged one alone has to carry the answer.
  entries_.entries[{"pin_meta_staged", kUser}] = crypto::Bytes{1};
  auto answer = read();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->pin_set);
}

TEST_F(UnlockStateTest, LockingEmptiesTheKeysAndTwiceIsFine) {
  make_last_active(kUser);
  entries_.entries[{"pin_meta", kUser}] = crypto::Bytes{1};
  unlock("u-other", crypto::Bytes(32, 4));  // any user's keys count as unlocked
  run(state().account().media_token.set(std::string("token")));
  EXPECT_EQ(json(), R"({"last_active_user":"u-gate","is_unlocked":true,"pin_set":true,"device_unlock":false})");
  // Taken after the unlock, so the difference checked at the end comes from the two lock calls
  // alone.
  const auto generation = state().db_generation().load();
  run(lock(handle()));
  run(lock(handle()));
  EXPECT_EQ(json(), R"({"last_active_user":"u-gate","is_unlocked":false,"pin_set":true,"device_unlock":false})");
  EXPECT_FALSE(run(state().account().media_token.get()).has_value());
  EXPECT_FALSE(run(state().account().last_unlock.get()).has_value());
  // Every lock moves the generation by one, even the second, which finds nothing unlocked: a value
  // of 5 before would be 7 here.
  EXPECT_EQ(state().db_generation().load(), generation + 2);
}

}  // namespace
}  // namespace venlox::engine
