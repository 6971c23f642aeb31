// The keystore over a real Secret Service: the program re-runs itself inside a private
// D-Bus session with a gnome-keyring daemon whose login keyring is unlocked with an empty
// password, and a HOME of its own so no real keyring is touched.
// venlox-test: own program
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "venlox/core/keystore.hpp"
#include "venlox/core/keystore/backend_marker.hpp"
#include "venlox/core/keystore/key_file.hpp"
#include "venlox/core/keystore/keyring.hpp"
#include "venlox/core/paths.hpp"
#include "keyring_session.hpp"

using namespace venlox::core;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

struct KeyringSession {
  KeyringSession() {
    venlox::core::testing::rerun_in_keyring_session("echo '' | gnome-keyring-daemon --unlock --components=secrets");
  }
} session;

asio::thread_pool& pool() {
  static asio::thread_pool p(2);
  return p;
}

template <class T>
T await(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

std::shared_ptr<DataPaths> environment_paths() { return std::make_shared<DataPaths>(DataPaths::from_environment()); }

venlox::crypto::SecretBytes bytes_of(std::string_view s) {
  return venlox::crypto::SecretBytes(venlox::crypto::as_bytes(s));
}

}  // namespace

TEST(KeystoreOnKeyring, ChoosesTheKeyringAndRoundTripsSecrets) {
  auto paths = environment_paths();
  Keystore ks(pool(), paths);
  ASSERT_TRUE(await(ks.store_for_user("db_key", "u1", bytes_of("\x00\x01 raw key bytes"sv))));
  EXPECT_EQ(ks.chosen_backend(), KeystoreBackend::Keyring);
  // From the first key on, the install looks for its keys in the keychain only.
  EXPECT_EQ(*keystore::read_backend_marker(paths->server_data_dir()), KeystoreBackend::Keyring);
  auto loaded = await(ks.load("db_key_u1"));
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().display());
  EXPECT_TRUE(**loaded == bytes_of("\x00\x01 raw key bytes"sv));
  // Stored as base64 text under service "venlox" and the full entry name.
  auto raw = keystore::keyring_read(keystore_entry_name(*paths, "db_key_u1"));
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, "AAEgcmF3IGtleSBieXRlcw==");
  EXPECT_FALSE(fs::exists(paths->server_data_dir() / "keystore.pks"));

  EXPECT_FALSE(*await(ks.load("never_stored")));
  auto missing_delete = await(ks.remove("never_stored"));
  ASSERT_FALSE(missing_delete);
  EXPECT_EQ(missing_delete.error().display(), "Keystore error: " + std::string(keystore::kKeyringNoEntry));
  ASSERT_TRUE(await(ks.remove_for_user("db_key", "u1")));
  EXPECT_FALSE(*await(ks.load_for_user("db_key", "u1")));
}

TEST(KeystoreOnKeyring, MultiPartValuesAreJoinedAndReplacedByAStore) {
  auto paths = environment_paths();
  Keystore ks(pool(), paths);
  const std::string full = keystore_entry_name(*paths, "account_id_key");
  ASSERT_TRUE(keystore::keyring_set(full, "venlox-parts:3"));
  ASSERT_TRUE(keystore::keyring_set(full + "#part1", "aGVs"));
  ASSERT_TRUE(keystore::keyring_set(full + "#part3", "bw=="));
  auto gap = await(ks.load("account_id_key"));
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().text(), "keychain value is missing part 2 of 3");

  ASSERT_TRUE(keystore::keyring_set(full + "#part2", "bG8g"));
  auto joined = await(ks.load("account_id_key"));
  ASSERT_TRUE(joined && *joined);
  EXPECT_TRUE(**joined == bytes_of("hello o"));

  ASSERT_TRUE(await(ks.store("account_id_key", bytes_of("new"))));
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(*keystore::keyring_read(full + "#part" + std::to_string(n))) << n;
  EXPECT_TRUE(**await(ks.load("account_id_key")) == bytes_of("new"));
}

TEST(KeystoreOnKeyring, AnInstallWhoseKeysLiveInTheFileStaysOnTheFile) {
  auto paths = environment_paths();
  const fs::path file = keystore::keystore_file_path_in(paths->server_data_dir());
  keystore::KeyFileContents contents;
  contents.entries = {{keystore_entry_prefix(*paths) + "srv.s1:db_key_u1", "AA=="}};
  ASSERT_TRUE(keystore::write_key_file(file, "keyring-test-machine", contents));
  paths->set_server_slug("s2");
  EXPECT_EQ(choose_keystore_backend(*paths), KeystoreBackend::Keyring);
  paths->set_server_slug("s1");
  // The file is read from the slug's folder; put it there too.
  ASSERT_TRUE(keystore::write_key_file(keystore::keystore_file_path_in(paths->server_data_dir()), "keyring-test-machine",
                                       contents));
  EXPECT_EQ(choose_keystore_backend(*paths), KeystoreBackend::File);
}
