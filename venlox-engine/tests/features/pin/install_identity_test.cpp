// Installing an account identity obtained from outside: refused unless it is the account's
// published key; otherwise every older copy of the identity key goes and the seed waits in
// the unlocked keys, with a fresh database key, for the next PIN.
#include "../../support/key_file_session.hpp"
#include "venlox/engine/pin/install_identity.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;
using testing::public_key_of;

const std::string kInstallUser = "u-install";
// The published key that matches is derived from this seed with public_key_of, so a test makes a
// match or a mismatch by choosing which seed it publishes.
const crypto::Bytes kInstallSeed(32, 0x31);

class InstallIdentity : public testing::KeyFileSessionTest {
 protected:
  // Opens the session without unlocking anything; each test unlocks u-other itself, to see whether
  // an install replaces what the slot holds.
  void SetUp() override { open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_)); }
  // Folds the outcome into one string, "ok" or the error text, so a single comparison checks both
  // that an install was refused and why.
  std::string install(const crypto::Bytes& seed) {
    auto done = run(install_account_identity(handle(), kInstallUser, crypto::SecretBytes(seed)));
    return done ? "ok" : done.error().display();
  }
  std::optional<std::string> unlocked_user() {
    auto& slot = state().unlocked_keys();
    return run(unlocked_user_now(slot));
  }
  // A coroutine because the slot's mutex is awaited. It takes the slot by reference, which is
  // sound as run() finishes it before unlocked_user() returns.
  asio::awaitable<std::optional<std::string>> unlocked_user_now(core::AsyncSlot<core::UnlockedKeys>& slot) {
    auto guard = co_await slot.mutex.lock();
    if (!slot.value) co_return std::nullopt;
    co_return slot.value->user_id;
  }
  // Clones the keys while the guard is held, so the test can look at its own copy after the mutex
  // is free again. Nothing unlocked gives nullopt.
  asio::awaitable<std::optional<core::UnlockedKeys>> read_keys() {
    auto& slot = state().unlocked_keys();
    auto guard = co_await slot.mutex.lock();
    if (!slot.value) co_return std::nullopt;
    co_return slot.value->clone();
  }
};

TEST_F(InstallIdentity, ASeedIsRefusedUnlessItIsThePublishedKey) {
  const std::string prefix = "Crypto error: refusing to install an account identity for u-install: ";
  unlock("u-other", crypto::Bytes(32, 9));
  EXPECT_EQ(install(kInstallSeed),
            prefix + "this device has no record of the account's published identity key to check it against");
  const crypto::Bytes published = public_key_of(kInstallSeed);
  // The right key less its last byte: a comparison over the shorter length would let it pass, so
  // the lengths must count too.
  store("account_id_pub", kInstallUser, crypto::Bytes(published.begin(), published.end() - 1));
  EXPECT_EQ(install(kInstallSeed), prefix + "the unwrapped key is not the account's published identity key");
  // A whole, well-formed key, but of another seed (0x32 bytes instead of 0x31).
  store("account_id_pub", kInstallUser, public_key_of(crypto::Bytes(32, 0x32)));
  EXPECT_EQ(install(kInstallSeed), prefix + "the unwrapped key is not the account's published identity key");
  EXPECT_EQ(unlocked_user(), "u-other") << "a refusal changes nothing";
}

TEST_F(InstallIdentity, TheSeedReplacesEveryOlderCopyAndWaitsForAPin) {
  store("account_id_pub", kInstallUser, public_key_of(kInstallSeed));
  // All eight entries exist beforehand, so the six found missing later were removed by the install
  // and the two PIN entries were spared by it. The three bytes are filler, and the install
  // succeeds regardless of them.
  for (const auto& name : {"account_id_key_wrapped", "duk_meta", "db_key_duk", "account_id_key_duk", "account_id_key",
                           "account_identity_superseded", "pin_meta", "db_key_wrapped"}) {
    store(name, kInstallUser, crypto::Bytes{1, 2, 3});
  }
  // Another account holds the slot, so finding kInstallUser there afterwards proves a replacement
  // and not just a first fill.
  unlock("u-other", crypto::Bytes(32, 9));
  ASSERT_EQ(install(kInstallSeed), "ok");
  for (const auto& name : {"account_id_key_wrapped", "duk_meta", "db_key_duk", "account_id_key_duk", "account_id_key",
                           "account_identity_superseded"}) {
    EXPECT_FALSE(entry(name, kInstallUser)) << name;
  }
  EXPECT_TRUE(entry("pin_meta", kInstallUser)) << "the PIN's own entries stay";
  EXPECT_TRUE(entry("db_key_wrapped", kInstallUser));
  EXPECT_EQ(unlocked_user(), kInstallUser);
  auto keys = run(read_keys());
  // Stops the test on an empty slot, as the lines below dereference the optional.
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->account_seed == crypto::SecretBytes(kInstallSeed));
  // The value is random, so only its form can be checked: 32 bytes that are not all zero, which a
  // buffer sized but never filled would fail.
  EXPECT_EQ(keys->db_key.size(), 32u);
  EXPECT_FALSE(keys->db_key == crypto::SecretBytes(crypto::Bytes(32, 0))) << "a drawn database key";
}

}  // namespace
}  // namespace venlox::engine
