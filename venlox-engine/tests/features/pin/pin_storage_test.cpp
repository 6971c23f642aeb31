// The PIN-protected key storage: the stored records, the PIN key, and the PIN check with
// its counter, lockout wipe and cross-process lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "../../support/pin_fixture.hpp"
#include "venlox/engine/pin/set_pin.hpp"

namespace venlox::engine {
namespace {

using testing::kTinyCosts;
using testing::MemoryEntries;

// Works upward from the pure functions to the whole check. The PinRecords cases call the encoding,
// wrapping, format and derivation functions directly, with no keystore. The PinCheck cases then
// start from one account stored under PIN 1234 in an in-memory keystore, and send PINs through the
// complete check. A wrong PIN changes the stored record, so the order of calls inside a case
// matters, while a new fixture for each case keeps counts from carrying over. Errors are compared
// as whole display texts, so rewording a message fails these cases.
const std::string kPinUser = "u-pin";

core::UnlockedKeys sample_keys() {
  return core::UnlockedKeys{kPinUser, crypto::SecretBytes(crypto::Bytes(32, 0xD1)), crypto::SecretBytes(crypto::Bytes(32, 0x5E))};
}

core::PinMeta sample_meta() {
  core::PinMeta meta;
  meta.costs = core::PinCosts{65536, 3, 1};
  meta.salt.fill(0x11);
  meta.verifier_nonce.fill(0x22);
  meta.verifier = crypto::Bytes(32, 0x33);
  meta.failed_attempts = 4;
  // Eight different bytes, so a byte lost or moved between encoding and decoding changes the
  // value.
  meta.last_attempt_at = 0x0102030405060708ull;
  return meta;
}

TEST(PinRecords, PinMetaDecodesWhatWasEncodedAndRefusesBrokenRecords) {
  const crypto::Bytes good = core::encode_pin_meta(sample_meta());
  // 61 fixed bytes come before the verifier, whose 32 bytes bring the record to 93.
  ASSERT_EQ(good.size(), 61u + 32u);
  crypto::Bytes trailing = good;
  trailing.push_back(0xFF);
  crypto::Bytes version_two = good;
  version_two[0] = 2;
  crypto::Bytes long_verifier = good;
  long_verifier[48] = 33;  // L = 33: the record then needs 94 bytes
  struct Case {
    const char* name;
    crypto::Bytes bytes;
    std::optional<std::string> error;
  };
  // The 60-byte record is one byte short of the fixed part, and its first byte is 1 so that its
  // length is what gets refused. The long verifier passes that first length check, because 93
  // bytes are there, and fails only when its own length is added: 61 + 33 = 94.
  const Case cases[] = {
      {"whole record", good, std::nullopt},
      {"trailing bytes ignored", trailing, std::nullopt},
      {"60 bytes", crypto::Bytes(60, 1), "pin_meta: short blob"},
      {"version 2", version_two, "pin_meta: unknown version 2"},
      {"verifier runs past the end", long_verifier, "pin_meta: truncated"},
  };
  for (const auto& c : cases) {
    auto decoded = core::decode_pin_meta(c.bytes);
    if (c.error) {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().display(), "Crypto error: " + *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().display();
    // Encoding again must give the original 93 bytes even for the input with a trailing 0xFF,
    // which shows that the extra byte is dropped and not carried along.
    EXPECT_EQ(core::encode_pin_meta(*decoded), good) << c.name;
    EXPECT_EQ(decoded->costs.m_cost, 65536u);
    EXPECT_EQ(decoded->failed_attempts, 4u);
    EXPECT_EQ(decoded->last_attempt_at, 0x0102030405060708ull);
  }
}

TEST(PinRecords, WrappedSecretOpensOnlyWhole) {
  auto key = core::derive_pin_key("1234", crypto::Bytes(16, 7), kTinyCosts);
  ASSERT_TRUE(key) << key.error().display();
  auto wrapped = core::wrap_secret(*key, crypto::Bytes(32, 0xAB));
  ASSERT_TRUE(wrapped);
  // 27 bytes of header, then the ciphertext: the 32 secret bytes plus a 16-byte tag make 48.
  ASSERT_EQ(wrapped->size(), 27u + 48u);
  crypto::Bytes trailing = *wrapped;
  trailing.insert(trailing.end(), {1, 2, 3});
  crypto::Bytes version_two = *wrapped;
  version_two[0] = 2;
  crypto::Bytes tampered = *wrapped;
  tampered.back() ^= 1;
  struct Case {
    const char* name;
    crypto::Bytes blob;
    std::optional<std::string> error;
  };
  // 26 bytes cannot hold the header, so that blob is short. With one byte missing, 74 of the 75
  // bytes remain: the header is whole and the ciphertext is what is truncated. The flipped bit
  // leaves every length right, so only decryption can refuse it.
  const Case cases[] = {
      {"whole blob", *wrapped, std::nullopt},
      {"extra bytes after the ciphertext", trailing, std::nullopt},
      {"26 bytes", crypto::Bytes(wrapped->begin(), wrapped->begin() + 26), "wrapped: short blob"},
      {"version 2", version_two, "wrapped: unknown version 2"},
      {"one byte missing", crypto::Bytes(wrapped->begin(), wrapped->end() - 1), "wrapped: truncated"},
      {"a flipped tag bit", tampered, "wrapped: decrypt failed"},
  };
  for (const auto& c : cases) {
    auto secret = core::unwrap_secret(*key, c.blob);
    if (c.error) {
      ASSERT_FALSE(secret) << c.name;
      EXPECT_EQ(secret.error().display(), "Crypto error: " + *c.error) << c.name;
    } else {
      ASSERT_TRUE(secret) << c.name << ": " << secret.error().display();
      EXPECT_EQ(crypto::Bytes(secret->view().begin(), secret->view().end()), crypto::Bytes(32, 0xAB)) << c.name;
    }
  }
}

TEST(PinRecords, PinFormatAndKeyDerivationParameters) {
  // The escaped text is four Arabic-Indic digits, which count as digits in Unicode but not here:
  // only ASCII 0 to 9 pass. "12 4" has the right length and fails on its space.
  for (const char* pin : {"12a4", "123", "12345", "\u0661\u0662\u0663\u0664", "", "12 4"}) {
    auto valid = core::validate_pin_format(pin);
    ASSERT_FALSE(valid) << pin;
    EXPECT_EQ(valid.error().display(), "Crypto error: PIN must be 4 digits") << pin;
  }
  EXPECT_TRUE(core::validate_pin_format("0000"));
  struct Case {
    core::PinCosts costs;
    const char* error;
  };
  // Argon2 wants at least 8 KiB of memory for each lane, so 15 KiB is too little for two lanes,
  // which need 16. The last row asks for 2^24 lanes, one above the limit. Its 2^30 KiB exceeds the
  // 2^27 those lanes need, so the memory check passes and the lane count is what fails.
  const Case cases[] = {{{7, 1, 1}, "argon2 params: memory cost is too small"},
                        {{15, 1, 2}, "argon2 params: memory cost is too small"},
                        {{8, 0, 1}, "argon2 params: time cost is too small"},
                        {{8, 1, 0}, "argon2 params: not enough threads"},
                        {{1u << 30, 1, 1u << 24}, "argon2 params: too many threads"}};
  for (const auto& c : cases) {
    auto key = core::derive_pin_key("1234", crypto::Bytes(16, 1), c.costs);
    ASSERT_FALSE(key) << c.error;
    EXPECT_EQ(key.error().display(), std::string("Crypto error: ") + c.error);
  }
  auto a = core::derive_pin_key("1234", crypto::Bytes(16, 1), kTinyCosts);
  auto b = core::derive_pin_key("1235", crypto::Bytes(16, 1), kTinyCosts);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(crypto::ct_equal(a->view(), b->view()));
}

class PinCheck : public testing::PinRuntimeTest {
 protected:
  void SetUp() override {
    // The real storing function writes the PIN record and the wrapped keys, so the cases run on
    // what a PIN setup would have stored.
    auto stored = run(store_pin_protected_keys(entries_, runtime_.blocking_pool(), sample_keys(), core::SecretText("1234"), kTinyCosts));
    ASSERT_TRUE(stored) << stored.error().display();
    // These entries play no part in checking a PIN. They are here so that the lockout case can see
    // them removed along with the PIN's own.
    for (const auto& name : {"notify_db_key", "duk_meta", "db_key_duk", "account_id_key_duk"}) {
      entries_.entries[{name, kPinUser}] = crypto::Bytes{1, 1};
    }
  }
  // 999 stands for a record that does not decode, a count no case expects. The entry must exist,
  // as at() throws without it, so this cannot be called after a wipe.
  std::uint32_t counter() {
    auto meta = core::decode_pin_meta(entries_.entries.at({"pin_meta", kPinUser}));
    return meta ? meta->failed_attempts : 999;
  }
  // Runs a real check, so a wrong PIN given here uses up an attempt and the right one resets the
  // counter.
  std::string failure(const std::string& pin) {
    auto keys = check(entries_, kPinUser, pin);
    return keys ? "unlocked" : keys.error().display();
  }

  MemoryEntries entries_;
};

TEST_F(PinCheck, TheCounterRisesOnEachWrongPinAndARightPinResetsIt) {
  EXPECT_EQ(failure("0000"), "pin incorrect; 9 attempts remaining");
  EXPECT_EQ(failure("0001"), "pin incorrect; 8 attempts remaining");
  EXPECT_EQ(failure("0002"), "pin incorrect; 7 attempts remaining");
  EXPECT_EQ(counter(), 3u);
  auto keys = check(entries_, kPinUser, "1234");
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(keys->user_id, kPinUser);
  EXPECT_TRUE(keys->db_key == sample_keys().db_key);
  EXPECT_TRUE(keys->account_seed == sample_keys().account_seed);
  EXPECT_EQ(counter(), 0u);
  // Had the counter stayed at 3, this fourth wrong PIN would report 6 remaining. 9 shows that
  // counting began again from zero.
  EXPECT_EQ(failure("0000"), "pin incorrect; 9 attempts remaining");
}

TEST_F(PinCheck, TheTenthWrongPinWipesThePinMaterial) {
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(failure("0000"), fmt::format("pin incorrect; {} attempts remaining", 10 - i));
  }
  // The tenth failure reports the lockout, not "0 attempts remaining", and the wipe has already
  // happened when the error returns.
  EXPECT_EQ(failure("0000"), "pin locked out; use Secret Key recovery");
  for (const auto& name : {"pin_meta", "db_key_wrapped", "account_id_key_wrapped", "notify_db_key", "duk_meta",
                           "db_key_duk", "account_id_key_duk"}) {
    EXPECT_FALSE(entries_.has(name, kPinUser)) << name;
  }
  // With pin_meta gone, even the right PIN finds an account that has no PIN.
  EXPECT_EQ(failure("1234"), "PIN not set for user " + kPinUser);
}

TEST_F(PinCheck, ARecordAlreadyPastTheLimitIsWipedBeforeAnyDerivation) {
  // Edits the stored record directly, to reach a count at the limit whose entries were never
  // wiped.
  auto meta = core::decode_pin_meta(entries_.entries.at({"pin_meta", kPinUser}));
  ASSERT_TRUE(meta);
  meta->failed_attempts = 10;
  meta->costs.t_cost = 0;  // a derivation would fail with "argon2 params"
  entries_.entries[{"pin_meta", kPinUser}] = core::encode_pin_meta(*meta);
  EXPECT_EQ(failure("1234"), "pin locked out; use Secret Key recovery");
  EXPECT_FALSE(entries_.has("db_key_wrapped", kPinUser));
}

TEST_F(PinCheck, NothingIsReadOrWrittenForABadPinOrAMissingRecord) {
  // SetUp may have read entries already, so the count is compared with its value here and not with
  // zero.
  const int reads = entries_.reads;
  EXPECT_EQ(failure("12a4"), "Crypto error: PIN must be 4 digits");
  EXPECT_EQ(entries_.reads, reads);
  MemoryEntries empty;
  auto keys = check(empty, "u-none", "1234");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().display(), "PIN not set for user u-none");
  EXPECT_EQ(empty.stores, 0);
}

TEST_F(PinCheck, AMissingWrappedKeyFailsAfterTheCounterIsReset) {
  EXPECT_EQ(failure("0000"), "pin incorrect; 9 attempts remaining");
  // The record that verifies the PIN stays, so 1234 is still accepted and the counter goes from 1
  // to 0 before the missing key is noticed. A damaged key set therefore does not use up attempts.
  entries_.entries.erase({"db_key_wrapped", kPinUser});
  EXPECT_EQ(failure("1234"), "db_key_wrapped missing");
  EXPECT_EQ(counter(), 0u);
}

TEST_F(PinCheck, AKeystoreThatCannotBeReadFailsTheCheckWithItsError) {
  entries_.reads_fail = true;
  EXPECT_EQ(failure("1234"), "Keystore error: keyring locked");
}

TEST_F(PinCheck, AnotherProcessHoldingPinLockPastFiveSecondsStopsTheCheckUncounted) {
  // The process id in the name keeps test runs going on at the same time from sharing a lock file.
  const auto dir = std::filesystem::temp_directory_path() / ("venlox-pin-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child opens the file itself after the fork, so its flock belongs to its own open file and
  // conflicts with the one the check takes. Its 30 seconds of sleep outlast the five-second wait.
  // It leaves through _exit, which skips the exit handlers and static destructors copied from the
  // test process.
  if (holder == 0) {
    const int fd = ::open((dir / "pin.lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::sleep(30);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child reports that it holds the lock. Without this the check could get there
  // first and succeed.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto keys = check(entries_, kPinUser, "1234", dir);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().display(), "the PIN is being checked in another process");
  EXPECT_EQ(counter(), 0u);
  // With the holder gone the same directory's lock is free again.
  auto after = check(entries_, kPinUser, "1234", dir);
  EXPECT_TRUE(after) << after.error().display();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace venlox::engine
