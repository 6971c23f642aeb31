// The group library's storage over the account database: the rows it writes, groups kept
// apart, state that outlives the connection, and units that land whole or not at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "grovekit/group_storage.hpp"
#include "grovekit/incoming.hpp"
#include "grovekit/persistence.hpp"
#include "grovekit/welcome_join.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "../support/test_values.hpp"

namespace venlox::engine::mls {
namespace {

using testing::bytes_of;

namespace fs = std::filesystem;
using grovekit::Bytes;

// The devices' signers take their signature scheme from this suite, so a device's key always fits
// the groups it creates or joins.
constexpr grovekit::Ciphersuite kKvSuite = grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

// Overloads the imported helper for secrets, so that authenticators and stored key texts can be
// compared as plain bytes.
Bytes bytes_of(const grovekit::Secret& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

grovekit::MlsGroupJoinConfig join_config() {
  grovekit::MlsGroupJoinConfig config;
  // Puts the ratchet tree into the welcome's group info. Bob joins from the welcome alone, with no
  // other source for the tree.
  config.use_ratchet_tree_extension = true;
  return config;
}

// One device: its own account database in its own folder, a signer and a credential. The
// database can be closed and opened again; the storage is made over whatever is open.
struct Device {
  fs::path dir;
  // Declared before db, so it is destroyed after it: the connection was opened with this lock. The
  // pointer also keeps the lock at one address when the Device is moved.
  std::unique_ptr<core::StateLock> lock;
  std::optional<core::db::Connection> db;
  grovekit::SignatureKeyPair signer;
  grovekit::CredentialWithKey credential;
  // The group in memory, empty until the device creates, joins or loads one. It is separate from
  // the stored rows, so a test can drop it and load it again.
  std::optional<grovekit::MlsGroup> group;

  void open() {
    // User, folder and key are the same on each call, so opening after close() finds the rows
    // written before. The lock must already be set.
    auto conn = core::db::open_local_database(dir, "u1", std::vector<std::uint8_t>(32, 9), *lock);
    ASSERT_TRUE(conn) << conn.error().display();
    db.emplace(std::move(*conn));
  }
  void close() { db.reset(); }
  // Needs an open database, because it dereferences db. Storage made before a close() must not be
  // used after it.
  MlsKvStorage storage() { return MlsKvStorage(*db); }

  // Every row of the table as (scope type, key, value), for before/after comparisons.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    // hex() gives an empty string for both an empty BLOB and an empty TEXT scope. The type name
    // keeps them apart, as "blob::..." and "text::...".
    auto stmt = db->prepare("SELECT typeof(scope) || ':' || hex(scope) || ':' || hex(key), hex(value) FROM mls_kv");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) out.emplace(*stmt->text(0), *stmt->text(1));
    return out;
  }
  // Expects the query to succeed and to yield an integer; it is meant for COUNT(*), which gives
  // one row even for an empty table.
  std::int64_t count(std::string_view sql) { return **db->query_optional_integer(sql); }
};

class MlsKvStorageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Connections and locks are closed before their folders are deleted. The error code overload
    // then keeps a failed deletion from throwing out of the teardown.
    devices_.clear();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Each Device is held by its own pointer, so a returned reference stays valid when further
  // devices are added. Tests with alice and bob rely on this.
  Device& device(const std::string& name) {
    auto signer = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kKvSuite));
    EXPECT_TRUE(signer);
    // The public key is read here, before the signer is moved into the Device below. The identity
    // is the name plus ":d1", for example "alice:d1".
    grovekit::CredentialWithKey credential{grovekit::Credential::basic(bytes_of(name + ":d1")), signer->public_key()};
    auto d = std::make_unique<Device>(Device{root_ / name, nullptr, std::nullopt, std::move(*signer),
                                             std::move(credential), std::nullopt});
    // The folder has to exist before the lock file and then the database are opened in it.
    fs::create_directories(d->dir);
    d->lock = std::make_unique<core::StateLock>(d->dir / "state.lock");
    d->open();
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  // Writes a new group at epoch 0 to the device's storage and returns it. The caller decides
  // whether it becomes d.group, so one device can have several groups.
  static grovekit::MlsGroup create(Device& d, std::string_view group_id) {
    grovekit::GroupCreateConfig config{kKvSuite, join_config(), bytes_of(group_id), {}, {}, {}};
    auto storage = d.storage();
    auto group = grovekit::create_group(storage, d.signer, d.credential, config);
    EXPECT_TRUE(group) << group.error().message();
    return std::move(*group);
  }

  // Builds and stages a commit in the committer's group; the group holds it as pending.
  static grovekit::StagedCommitMessages stage(Device& committer, grovekit::CommitOptions options) {
    auto storage = committer.storage();
    // build_commit() is given no storage, so any pre-shared keys the options name must be read
    // beforehand. Only stage_commit() then records the result, and the epoch stays as it is until
    // the commit is merged.
    auto psks = grovekit::load_commit_psks(*committer.group, storage, options);
    EXPECT_TRUE(psks) << psks.error().message();
    auto built = grovekit::build_commit(*committer.group, options, std::move(*psks), committer.signer);
    EXPECT_TRUE(built) << built.error().message();
    auto staged = grovekit::stage_commit(*committer.group, storage, std::move(*built));
    EXPECT_TRUE(staged) << staged.error().message();
    return std::move(*staged);
  }

  // A commit without proposals that still renews the sender's keys, which makes it the simplest
  // way to move a group on by one epoch.
  static grovekit::CommitOptions self_update() {
    grovekit::CommitOptions options;
    options.force_self_update = true;
    return options;
  }

  // alice's group "room" with bob in it, bob joined from the welcome.
  void group_of_two(Device& alice, Device& bob) {
    alice.group = create(alice, "room");
    // The same storage serves the key package and the join. Building the package leaves its
    // private part here, and the welcome can only be opened with that.
    auto bob_storage = bob.storage();
    auto kp = grovekit::build_key_package(kKvSuite, bob.signer, bob.credential, {}, bob_storage);
    ASSERT_TRUE(kp) << kp.error().message();
    grovekit::CommitOptions add;
    add.own_proposals.push_back(grovekit::AddProposal{kp->key_package});
    auto messages = stage(alice, std::move(add));
    auto alice_storage = alice.storage();
    // Alice moves to epoch 1 by merging, and bob enters at epoch 1 through the welcome, so both
    // end in the same state.
    auto merged = grovekit::merge_own_commit(*alice.group, alice_storage);
    ASSERT_TRUE(merged) << merged.error().message();
    // A welcome is present because the commit adds a member; a plain self-update has nobody to
    // welcome.
    ASSERT_TRUE(messages.welcome);
    auto joined = grovekit::join_from_welcome(bob_storage, *messages.welcome, join_config());
    ASSERT_TRUE(joined) << grovekit::welcome_join_error_text(joined.error());
    bob.group = std::move(*joined);
  }

  // The receiver stages and merges the committer's commit; the committer merges its own.
  static void deliver(Device& committer, Device& receiver, const grovekit::StagedCommitMessages& messages) {
    // Both devices must be at the epoch the commit was built in, and both are one epoch further
    // afterwards. The committer merges its pending commit instead of processing the message, since
    // a member cannot process its own commit.
    auto receiver_storage = receiver.storage();
    auto staged = grovekit::stage_received_commit(*receiver.group, receiver_storage, messages.commit);
    ASSERT_TRUE(staged) << staged.error().message();
    auto merged = grovekit::merge_commit_into_group(*receiver.group, receiver_storage, std::move(*staged));
    ASSERT_TRUE(merged) << merged.error().message();
    auto committer_storage = committer.storage();
    auto own = grovekit::merge_own_commit(*committer.group, committer_storage);
    ASSERT_TRUE(own) << own.error().message();
  }

  // Separates two outcomes: a read error fails the test, while an absent group is an empty
  // optional that the caller can check for.
  static std::optional<grovekit::MlsGroup> load(Device& d, std::string_view group_id) {
    auto storage = d.storage();
    auto loaded = grovekit::load_group(storage, bytes_of(group_id));
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded ? std::move(*loaded) : std::nullopt;
  }

  // The process id keeps test processes that run at the same time out of each other's folders.
  fs::path root_ = fs::temp_directory_path() / ("venlox-mls-kv-" + std::to_string(::getpid()));
  std::vector<std::unique_ptr<Device>> devices_;
};

TEST_F(MlsKvStorageTest, RowsHaveTheLibraryLayout) {
  Device& d = device("layout");
  auto storage = d.storage();
  // The group id "abc" as the library writes it in a key: a JSON list of the byte values 97, 98
  // and 99.
  const Bytes group_key = bytes_of(R"({"value":{"vec":[97,98,99]}})");
  ASSERT_TRUE(storage.put("GroupState", group_key, bytes_of("\"Operational\"")));
  ASSERT_TRUE(storage.put("GroupState", group_key, bytes_of("\"Inactive\"")));  // replaces the row

  // The zero-length BLOB scope, the label, the key text and the format version 0x00 0x01.
  const std::string expected_key = fmt::format("{:02X}", fmt::join(bytes_of(std::string("GroupState") +
                                                                             R"({"value":{"vec":[97,98,99]}})" +
                                                                             std::string("\x00\x01", 2)),
                                                                    ""));
  // The version suffix in the key above is given its length of 2 explicitly, because a string
  // built from the literal alone would end at the zero byte. Comparing the whole map also shows
  // that the second put left one row, not two.
  const std::map<std::string, std::string> expected{
      {"blob::" + expected_key, fmt::format("{:02X}", fmt::join(bytes_of("\"Inactive\""), ""))}};
  EXPECT_EQ(d.rows(), expected);

  auto read = storage.get("GroupState", group_key);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional<Bytes>(bytes_of("\"Inactive\"")));

  ASSERT_TRUE(storage.remove("GroupState", group_key));
  EXPECT_TRUE(d.rows().empty());
  // A row that is not there: none when read, and deleting it succeeds.
  auto absent = storage.get("GroupState", group_key);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_TRUE(storage.remove("GroupState", group_key));
}

TEST_F(MlsKvStorageTest, RowsOutsideTheLibraryScopeAreNeitherReadNorDeleted) {
  Device& d = device("scopes");
  auto storage = d.storage();
  const Bytes key = bytes_of(R"({"value":{"vec":[1]}})");
  // This is the exact row key the storage builds for "Tree", so scope is the only thing that
  // differs between these rows and a library row.
  const Bytes row_key = grovekit::mls_kv_key("Tree", key);
  // The same row key under the empty TEXT scope and under a marker's scope.
  for (std::string_view scope : {std::string_view(""), std::string_view("venlox_first_join")}) {
    // The scope is bound as TEXT and the key as BLOB. SQLite never treats a TEXT and a BLOB as
    // equal, so even the empty scope here differs from the library's X''.
    ASSERT_TRUE(d.db->execute("INSERT INTO mls_kv (scope, key, value) VALUES (?1, ?2, X'01')",
                              {scope, core::db::Blob{row_key}}));
  }
  auto read = storage.get("Tree", key);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
  ASSERT_TRUE(storage.remove("Tree", key));
  // remove() succeeded because an absent row is no error, but it matched neither of the two rows.
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM mls_kv"), 2);
}

TEST_F(MlsKvStorageTest, AValueThatIsNotABlobIsAReadError) {
  Device& d = device("text-value");
  auto storage = d.storage();
  const Bytes key = bytes_of(R"({"value":{"vec":[2]}})");
  // The scope and key are right, so the lookup finds this row; only the type of its value is
  // wrong. The read must report that and not pass the row off as absent.
  ASSERT_TRUE(d.db->execute("INSERT INTO mls_kv (scope, key, value) VALUES (X'', ?1, 'text')",
                            {core::db::Blob{grovekit::mls_kv_key("GroupContext", key)}}));
  auto read = storage.get("GroupContext", key);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("sqlite: Invalid column type Text")) << read.error().message;
}

TEST_F(MlsKvStorageTest, GroupsOutliveTheConnectionAndGoOnFromStorage) {
  Device& alice = device("alice");
  Device& bob = device("bob");
  group_of_two(alice, bob);
  ASSERT_TRUE(bob.group);
  // Joining used bob's key package up: its row is gone.
  EXPECT_EQ(bob.count("SELECT COUNT(*) FROM mls_kv WHERE substr(key, 1, 10) = CAST('KeyPackage' AS BLOB)"), 0);
  // Members in the same state of the same epoch derive the same authenticator, so one comparison
  // stands for the whole group state, both between devices and across a reload.
  const Bytes authenticator = bytes_of(grovekit::epoch_authenticator(*alice.group));
  ASSERT_EQ(bytes_of(grovekit::epoch_authenticator(*bob.group)), authenticator);

  for (Device* d : {&alice, &bob}) {
    // The group in memory and the connection both go before loading, so what comes back can only
    // be from the database file.
    d->group.reset();
    d->close();
    d->open();
    d->group = load(*d, "room");
    ASSERT_TRUE(d->group);
    // Creation is epoch 0 and the commit that added bob made it 1.
    EXPECT_EQ(d->group->epoch(), 1u);
    EXPECT_EQ(bytes_of(grovekit::epoch_authenticator(*d->group)), authenticator);
    EXPECT_EQ(d->group->members().size(), 2u);
  }

  // Both go on from what storage gave back: each side's new path needs the other's stored
  // private keys, so a lost or mangled row fails here.
  deliver(alice, bob, stage(alice, self_update()));
  // Bob can commit only after he has merged alice's commit. The epochs run from 1 to 2 with her
  // commit and to 3 with his.
  deliver(bob, alice, stage(bob, self_update()));
  EXPECT_EQ(alice.group->epoch(), 3u);
  EXPECT_EQ(bytes_of(grovekit::epoch_authenticator(*alice.group)), bytes_of(grovekit::epoch_authenticator(*bob.group)));

  // Bob has by now both received and sent a commit, so this reload covers the rows written by
  // either kind of merge.
  bob.close();
  bob.open();
  auto reloaded = load(bob, "room");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->epoch(), 3u);
  EXPECT_EQ(bytes_of(grovekit::epoch_authenticator(*reloaded)), bytes_of(grovekit::epoch_authenticator(*alice.group)));
}

TEST_F(MlsKvStorageTest, TwoGroupsInOneDatabaseStayApart) {
  Device& alice = device("two-groups");
  // One id is the other's prefix: their rows must still never meet.
  const grovekit::MlsGroup ab_group = create(alice, "ab");
  const Bytes ab_authenticator = bytes_of(grovekit::epoch_authenticator(ab_group));
  // Taken before "abc" exists, so the snapshot holds nothing of the second group.
  const auto rows_of_ab = alice.rows();
  alice.group = create(alice, "abc");

  auto storage = alice.storage();
  // The messages are not needed, as the group has no other member. The pending commit stays in
  // alice.group, and the merge below picks it up.
  stage(alice, self_update());
  ASSERT_TRUE(grovekit::merge_own_commit(*alice.group, storage));
  ASSERT_EQ(alice.group->epoch(), 1u);
  auto abc = load(alice, "abc");
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->epoch(), 1u);

  // Changing "abc" and then forgetting it leaves every row of "ab" as it was.
  ASSERT_TRUE(grovekit::delete_group_storage(storage, *alice.group));
  EXPECT_EQ(load(alice, "abc"), std::nullopt);
  // The loop goes through the old rows of "ab", so it catches rows that were deleted or changed.
  // Rows that did not exist at the snapshot are not judged.
  const auto rows_after = alice.rows();
  for (const auto& [key, value] : rows_of_ab) {
    ASSERT_TRUE(rows_after.contains(key)) << key;
    EXPECT_EQ(rows_after.at(key), value) << key;
  }
  auto ab = load(alice, "ab");
  ASSERT_TRUE(ab);
  // "ab" is still at its first epoch although "abc" has moved on to 1 in the same table.
  EXPECT_EQ(ab->epoch(), 0u);
  EXPECT_EQ(bytes_of(grovekit::epoch_authenticator(*ab)), ab_authenticator);
}

TEST_F(MlsKvStorageTest, AFailedWriteLeavesEveryRowAndTheGroupAsTheyWere) {
  // The refused write comes first, in the middle, or last among the merge's writes; the
  // database refuses it as a full disk would.
  for (std::string_view refused_label : {"Tree", "EpochSecrets", "MessageSecrets", "GroupState"}) {
    SCOPED_TRACE(refused_label);
    // Each label gets its own pair of devices, so a round starts from fresh databases without the
    // rows or trigger of the one before.
    Device& alice = device(fmt::format("alice-{}", refused_label));
    Device& bob = device(fmt::format("bob-{}", refused_label));
    group_of_two(alice, bob);
    // Staging writes to the table as well, so it has to happen before the trigger exists. The
    // snapshot below then includes the stored pending commit.
    const auto messages = stage(alice, self_update());
    const auto rows_before = alice.rows();
    const Bytes authenticator_before = bytes_of(grovekit::epoch_authenticator(*alice.group));

    // The trigger compares the start of the key with the label, for "Tree" the first 4 bytes.
    // RAISE(ABORT) undoes only the refused statement and leaves the transaction open, so the
    // merge's earlier writes disappear only if the storage rolls its unit back. Being temporary,
    // the trigger belongs to this connection alone.
    ASSERT_TRUE(alice.db->exec(fmt::format(
        "CREATE TEMP TRIGGER refuse_put BEFORE INSERT ON main.mls_kv "
        "WHEN substr(NEW.key, 1, {0}) = CAST('{1}' AS BLOB) BEGIN SELECT RAISE(ABORT, 'disk full'); END",
        refused_label.size(), refused_label)));
    auto storage = alice.storage();
    auto failed = grovekit::merge_own_commit(*alice.group, storage);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Error writing updated group data to storage.");
    EXPECT_EQ(alice.rows(), rows_before);
    // The group in memory must match the rows: still at epoch 1 with its commit pending. That is
    // what allows the same merge to be tried again below.
    EXPECT_EQ(alice.group->epoch(), 1u);
    EXPECT_NE(alice.group->pending_commit(), nullptr);
    EXPECT_EQ(bytes_of(grovekit::epoch_authenticator(*alice.group)), authenticator_before);
    // SQLite returns non-zero here when no transaction is open. A unit left open would swallow
    // later writes into it.
    EXPECT_NE(sqlite3_get_autocommit(alice.db->raw()), 0) << "a unit was left open";

    // With the disk back, the same merge goes through and bob follows.
    ASSERT_TRUE(alice.db->exec("DROP TRIGGER temp.refuse_put"));
    // Bob processes the commit message made before the failure. Equal authenticators at the end
    // show that alice's retry merged that same commit and not a new one.
    auto bob_storage = bob.storage();
    auto staged = grovekit::stage_received_commit(*bob.group, bob_storage, messages.commit);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(grovekit::merge_commit_into_group(*bob.group, bob_storage, std::move(*staged)));
    auto merged = grovekit::merge_own_commit(*alice.group, storage);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(bytes_of(grovekit::epoch_authenticator(*alice.group)), bytes_of(grovekit::epoch_authenticator(*bob.group)));
  }
}

TEST_F(MlsKvStorageTest, UnitsNestAndOnlyTheOutermostCommitLands) {
  Device& d = device("units");
  const Bytes key = bytes_of(R"({"value":{"vec":[3]}})");
  struct Case {
    const char* name;
    bool commit_inner;
    bool commit_outer;
    std::size_t rows_after;
  };
  // Each case writes one row in the outer unit and one in the inner. Both committed leaves 2 rows.
  // An outer rollback also takes the committed inner row, leaving 0. An inner rollback removes
  // only its own row, leaving 1.
  const Case cases[] = {{"both committed", true, true, 2},
                        {"outer rolled back", true, false, 0},
                        {"inner rolled back", false, true, 1}};
  for (const Case& k : cases) {
    ASSERT_TRUE(d.db->execute("DELETE FROM mls_kv"));
    auto storage = d.storage();
    ASSERT_TRUE(storage.begin_unit());
    ASSERT_TRUE(storage.put("Tree", key, bytes_of("outer")));
    ASSERT_TRUE(storage.begin_unit());
    ASSERT_TRUE(storage.put("GroupContext", key, bytes_of("inner")));
    if (k.commit_inner) { ASSERT_TRUE(storage.commit_unit()) << k.name; }
    else storage.rollback_unit();
    // This ends the outermost unit, and only now is it settled whether the inner unit's committed
    // row lands.
    if (k.commit_outer) { ASSERT_TRUE(storage.commit_unit()) << k.name; }
    else storage.rollback_unit();
    EXPECT_EQ(d.rows().size(), k.rows_after) << k.name;
    // Whatever the outcome, the transaction must be over once the outermost unit has ended.
    EXPECT_NE(sqlite3_get_autocommit(d.db->raw()), 0) << k.name;
  }
  // A unit the provider still holds when it goes is rolled back, not committed.
  {
    // The block ends this storage object while its unit is still open, which triggers the rollback
    // checked after it.
    auto storage = d.storage();
    ASSERT_TRUE(d.db->execute("DELETE FROM mls_kv"));
    ASSERT_TRUE(storage.begin_unit());
    ASSERT_TRUE(storage.put("Tree", key, bytes_of("abandoned")));
  }
  EXPECT_TRUE(d.rows().empty());
  auto storage = d.storage();
  // With no unit open, commit_unit() reports a failure instead of quietly succeeding.
  EXPECT_FALSE(storage.commit_unit());
}

TEST_F(MlsKvStorageTest, KeyPairsAndPreSharedKeysReadBackAfterReopening) {
  Device& d = device("records");
  {
    auto storage = d.storage();
    ASSERT_TRUE(grovekit::write_signature_key_pair(storage, d.signer));
    // No operation writes "Psk" rows; one written in the stored form must still be found.
    const std::string psk_key = R"({"psk":{"External":{"psk_id":{"vec":[7,8]}}},"psk_nonce":{"vec":[9]}})";
    ASSERT_TRUE(storage.put("Psk", bytes_of(psk_key), bytes_of(R"({"secret":{"value":{"vec":[1,2,3,255]}}})")));
  }
  // The block above has already ended its storage object, so none is left over the connection that
  // is closed here.
  d.close();
  d.open();
  auto storage = d.storage();

  auto pair = grovekit::read_signature_key_pair(storage, d.signer.public_key(), d.signer.signature_scheme());
  ASSERT_TRUE(pair) << pair.error().text();
  ASSERT_TRUE(*pair);
  EXPECT_EQ((*pair)->public_key(), d.signer.public_key());
  EXPECT_EQ(bytes_of((*pair)->stored_text()), bytes_of(d.signer.stored_text()));
  // The scheme is part of the lookup: the same public key under another scheme finds nothing, and
  // that is an empty result, not an error.
  auto other_scheme = grovekit::read_signature_key_pair(storage, d.signer.public_key(), grovekit::SignatureScheme::ED25519);
  ASSERT_TRUE(other_scheme);
  EXPECT_FALSE(*other_scheme);

  // The id has to be turned into exactly the key text written above, with psk_id [7,8] and nonce
  // [9]. What comes back is the bare secret, without the JSON around it.
  auto psk = storage.read_psk(grovekit::PreSharedKeyId::external(Bytes{7, 8}, Bytes{9}));
  ASSERT_TRUE(psk) << psk.error().message;
  ASSERT_TRUE(*psk);
  EXPECT_EQ(bytes_of(**psk), (Bytes{1, 2, 3, 255}));
  // The nonce counts as well: the same psk_id with nonce 10 instead of 9 is a different key.
  auto other_nonce = storage.read_psk(grovekit::PreSharedKeyId::external(Bytes{7, 8}, Bytes{10}));
  ASSERT_TRUE(other_nonce);
  EXPECT_FALSE(*other_nonce);

  // A mangled row is an error, not an absent key.
  const std::string broken_key = R"({"psk":{"External":{"psk_id":{"vec":[6]}}},"psk_nonce":{"vec":[]}})";
  // Here "secret" is a plain list where the readable row above has an object with "value" and
  // "vec", so the row is found but cannot be decoded.
  ASSERT_TRUE(storage.put("Psk", bytes_of(broken_key), bytes_of(R"({"secret":[1,2]})")));
  EXPECT_FALSE(storage.read_psk(grovekit::PreSharedKeyId::external(Bytes{6}, Bytes{})));
}

TEST_F(MlsKvStorageTest, TheDevicesSigningKeysAreTheOnesTheLibraryFinds) {
  Device& d = device("device-keys");
  core::SignerCache cache;
  for (auto scheme : {grovekit::SignatureScheme::MLDSA44, grovekit::SignatureScheme::ED25519}) {
    // No signing key has been written to this database before: device() keeps its generated pair
    // in memory only. The pair found through the library's read below is therefore the one stored
    // by this call.
    auto made = core::load_device_signer(*d.db, cache, "u1", "d1", scheme);
    ASSERT_TRUE(made) << made.error().display();
    auto storage = d.storage();
    auto found = grovekit::read_signature_key_pair(storage, made->public_key(), scheme);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    // Compares the full stored text, so a row with the right public key but other contents would
    // not pass.
    EXPECT_EQ(bytes_of((*found)->stored_text()), bytes_of(made->stored_text()));

    // And a pair the library stored is the one the device signer loads back.
    auto library_pair = grovekit::generate_signature_key_pair(scheme);
    ASSERT_TRUE(library_pair);
    ASSERT_TRUE(grovekit::write_signature_key_pair(storage, *library_pair));
    // The opposite direction, read from the database without the signer cache, so the pair must
    // come from the row the library wrote.
    auto read = core::read_signature_key_pair(*d.db, library_pair->public_key(), scheme);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_TRUE(*read);
    EXPECT_EQ(bytes_of((*read)->stored_text()), bytes_of(library_pair->stored_text()));
  }
}

}  // namespace
}  // namespace venlox::engine::mls
