// The keystore over a Secret Service that answers reads but refuses every write to the default
// keyring: the program re-runs itself inside a private D-Bus session whose gnome-keyring daemon
// has no login keyring and no display to ask for one on, as on a desktop where the user
// dismissed the prompt to create it.
// venlox-test: own program
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "keyring_session.hpp"
#include "venlox/core/keystore.hpp"
#include "venlox/core/keystore/backend_marker.hpp"
#include "venlox/core/keystore/fallback_notice.hpp"
#include "venlox/core/keystore/key_file.hpp"
#include "venlox/core/keystore/keyring.hpp"
#include "venlox/core/paths.hpp"

using namespace venlox::core;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

struct RefusingKeyringSession {
  RefusingKeyringSession() {
    venlox::core::testing::rerun_in_keyring_session("gnome-keyring-daemon --start --components=secrets");
  }
} refusing_session;

asio::thread_pool& refusal_pool() {
  static asio::thread_pool p(2);
  return p;
}

template <class T>
T await_refusal(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

venlox::crypto::SecretBytes secret_of(std::string_view s) {
  return venlox::crypto::SecretBytes(venlox::crypto::as_bytes(s));
}

// Data paths of their own per test, so one test's key file is not another's.
std::shared_ptr<DataPaths> paths_in(const std::string& folder) {
  const fs::path dir = fs::path(std::getenv("HOME")) / folder;
  ::setenv("VENLOX_DATA_DIR", dir.c_str(), 1);
  return std::make_shared<DataPaths>(DataPaths::from_environment());
}

}  // namespace

TEST(KeystoreOnARefusingKeyring, TheDefaultKeyringReallyRefusesWrites) {
  // What the other cases stand on: reads answer, writes fail.
  auto probe = keystore::keyring_read("refusal-probe");
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_FALSE(*probe);
  EXPECT_FALSE(keystore::keyring_set("refusal-probe", "x"));
}

TEST(KeystoreOnARefusingKeyring, AFreshInstallFallsBackToTheFileAndStaysThere) {
  auto paths = paths_in("fresh");
  Keystore ks(refusal_pool(), paths);
  EXPECT_EQ(ks.chosen_backend(), KeystoreBackend::Keyring);
  auto stored = await_refusal(ks.store_for_user("db_key", "u1", secret_of("\x00\x01 raw key bytes"sv)));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(ks.chosen_backend(), KeystoreBackend::File);
  EXPECT_TRUE(fs::exists(keystore::keystore_file_path_in(paths->server_data_dir())));
  EXPECT_EQ(*keystore::read_backend_marker(paths->server_data_dir()), KeystoreBackend::File);
  auto loaded = await_refusal(ks.load_for_user("db_key", "u1"));
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().display());
  EXPECT_TRUE(**loaded == secret_of("\x00\x01 raw key bytes"sv));

  // The next start of the program finds the keys where they were put.
  Keystore restarted(refusal_pool(), paths);
  EXPECT_EQ(restarted.chosen_backend(), KeystoreBackend::File);
  auto again = await_refusal(restarted.load_for_user("db_key", "u1"));
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(**again == secret_of("\x00\x01 raw key bytes"sv));
}

TEST(KeystoreOnARefusingKeyring, AnInstallWithKeysInTheKeychainKeepsTheKeychainsError) {
  auto paths = paths_in("held");
  // One of this install's keys already lives in the keychain (its in-memory session
  // collection takes writes without a prompt): falling back now would strand it.
  const std::string held = keystore_entry_name(*paths, "account_id_key_u1");
  const std::string plant = "printf AA== | secret-tool store --collection=/org/freedesktop/secrets/collection/session "
                            "--label=held service venlox username '" + held + "'";
  ASSERT_EQ(std::system(plant.c_str()), 0);
  Keystore ks(refusal_pool(), paths);
  auto stored = await_refusal(ks.store_for_user("db_key", "u1", secret_of("key")));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().display().starts_with("Keystore error: ")) << stored.error().display();
  EXPECT_EQ(ks.chosen_backend(), KeystoreBackend::Keyring);
  EXPECT_FALSE(fs::exists(keystore::keystore_file_path_in(paths->server_data_dir())));
  EXPECT_FALSE(*keystore::read_fallback_notice(paths->server_data_dir()));
}

TEST(KeystoreOnARefusingKeyring, TheFallBackLeavesOneNoticeWithTheKeychainsWords) {
  auto paths = paths_in("noticed");
  const auto dir = paths->server_data_dir();
  Keystore ks(refusal_pool(), paths);
  ASSERT_TRUE(await_refusal(ks.store_for_user("db_key", "u1", secret_of("first"))));
  auto notice = keystore::read_fallback_notice(dir);
  ASSERT_TRUE(notice && *notice) << (notice ? "no notice" : notice.error().display());
  // The keychain's own refusal, not an empty record.
  const std::string refusal = **notice;
  EXPECT_FALSE(refusal.empty());
  EXPECT_EQ(refusal.find('\n'), std::string::npos);

  // Told once: after the window has shown it, later keys (which go straight to the file) and
  // later starts leave no new notice.
  ASSERT_TRUE(keystore::clear_fallback_notice(dir));
  ASSERT_TRUE(await_refusal(ks.store_for_user("account_id_key", "u1", secret_of("second"))));
  Keystore restarted(refusal_pool(), paths);
  ASSERT_TRUE(await_refusal(restarted.store_for_user("pin_meta", "u1", secret_of("third"))));
  EXPECT_FALSE(*keystore::read_fallback_notice(dir));
}
