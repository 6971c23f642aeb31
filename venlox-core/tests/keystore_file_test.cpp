// The file keystore, in a process without a session bus (set up before any test runs).
// venlox-test: own program
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <map>

#include "db_test_support.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/keystore.hpp"
#include "venlox/core/keystore/backend_marker.hpp"
#include "venlox/core/keystore/fallback_notice.hpp"
#include "venlox/core/keystore/key_file.hpp"
#include "venlox/core/paths.hpp"

using namespace venlox::core;
using namespace venlox::core::keystore;
using namespace dbtest;
namespace asio = boost::asio;

namespace {

constexpr const char* kIdentity = "machine-one";
const std::string kUndecryptable =
    "keystore file could not be decrypted on this machine — it is encrypted under a machine-bound key and was written "
    "by a different host (or the host identity changed). The file has been left untouched.";

// No session bus: the keyring probe fails and the File backend is chosen.
struct Environment {
  // Runs during static initialization, before main starts any test. kIdentity is a compile-time
  // constant, so it is ready by then whatever the order of the other globals. DISPLAY goes too,
  // because D-Bus libraries can find or start a session bus through the X display.
  Environment() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("VENLOX_KEYSTORE_MACHINE_ID", kIdentity, 1);
  }
} environment;

// Built on first use and kept until the program exits, so it outlives each Keystore that the tests
// hand it to.
asio::thread_pool& pool() {
  static asio::thread_pool p(2);
  return p;
}

template <class T>
T await(asio::awaitable<T> op) {
  // A fresh context for each call needs no restart. run() returns on this thread once the
  // coroutine has finished, so get() finds the future ready; an exception thrown in the coroutine
  // comes out of get().
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

KeyFileContents contents_of(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  KeyFileContents c;
  c.entries = entries;
  return c;
}

venlox::crypto::SecretBytes bytes_of(std::string_view s) { return venlox::crypto::SecretBytes(venlox::crypto::as_bytes(s)); }

// Taken from the error code itself, so the comparisons below tell this error from other keystore
// failures by its text.
const std::string kKeyringUnavailable = core_error_to_string(CoreError::user(CoreErrorCode::KeyringUnavailable));

// A keychain that answers or not, holding this install's entries or not.
KeyringProbe keychain(bool reachable, bool holds_entries = false) {
  // Both lambdas copy the flags, so the probe stays valid after this function returns. An
  // unreachable keychain fails both questions, so holds_entries matters only when reachable is
  // true.
  return KeyringProbe{
      .reach = [reachable](const std::string&) -> std::expected<void, std::string> {
        if (!reachable) return std::unexpected("Could not connect: No such file or directory");
        return {};
      },
      .holds_entries_under = [reachable, holds_entries](const std::string&) -> std::expected<bool, std::string> {
        if (!reachable) return std::unexpected("Could not connect: No such file or directory");
        return holds_entries;
      },
  };
}

// Every file under a folder with its bytes, to show that nothing was written.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  // Keyed by relative path and sorted by the map, so two snapshots are equal only with the same
  // names and bytes, whatever order the folder is walked in. Empty folders do not show up.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), dir).string()] = read_all(entry.path());
  return out;
}

// A failing ASSERT in here leaves only this helper: the failure is recorded, but the calling test
// goes on.
void list_an_account(const fs::path& dir) {
  AccountsIndex index;
  index.accounts.push_back(AccountInfo{.user_id = "u1", .username = "robin", .last_seen = "2026-12-01T10:00:00Z"});
  index.last_active_user = "u1";
  ASSERT_TRUE(save_accounts_index_in(dir, index));
}

}  // namespace

TEST(KeyFile, SealedLayoutAndFreshSaltPerWrite) {
  const fs::path dir = scratch("kf-layout");
  const fs::path p = dir / "keystore.pks";
  const auto c = contents_of({{"db_key_u1", "AAEC"}});
  ASSERT_TRUE(write_key_file(p, kIdentity, c));
  const std::string first = read_all(p);
  // The sealed form adds 48 bytes to the compact JSON. The JSON here is 20 bytes long, so the file
  // must be 68.
  EXPECT_EQ(first.size(), 48u + std::string(R"({"db_key_u1":"AAEC"})").size());
  EXPECT_EQ(first.substr(0, 4), std::string("PKS\x01", 4));
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(write_key_file(p, kIdentity, c));
  const std::string second = read_all(p);
  // Bytes 4 to 19 are the salt. The same entries written under the same identity must still differ
  // there and in everything after it, so equal contents cannot be told from equal files.
  EXPECT_NE(first.substr(4, 16), second.substr(4, 16));
  EXPECT_NE(first.substr(20), second.substr(20));
  auto back = read_key_file(p, kIdentity);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, c.entries);
  EXPECT_FALSE(back->was_plaintext);
}

TEST(KeyFile, DamageAndOtherMachinesAreRefusedAndTheFileLeftAlone) {
  const fs::path dir = scratch("kf-damage");
  const fs::path p = dir / "keystore.pks";
  ASSERT_TRUE(write_key_file(p, kIdentity, contents_of({{"a", "AA=="}})));
  const std::string good = read_all(p);

  // A wrong identity gives the same error as damaged bytes, and the read must not rewrite or
  // remove the file, since the right machine could still open it.
  auto other = read_key_file(p, "machine-two");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "Keystore error: " + kUndecryptable);
  // size() counts bytes, not characters: the long dash takes three of them in UTF-8.
  EXPECT_EQ(kUndecryptable.size(), 200u);
  EXPECT_EQ(read_all(p), good);

  struct Case {
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  // One flipped bit must be enough to refuse the file. Offsets 4 and 19 are the first and last
  // salt bytes, the others lie behind the salt. The JSON is 12 bytes, so the file has 60 and each
  // offset is within it.
  for (std::size_t offset : {4u, 19u, 20u, 31u, 32u, 40u}) {
    std::string flipped = good;
    flipped[offset] = static_cast<char>(flipped[offset] ^ 0x01);
    cases.push_back({flipped, kUndecryptable});
  }
  // Two cuts with different errors: 25 bytes still hold the 4-byte start and the whole salt, so
  // the failure comes at decryption, while 10 bytes end inside the salt and are reported as a
  // truncated header.
  cases.push_back({good.substr(0, 25), kUndecryptable});
  cases.push_back({good.substr(0, 10), "keystore file header truncated; refusing to treat it as empty"});
  for (const auto& c : cases) {
    { std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes; }
    auto r = read_key_file(p, kIdentity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // The refused bytes must still be there: treating them as an empty store would let the next
    // write replace them.
    EXPECT_EQ(read_all(p), c.bytes);
  }
}

TEST(KeyFile, EmptyFileIsUnreadableMissingFileIsEmptyPlaintextIsFlagged) {
  const fs::path dir = scratch("kf-plain");
  const fs::path p = dir / "keystore.pks";
  // A missing file is a normal first start and reads as no entries, not as an error.
  auto missing = read_key_file(p, kIdentity);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty());

  { std::ofstream(p) << ""; }
  // A file of zero length is not the same as a missing one: it must fail, or lost contents would
  // pass for a store without keys.
  auto empty = read_key_file(p, kIdentity);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("the keystore at " + p.string() + " is unreadable ("));

  { std::ofstream(p, std::ios::trunc) << R"(  {"x:db_key":"AQI="}  )"; }
  // Blanks around the JSON do not hide that it is plaintext. The flag tells the caller that the
  // file still has to be sealed; the entries are usable either way.
  auto plain = read_key_file(p, kIdentity);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->was_plaintext);
  EXPECT_EQ(plain->entries.at("x:db_key"), "AQI=");

  { std::ofstream(p, std::ios::trunc) << R"({"a":1})"; }
  // Plaintext is held to a strict form: values must be strings, and nothing but blanks may follow
  // the object.
  EXPECT_FALSE(read_key_file(p, kIdentity));
  { std::ofstream(p, std::ios::trunc) << "{\"a\":\"b\"} trailing"; }
  EXPECT_FALSE(read_key_file(p, kIdentity));
  { std::ofstream(p, std::ios::trunc | std::ios::binary) << "{\"a\":\"\xff\"}"; }
  // The byte 0xff cannot occur in UTF-8, so this file fails with an encoding error of its own.
  auto bad = read_key_file(p, kIdentity);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("keystore utf8: "));
}

TEST(KeyFile, MachineIdentitySources) {
  const fs::path dir = scratch("kf-id");
  { std::ofstream(dir / "etc") << "  \n"; }
  { std::ofstream(dir / "dbus") << " from-dbus \n"; }
  // Sources are tried in order: the environment value, then the first file, then the second. One
  // that is blank after trimming is passed over, so the spaces and tab and then the blank "etc"
  // file lead to "from-dbus", which comes back trimmed.
  EXPECT_EQ(*find_machine_identity(" \t ", dir / "etc", dir / "dbus"), "from-dbus");
  EXPECT_EQ(*find_machine_identity(" env ", dir / "etc", dir / "dbus"), "env");
  // A null value, a missing file and a blank file all count as no identity. The result must then
  // be an error that tells the user which variable to set, not an empty identity.
  auto none = find_machine_identity(nullptr, dir / "nope", dir / "etc");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("set VENLOX_KEYSTORE_MACHINE_ID to a stable"), std::string::npos);
  // The variable was set before main by the Environment object above.
  EXPECT_EQ(*machine_identity(), kIdentity);
}

TEST(KeyFile, LegacyFileMovesOnceAndASupersededOneIsRemoved) {
  const fs::path dir = scratch("kf-legacy");
  { std::ofstream(dir / "dev-keystore.json") << R"({"db_key_u1":"AQI="})"; }
  // Asking for the path is also what migrates: the call seals the old JSON under this machine's
  // identity and removes it, so the lookup has side effects on the folder.
  const fs::path p = keystore_file_path_in(dir);
  EXPECT_EQ(p, dir / "keystore.pks");
  EXPECT_FALSE(fs::exists(dir / "dev-keystore.json"));
  auto moved = read_key_file(p, kIdentity);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->entries.at("db_key_u1"), "AQI=");

  // Once a sealed file exists it wins. The old file is deleted without being merged, so "other"
  // never reaches the keystore and the sealed bytes stay the same.
  const std::string sealed = read_all(p);
  { std::ofstream(dir / "dev-keystore.json") << R"({"other":"AA=="})"; }
  EXPECT_EQ(keystore_file_path_in(dir), p);
  EXPECT_FALSE(fs::exists(dir / "dev-keystore.json"));
  EXPECT_EQ(read_all(p), sealed);
}

TEST(KeyFile, LockHeldByAnotherProcessMakesAChangeFailAfterFiveSeconds) {
  const fs::path dir = scratch("kf-lock");
  const fs::path p = dir / "keystore.pks";
  // The pipe orders the two processes: the child writes its byte only after it holds the lock, and
  // the parent's read blocks until then. Without it the parent could take the lock first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The lock is on a file beside the keystore, named with ".lock" added, not on the keystore
    // itself. The child holds it for up to 30 seconds, well past the wait under test, and leaves
    // through _exit so that it runs none of the parent's tests or exit handlers.
    const int fd = ::open((p.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    (void)::write(ready[1], "x", 1);
    ::sleep(30);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto started = std::chrono::steady_clock::now();
  bool ran = false;
  // The callback must not run without the lock, so the flag shows that the change was given up
  // rather than made late.
  auto r = with_key_file_lock(p, [&]() -> CoreResult<void> {
    ran = true;
    return {};
  });
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child was killed and reaped before this point, so the kernel has closed its descriptor and
  // dropped the lock; the last call of this test relies on that.
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().text(), "the keystore is busy in another process");
  // The bound is 100 ms below five seconds, which leaves room for small timing differences.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_TRUE(with_key_file_lock(p, [] { return CoreResult<void>(); }));  // free again
}

// The whole keystore on a host without a usable keyring.
TEST(KeystoreOnFile, FallsBackToTheFileAndRoundTripsEntries) {
  LogCapture log("ks-file");
  const fs::path dir = scratch("ks-file");
  ::setenv("VENLOX_DATA_DIR", dir.c_str(), 1);
  auto paths = std::make_shared<DataPaths>(DataPaths::from_environment());
  // The slug moves the data to servers/s1 under the data folder and becomes part of each entry's
  // prefix, so servers do not share keys.
  paths->set_server_slug("s1");
  const std::string label = dir.filename().string();
  EXPECT_EQ(keystore_entry_prefix(*paths), label + ":srv.s1:");

  Keystore ks(pool(), paths);
  // Creating the Keystore records nothing; the marker appears with the first successful store.
  EXPECT_FALSE(*read_backend_marker(dir / "servers" / "s1"));
  ASSERT_TRUE(await(ks.store_for_user("db_key", "u1", bytes_of("\x01\x02secret"))));
  EXPECT_EQ(ks.chosen_backend(), KeystoreBackend::File);
  // The first key stored is where the install's keys are from now on.
  EXPECT_EQ(*read_backend_marker(dir / "servers" / "s1"), KeystoreBackend::File);
  // A wiped folder loses the record while the keystore lives on; the next key records it again.
  ASSERT_TRUE(fs::remove(dir / "servers" / "s1" / "keystore-backend"));
  ASSERT_TRUE(await(ks.store("device_id_u1", bytes_of("d1"))));
  EXPECT_EQ(*read_backend_marker(dir / "servers" / "s1"), KeystoreBackend::File);
  EXPECT_TRUE(log.contains("[keystore] OS keychain unavailable ("));
  EXPECT_TRUE(log.contains(
      "[keystore] no usable OS keychain on this host; falling back to the machine-bound encrypted file store"));
  // No keychain refused anything: the file is this host's only store, which the Security page
  // names; there is no move to tell the user of.
  EXPECT_FALSE(*read_fallback_notice(dir / "servers" / "s1"));

  const fs::path file = dir / "servers" / "s1" / "keystore.pks";
  EXPECT_EQ(read_all(file).substr(0, 4), std::string("PKS\x01", 4));
  // The per-user calls join name and user with an underscore, so the key stored as "db_key" for
  // "u1" loads here as "db_key_u1".
  auto loaded = await(ks.load("db_key_u1"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(**loaded == bytes_of("\x01\x02secret"));

  // A key that was never stored is a success without a value, and removing it succeeds too; errors
  // are kept for a store that cannot be used.
  auto never = await(ks.load("never_stored"));
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  EXPECT_TRUE(await(ks.remove("never_stored")));

  // An empty secret must stay distinct from a missing one: it is kept as an entry with an empty
  // string and loads as a present value of length zero.
  ASSERT_TRUE(await(ks.store("empty", bytes_of(""))));
  auto empty = await(ks.load("empty"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(read_key_file(file, kIdentity)->entries.at(label + ":srv.s1:empty"), "");

  ASSERT_TRUE(await(ks.remove_for_user("db_key", "u1")));
  EXPECT_FALSE(*await(ks.load_for_user("db_key", "u1")));

  // A plaintext file is upgraded to the sealed form by the next load, with the same map.
  { std::ofstream(file, std::ios::trunc) << "{\"" + label + ":srv.s1:pin_meta_u1\":\"AQ==\"}"; }
  auto pin = await(ks.load_for_user("pin_meta", "u1"));
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ(read_all(file).substr(0, 4), std::string("PKS\x01", 4));
  EXPECT_TRUE(log.contains("[keystore] re-wrote the plaintext keystore encrypted at rest (#882)"));
  EXPECT_EQ(read_key_file(file, kIdentity)->entries.at(label + ":srv.s1:pin_meta_u1"), "AQ==");

  // Another machine's file: the operation fails and the file stays byte for byte.
  ASSERT_TRUE(write_key_file(file, "machine-two", contents_of({{"x", "AA=="}})));
  const std::string foreign = read_all(file);
  // Even adding an unrelated key needs the existing entries first, so a file that cannot be
  // decrypted blocks the write instead of being replaced.
  auto refused = await(ks.store("y", bytes_of("z")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kUndecryptable);
  EXPECT_EQ(read_all(file), foreign);
  ::unsetenv("VENLOX_DATA_DIR");
}

TEST(KeystoreFallbackNotice, WrittenReadOnceAndRemoved) {
  const fs::path dir = scratch("fallback-notice") / "not-yet-made";
  // The folder does not exist yet, and reading or clearing must accept that. The write below
  // creates it with access for its owner only.
  EXPECT_FALSE(*read_fallback_notice(dir));
  ASSERT_TRUE(clear_fallback_notice(dir));  // nothing to remove
  ASSERT_TRUE(write_fallback_notice(dir, "Cannot create an item in a locked collection"));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(*read_fallback_notice(dir), "Cannot create an item in a locked collection");
  ASSERT_TRUE(clear_fallback_notice(dir));
  EXPECT_FALSE(*read_fallback_notice(dir));
  EXPECT_FALSE(fs::exists(dir / std::string(kFallbackNoticeFileName)));

  // A record that cannot be read is an error, not a notice told or untold.
  fs::create_directories(dir / std::string(kFallbackNoticeFileName));
  // A folder in the file's place makes the read fail even for root, whom file permissions would
  // not stop.
  auto unreadable = read_fallback_notice(dir);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), CoreError::Kind::Keystore);
}

TEST(KeystoreParts, MarkerRules) {
  EXPECT_EQ(keyring_parts_marker("venlox-parts:3"), std::optional<std::size_t>(3));
  EXPECT_EQ(keyring_parts_marker("venlox-parts:+2"), std::optional<std::size_t>(2));
  // A count below 2 is no marker, nor is one with a sign other than plus, with trailing
  // characters, or too large for size_t. Such a value is left to be read as ordinary data.
  for (const char* not_marker : {"venlox-parts:1", "venlox-parts:0", "venlox-parts:", "venlox-parts:-2",
                                 "venlox-parts:2x", "venlox-parts:99999999999999999999999", "AAAA"})
    EXPECT_EQ(keyring_parts_marker(not_marker), std::nullopt) << not_marker;
}

// Which store an install's keys are looked for in: the remembered one, else where keys are
// found, else a new install's choice; never a quiet move to the file while the keys are in an
// unreachable keychain.
TEST(KeystoreBackendChoice, RememberedStoreKeychainReachAndFileContents) {
  using B = KeystoreBackend;
  // Each row sets up a folder and a keychain, then gives the expected choice and the record
  // afterwards. An empty marker_after means that choosing alone wrote no record. The last two
  // fields default to false, so most rows leave them out.
  struct Case {
    std::optional<B> marker;
    bool reachable;
    bool file_keys;
    std::optional<B> chosen;  // none: the keyring_unavailable error
    std::optional<B> marker_after;
    bool keyring_keys = false;
    bool accounts = false;
  };
  const Case cases[] = {
      // No record: a new install, or one from before the record.
      {std::nullopt, true, false, B::Keyring, std::nullopt},
      {std::nullopt, true, false, B::Keyring, B::Keyring, /*keyring_keys=*/true},
      {std::nullopt, true, true, B::File, B::File},
      {std::nullopt, false, false, B::File, std::nullopt},
      // Signed in before, keys nowhere to be seen: the record is what tells this from a new install.
      {std::nullopt, false, false, B::File, std::nullopt, false, /*accounts=*/true},
      {std::nullopt, false, true, B::File, B::File},
      {std::nullopt, false, true, B::File, B::File, false, /*accounts=*/true},
      // Keys remembered in the keychain.
      {B::Keyring, true, false, B::Keyring, B::Keyring},
      {B::Keyring, true, true, B::Keyring, B::Keyring},
      {B::Keyring, false, false, std::nullopt, B::Keyring},
      {B::Keyring, false, true, std::nullopt, B::Keyring},
      // Keys remembered in the file.
      {B::File, true, false, B::File, B::File, /*keyring_keys=*/true},
      {B::File, true, true, B::File, B::File},
      {B::File, false, false, B::File, B::File},
      {B::File, false, true, B::File, B::File},
  };
  int row = 0;
  for (const auto& c : cases) {
    // The trace takes the number before the increment on the next line, so "row 3" in a failure
    // belongs to the folder "choice-3".
    SCOPED_TRACE(::testing::Message() << "row " << row);
    const fs::path dir = scratch("choice-" + std::to_string(row++));
    DataPaths paths(dir, true);
    const fs::path key_file = dir / "keystore.pks";
    // The entry carries this install's own prefix, so the file counts as holding its keys.
    if (c.file_keys) {
      ASSERT_TRUE(write_key_file(key_file, kIdentity, contents_of({{keystore_entry_name(paths, "db_key_u1"), "AA=="}})));
    }
    if (c.marker) {
      ASSERT_TRUE(write_backend_marker(dir, *c.marker));
    }
    if (c.accounts) list_an_account(dir);
    const std::string file_before = c.file_keys ? read_all(key_file) : "";

    auto chosen = choose_keystore_backend_with(paths, keychain(c.reachable, c.keyring_keys));
    // For example, a Keyring record with an unreachable keychain must give the error even when the
    // file holds keys: the record outranks what is found in the file.
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().display();
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(core_error_to_string(chosen.error()), kKeyringUnavailable);
    }
    auto marker = read_backend_marker(dir);
    ASSERT_TRUE(marker) << marker.error().display();
    EXPECT_EQ(*marker, c.marker_after);
    // Choosing may write the record but must neither create the key file nor change a byte of it.
    EXPECT_EQ(fs::exists(key_file), c.file_keys);
    if (c.file_keys) {
      EXPECT_EQ(read_all(key_file), file_before);
    }
  }
}

TEST(KeystoreBackendChoice, AnUnreadableRecordStopsTheChoiceAndStaysAsItIs) {
  const fs::path dir = scratch("choice-damaged");
  DataPaths paths(dir, true);
  { std::ofstream(dir / "keystore-backend") << "keychain?\n"; }
  // The result must not depend on the keychain: a damaged record is refused before reachability
  // can decide anything, and it is not overwritten with a guess.
  for (bool reachable : {true, false}) {
    auto chosen = choose_keystore_backend_with(paths, keychain(reachable));
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().kind(), CoreError::Kind::Keystore);
    EXPECT_NE(chosen.error().text().find("does not say which store holds this install's keys"), std::string::npos)
        << chosen.error().text();
    EXPECT_EQ(read_all(dir / "keystore-backend"), "keychain?\n");
  }
}

TEST(KeystoreBackendChoice, AFailedChoiceIsNotKeptSoTheKeychainIsFoundOnceItIsBack) {
  const fs::path dir = scratch("choice-retry");
  DataPaths paths(dir, true);
  ASSERT_TRUE(write_backend_marker(dir, KeystoreBackend::Keyring));
  KeystoreBackendCell cell;
  // The cell is filled only by a successful choice. The failure here leaves it empty, so the next
  // call with the same cell asks the keychain again.
  auto away = keystore_backend_with(paths, cell, keychain(false));
  ASSERT_FALSE(away);
  EXPECT_EQ(core_error_to_string(away.error()), kKeyringUnavailable);
  EXPECT_FALSE(cell.chosen);
  auto back = keystore_backend_with(paths, cell, keychain(true));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, KeystoreBackend::Keyring);
  // Once chosen, the answer stays for the keystore's life.
  EXPECT_EQ(*keystore_backend_with(paths, cell, keychain(false)), KeystoreBackend::Keyring);
}

// This process has no session bus: the keychain cannot be reached.
TEST(KeystoreOnFile, KeysRememberedInTheKeychainAreNeverReplacedByTheFile) {
  LogCapture log("ks-keychain-away");
  const fs::path dir = scratch("ks-keychain-away");
  ::setenv("VENLOX_DATA_DIR", dir.c_str(), 1);
  auto paths = std::make_shared<DataPaths>(DataPaths::from_environment());
  ASSERT_TRUE(write_backend_marker(dir, KeystoreBackend::Keyring));
  list_an_account(dir);
  // Taken after the record and the account list are written, so any later difference comes from
  // the keystore calls.
  const auto before = files_under(dir);

  Keystore ks(pool(), paths);
  auto stored = await(ks.store_for_user("db_key", "u1", bytes_of("new device key")));
  auto loaded = await(ks.load_for_user("pin_meta", "u1"));
  auto removed = await(ks.remove_for_user("session", "u1"));
  auto chosen = await(ks.backend());
  // These checks must come first: error() on a result that holds a value is undefined behaviour.
  ASSERT_FALSE(stored);
  ASSERT_FALSE(loaded);
  ASSERT_FALSE(removed);
  ASSERT_FALSE(chosen);
  for (const CoreError* e : {&stored.error(), &loaded.error(), &removed.error(), &chosen.error()})
    EXPECT_EQ(core_error_to_string(*e), kKeyringUnavailable);
  EXPECT_TRUE(log.contains("[keystore] OS keychain unavailable ("));
  EXPECT_TRUE(log.contains("this install's keys are in the OS keychain, which cannot be reached"));
  EXPECT_FALSE(log.contains("falling back to the machine-bound encrypted file store"));
  EXPECT_FALSE(fs::exists(dir / "keystore.pks"));
  // Comparing the whole folder also rules out a changed record, a leftover lock file or a fallback
  // notice.
  EXPECT_EQ(files_under(dir), before);
  ::unsetenv("VENLOX_DATA_DIR");
}
