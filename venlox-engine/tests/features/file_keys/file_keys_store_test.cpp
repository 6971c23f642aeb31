// The file key ring of one conversation (c1) between this device (u1/d1) and a member of
// another account (u2/e1), both at epoch 1, against the testbed's keystate: the cache never
// shortens a ring and reports a damaged one, an owed rotation is cleared, posted or kept by
// the marks, refused writes are followed by reads, a device that loses the mint race adopts
// the winner's ring, a keystate sealed at a left epoch opens with the kept KEK until 64 later
// epochs are kept, a removal's mark recorded while a rotation is posted survives it, the ring
// outlives a rebuild of the group, and the upload key's group-id cache and its one refresh.
#include "../../support/file_keystate_record.hpp"
#include "../../support/joined_group_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/engine/file_keys/file_key_ring.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/file_keys/upload_key.hpp"
#include "venlox/engine/mls/commit_replay.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/file_keys/file_key_cache_rows.hpp"
#include "venlox/engine/mls/conversation_keks.hpp"
#include "venlox/testbed/mls_world.hpp"

namespace venlox::engine::file_keys {
namespace {

using testing::kConversation;
using testing::kMemberUser;
using testing::kMlsDevice;
using testing::kMlsUser;

// Copies a secret into plain bytes for comparison with an expected ring or key.
crypto::Bytes plain(const crypto::SecretBytes& s) { return crypto::Bytes(s.view().begin(), s.view().end()); }

// One ring entry with a given key byte and mark.
crypto::Bytes ring_entry(std::uint8_t key_byte, std::int64_t generation, std::int64_t epoch) {
  // The whole entry is filled with the key byte first; the loop then overwrites bytes 32 to 47
  // with the mark.
  crypto::Bytes entry(48, key_byte);
  for (int i = 0; i < 8; ++i) {
    // The most significant byte goes first: i = 0 shifts by 56 and i = 7 by 0, so generation 5
    // ends up in byte 39 and epoch 12 in byte 47.
    entry[32 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(generation) >> (8 * (7 - i)));
    entry[40 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(epoch) >> (8 * (7 - i)));
  }
  return entry;
}

// Both sides of the ring can be set up and read here: the device's cache row through its database,
// and the service's keystate through the testbed's world. A test can so put the two at odds and
// watch which one the engine follows.
class file_keys_store : public testing::JoinedGroupTest {
 protected:
  // Runs `fn` on this device's connection under the database lock and hands back its result.
  template <class Fn>
  auto locked(Fn fn) {
    return under_db_lock(state(), std::move(fn));
  }
  // A failed read fails the test, while a missing row is an ordinary nullopt that callers can
  // check for.
  std::optional<file_keys::FileKeyCacheRow> cached_row() {
    auto row = run(read_file_key_cache(handle(), kConversation));
    EXPECT_TRUE(row) << row.error().display();
    return row ? std::move(*row) : std::nullopt;
  }
  // Goes through the engine's own write, so its rule against losing keys applies: the call can
  // succeed and still leave the earlier ring in place.
  void cache(const crypto::Bytes& ring, core::GroupPosition wrapped) {
    auto written = locked([&](core::db::Connection& db) { return file_keys::write_file_key_cache(db, kConversation, ring, wrapped); });
    ASSERT_TRUE(written) << written.error().display();
  }
  void owe(std::optional<core::GroupPosition> owed) {
    auto marked = locked([&](core::db::Connection& db) { return file_keys::mark_file_key_rotation_owed(db, kConversation, owed); });
    ASSERT_TRUE(marked) << marked.error().display();
  }
  // Returns a copy made inside on_world, so a test can compare it later while the world moves on.
  std::optional<testbed::DsFileKeystate> stored() {
    std::optional<testbed::DsFileKeystate> out;
    on_world([&](testbed::DsWorld& world) {
      if (auto found = world.file_keystates.find(kConversation); found != world.file_keystates.end()) out = found->second;
    });
    return out;
  }
  std::vector<nlohmann::ordered_json> writes() {
    std::vector<nlohmann::ordered_json> out;
    on_world([&](testbed::DsWorld& world) { out = world.file_keystate_writes; });
    return out;
  }
  // Counts refused writes along with the taken ones; the `updated` field of a record tells them
  // apart.
  std::size_t writes_of(std::string_view op) {
    std::size_t n = 0;
    for (const auto& w : writes()) n += w["op"] == op ? 1 : 0;
    return n;
  }
  // Stores a keystate in the testbed's world as a device would have written it.
  void store_keystate(const crypto::Bytes& ring, crypto::ByteView kek, core::GroupPosition at) {
    // The keystate is put straight into the world, so it adds no entry to the write log that
    // writes() returns.
    testbed::DsFileKeystate keystate = testing::member_file_keystate(kConversation, ring, kek, at);
    on_world([&](testbed::DsWorld& world) { world.file_keystates[kConversation] = keystate; });
  }
  void answer_n(std::string_view path, unsigned times, std::string body) {
    // The next `times` requests to `path` get this body with status 200 in place of the service's
    // own answer.
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = std::string(path),
                                              .uses_left = times,
                                              .status = 200,
                                              .body = std::move(body)});
    });
  }
  std::size_t catch_ups() { return bodies_sent_to("/v1/conversations/catch-up").size(); }
  // `create` says whether a ring may be minted when the service holds none. The result has two
  // layers: an error is a failure, and a success without a value means that no ring could be had.
  core::CoreResult<std::optional<crypto::SecretBytes>> adopt(bool create) {
    return run(adopt_file_keys(handle(), kConversation, kMlsUser, create));
  }
};

crypto::Bytes joined(std::initializer_list<crypto::Bytes> entries) {
  crypto::Bytes out;
  for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

TEST_F(file_keys_store, TheCacheTakesOnlyARingThatKeepsEveryKeyAndReportsADamagedOne) {
  const crypto::Bytes a = ring_entry(1, 0, 1);
  const crypto::Bytes b = ring_entry(2, 0, 2);
  const crypto::Bytes c = ring_entry(3, 0, 3);
  // The cases below run in order on one row, each starting from what the one before it left.
  cache(joined({a, b}), {0, 2});
  struct Case {
    std::string name;
    crypto::Bytes written;
    core::GroupPosition at;
    crypto::Bytes held;  // the ring cached afterwards
    core::GroupPosition wrapped;
  };
  // A write is taken only if the new ring begins with every key already held. {a, c} is as long as
  // {a, b} but lost b, so ring and wrapped position both stay. {a, c, d} is refused in the same
  // way once {a, b, c} is held: length alone does not win.
  const Case cases[] = {
      {"a shorter ring", a, {0, 4}, joined({a, b}), {0, 2}},
      {"a ring as long that lost a key", joined({a, c}), {0, 4}, joined({a, b}), {0, 2}},
      {"the same ring wrapped later", joined({a, b}), {0, 3}, joined({a, b}), {0, 3}},
      {"a ring one key longer", joined({a, b, c}), {0, 4}, joined({a, b, c}), {0, 4}},
      {"a longer ring that lost a key", joined({a, c, ring_entry(4, 0, 5)}), {0, 5}, joined({a, b, c}), {0, 4}},
  };
  for (const auto& k : cases) {
    // cache() also asserts success for the refused rings: dropping a ring that lost a key is not
    // an error to the caller.
    cache(k.written, k.at);
    auto row = cached_row();
    ASSERT_TRUE(row) << k.name;
    EXPECT_EQ(plain(row->keyring), k.held) << k.name;
    EXPECT_EQ(row->wrapped, k.wrapped) << k.name;
  }

  // A damaged ring fails every read and stays as it is.
  ASSERT_TRUE(locked([](core::db::Connection& db) {
    // Written with plain SQL to get around the engine's write. 95 bytes are one short of two
    // entries.
    return db.execute("UPDATE file_key_cache SET keyring = ?2 WHERE conversation_id = ?1",
                      {std::string_view(kConversation), core::db::Blob{crypto::Bytes(95, 4)}});
  }));
  auto adopted = adopt(false);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().display(), "Crypto error: file key ring has invalid length 95");
  // The rotation must stop at the damaged ring as well, rather than append to it or replace it.
  auto rotated = run(rotate_owed_file_key(handle(), kConversation, kMlsUser));
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().display(), "Crypto error: file key ring has invalid length 95");
  // The length is read by SQL because the engine's reads refuse this row; -1 stands for a failed
  // query or a missing row. Still 95 means that neither call repaired or deleted the ring.
  EXPECT_EQ(locked([](core::db::Connection& db) {
              auto stmt = db.prepare("SELECT length(keyring) FROM file_key_cache WHERE conversation_id = ?1",
                                     {std::string_view(kConversation)});
              return stmt && stmt->step().value_or(false) ? stmt->integer(0).value_or(-1) : -1;
            }),
            95);
}

TEST_F(file_keys_store, AnOwedMarkWithoutACachedRingChangesNothing) {
  // Marking succeeds but creates no row, so the rotation that follows has nothing to do and posts
  // nothing.
  owe(core::GroupPosition{0, 1});
  EXPECT_FALSE(cached_row());
  ASSERT_TRUE(run(rotate_owed_file_key(handle(), kConversation, kMlsUser)));
  EXPECT_TRUE(writes().empty());
}

TEST_F(file_keys_store, AnOwedMarkIsClearedOnceTheNewestKeyReachesItAndPostedBefore) {
  struct Case {
    std::string name;
    core::GroupPosition newest;
    bool posts;
  };
  // Marks compare by generation first and then by epoch. Against an owed {5, 12}, a newest key at
  // {6, 0} is later despite its smaller epoch, while {5, 11} falls short and needs a new key.
  const Case cases[] = {{"at the mark", {5, 12}, false}, {"a later generation", {6, 0}, false},
                        {"one epoch short", {5, 11}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the ring of the previous case would stay, since the cache refuses one that lost
    // a key. The write log is emptied too, so the counts below belong to one case.
    ASSERT_TRUE(locked([](core::db::Connection& db) { return db.execute("DELETE FROM file_key_cache", {}); }));
    on_world([](testbed::DsWorld& world) { world.file_keystate_writes.clear(); });
    // The first key's mark {0, 0} is the same in each case; only the newest entry decides.
    crypto::Bytes ring = ring_entry(1, 0, 0);
    const crypto::Bytes newest = ring_entry(2, c.newest.generation, static_cast<std::int64_t>(c.newest.epoch));
    ring.insert(ring.end(), newest.begin(), newest.end());
    cache(ring, {0, 1});
    owe(core::GroupPosition{5, 12});
    ASSERT_TRUE(run(rotate_owed_file_key(handle(), kConversation, kMlsUser)));
    auto row = cached_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(writes_of("rotate"), c.posts ? 1u : 0u);
    if (c.posts) {
      // The service holds no ring to rotate: refused, nothing to fetch, the mark stays.
      EXPECT_EQ(row->rotation_owed, (core::GroupPosition{5, 12}));
      // The ring holds two keys, so the rotation offers the third version.
      EXPECT_EQ(writes().at(0)["key_version"], 3);
      EXPECT_EQ(writes().at(0)["updated"], false);
    } else {
      EXPECT_FALSE(row->rotation_owed);
    }
    // Whether the mark was cleared or the post refused, the keys themselves stay as they were.
    EXPECT_EQ(plain(row->keyring), ring);
  }
}

TEST_F(file_keys_store, AnOwedMarkIsClearedOnlyWhenTheRingsNewestKeyReachesIt) {
  struct Case {
    std::string name;
    std::optional<core::GroupPosition> owed;
    bool kept;
  };
  // The newest key stays at {5, 12} and the owed mark moves around it. Equal counts as met; {4,
  // 99} is met because its generation is earlier, and {6, 0} is not, although its epoch is
  // smaller.
  const Case cases[] = {{"an earlier epoch", core::GroupPosition{5, 11}, false},
                        {"the newest key's own mark", core::GroupPosition{5, 12}, false},
                        {"an earlier generation", core::GroupPosition{4, 99}, false},
                        {"a later epoch", core::GroupPosition{5, 13}, true},
                        {"a later generation", core::GroupPosition{6, 0}, true},
                        {"no mark", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh row for each case, so that no mark is carried over from the one before.
    ASSERT_TRUE(locked([](core::db::Connection& db) { return db.execute("DELETE FROM file_key_cache", {}); }));
    crypto::Bytes ring = ring_entry(1, 0, 0);
    const crypto::Bytes newest = ring_entry(2, 5, 12);
    ring.insert(ring.end(), newest.begin(), newest.end());
    cache(ring, {5, 12});
    owe(c.owed);
    // The clearing step is called by itself here, without a rotation, so nothing but the two marks
    // can decide the outcome.
    auto cleared = locked([](core::db::Connection& db) { return file_keys::clear_met_file_key_rotation_owed(db, kConversation); });
    ASSERT_TRUE(cleared) << cleared.error().display();
    auto row = cached_row();
    ASSERT_TRUE(row);
    // A kept mark must come back unchanged, not merely be present.
    EXPECT_EQ(row->rotation_owed, c.kept ? c.owed : std::nullopt);
    EXPECT_EQ(plain(row->keyring), ring);
  }
}

TEST_F(file_keys_store, ARemovalRecordedWhileARotationIsPostedStaysOwed) {
  // The device's own KEK seals the stored ring, so the rotation works from a keystate this device
  // can open. The position {0, 1} is asserted because the marks below are chosen around it.
  auto kek = locked([](core::db::Connection& db) { return mls::derive_file_kek(db, kConversation); });
  ASSERT_TRUE(kek);
  ASSERT_EQ(kek->position, (core::GroupPosition{0, 1}));
  // One key from epoch 0, stored on the service at the head; a rotation is owed from epoch 1.
  const crypto::Bytes ring = ring_entry(1, 0, 0);
  cache(ring, kek->position);
  store_keystate(ring, kek->kek.view(), kek->position);
  // The only key carries {0, 0}, which is before {0, 1}, so the rotation has to post.
  owe(core::GroupPosition{0, 1});
  // The service holds the rotation's write a while, so a later removal's mark can land while
  // the rotation is on its way; the wait is only a window, the checks below say if it was met.
  testbed_.on_server_thread([](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::delay,
                                            .path = std::string(core::kFileKeystateWritePath),
                                            .uses_left = 1,
                                            .delay = std::chrono::milliseconds(1500)});
  });
  // The rotation runs on the engine's executor while this thread plays the removal; the future
  // collects its result later.
  auto rotating = boost::asio::co_spawn(state().executor(), rotate_owed_file_key(handle(), kConversation, kMlsUser),
                                        boost::asio::use_future);
  // The delay has a single use, so once it is no longer pending the rotation's write has reached
  // the service.
  auto held = [&] {
    bool pending = true;
    testbed_.on_server_thread([&](testbed::Server& s) { pending = s.state().controls.pending(testbed::ControlKind::delay); });
    return !pending;
  };
  // Polls about once a millisecond for up to 30000 rounds, so a rotation that does not post fails
  // the test instead of hanging it.
  for (int i = 0; i < 30000 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(held()) << "the rotation never posted";
  {
    // Holding the database turn keeps the rotation from writing its answer to the cache. The
    // 48-byte check confirms that this had not already happened; otherwise the order under test
    // was not met.
    auto turn = run(state().db()->mutex.lock());
    core::db::Connection& db = state().db()->connection.value();
    auto before = file_keys::read_file_key_cache(db, kConversation);
    ASSERT_TRUE(before && *before);
    ASSERT_EQ((*before)->keyring.size(), 48u) << "the rotation's answer came before the removal was recorded";
    // This mark is later than {0, 1}, the one the rotation on its way set out to meet.
    ASSERT_TRUE(file_keys::mark_file_key_rotation_owed(db, kConversation, core::GroupPosition{0, 2}));
    // The turn is kept until the service has taken the rotation, so the cache write follows
    // the removal's mark.
    for (int i = 0; i < 30000 && stored()->keystate.key_version != 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // If the loop ran out of rounds, this fails here with the turn still held.
    ASSERT_EQ(stored()->keystate.key_version, 2);
  }
  // The wait comes after the scope that holds the turn. The rotation still needs the database to
  // store its ring, so waiting inside would block both.
  auto rotated = rotating.get();
  ASSERT_TRUE(rotated) << rotated.error().display();
  auto row = cached_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->keyring.size(), 96u);
  // The posted key answers the mark {0, 1} and not {0, 2}. Clearing whatever mark is in the row,
  // instead of comparing it with the new key, would lose the removal.
  EXPECT_EQ(row->rotation_owed, (core::GroupPosition{0, 2})) << "the removal's mark was erased";

  // The next upkeep rotates again for it.
  ASSERT_TRUE(run(rotate_owed_file_key(handle(), kConversation, kMlsUser)));
  // A third version shows that the surviving mark was acted on, and 144 bytes are its three
  // entries.
  EXPECT_EQ(stored()->keystate.key_version, 3);
  row = cached_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->keyring.size(), 144u);
}

TEST_F(file_keys_store, ThreeRefusedRotationsEndInSuccessWithTheMarkKept) {
  // A real mint comes first, so that cache and service agree on one key before the refusals start.
  auto minted = adopt(true);
  ASSERT_TRUE(minted && *minted) << (minted ? "no ring" : minted.error().display());
  ASSERT_EQ(stored()->keystate.key_version, 1);
  owe(core::GroupPosition{0, 9});
  // Three refusals are lined up for the write path, and the counts below show that the rotation
  // makes exactly three attempts before it gives up for now.
  answer_n(core::kFileKeystateWritePath, 3, R"({"status":"ok","updated":false})");
  // The mint made reads of its own, so the reads of the rotation are counted from here.
  const std::size_t reads_before = bodies_sent_to(core::kFileKeystateReadPath).size();
  ASSERT_TRUE(run(rotate_owed_file_key(handle(), kConversation, kMlsUser)));
  EXPECT_EQ(bodies_sent_to(core::kFileKeystateWritePath).size(), 4u) << "the mint and three rotations";
  EXPECT_EQ(bodies_sent_to(core::kFileKeystateReadPath).size(), reads_before + 3) << "a fresh read after each refusal";
  auto row = cached_row();
  ASSERT_TRUE(row);
  // The call reports success, so the kept mark is what tells a later upkeep that a key is still
  // due. The ring has not grown, because a key the service did not take must not be cached.
  EXPECT_EQ(row->rotation_owed, (core::GroupPosition{0, 9}));
  EXPECT_EQ(row->keyring.size(), 48u);
  EXPECT_EQ(stored()->keystate.key_version, 1);
}

TEST_F(file_keys_store, OfTwoDevicesMintingAtOnceTheLoserAdoptsTheWinnersRing) {
  auto ours = adopt(true);
  ASSERT_TRUE(ours && *ours) << (ours ? "no ring" : ours.error().display());
  // The member read before our mint landed.
  answer_n(core::kFileKeystateReadPath, 1, R"({"keystate":null})");
  // The faked answer makes the member believe there is no keystate, so it tries to mint and is
  // refused. Its next read gets the real keystate, which it can open because both devices stand at
  // epoch 1 and derive the same KEK.
  auto theirs = run(adopt_file_keys(member_handle(), kConversation, kMemberUser, true));
  ASSERT_TRUE(theirs && *theirs) << (theirs ? "no ring" : theirs.error().display());
  EXPECT_EQ(plain(**theirs), plain(**ours));
  const auto all = writes();
  // One taken mint and one refused mint; the loser does not try again once it has the winner's
  // ring.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["updated"], true);
  EXPECT_EQ(all[1]["op"], "mint");
  EXPECT_EQ(all[1]["updated"], false);
  EXPECT_EQ(stored()->actor_id, kMlsUser);
}

TEST_F(file_keys_store, WithAKeystateItCannotOpenADeviceNeitherMintsNorUploads) {
  // The keystate is sealed under a KEK this device does not have and names epoch 50, while the
  // device is at epoch 1.
  store_keystate(crypto::Bytes(48, 9), crypto::Bytes(32, 0x77), {0, 50});
  // Minting is allowed here, yet the answer is a success without a ring: a keystate exists, so a
  // new ring would split the conversation's keys.
  auto adopted = adopt(true);
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(*adopted);
  auto key = run(resolve_upload_key(handle(), UploadKeyScope::conversation(kConversation)));
  ASSERT_FALSE(key);
  // The upload gets an error type of its own, so a caller can tell a key that has not arrived yet
  // from a real failure.
  EXPECT_NE(key.error().downcast<core::FileKeyUnavailable>(), nullptr) << key.error().display();
  EXPECT_EQ(key.error().display(),
            "this conversation's file key has not reached this device yet \u2014 the attachment will send as soon as "
            "it does");
  EXPECT_TRUE(writes().empty()) << "an existing ring is never replaced";
  EXPECT_FALSE(cached_row());
  EXPECT_EQ(stored()->keystate.epoch, 50);
}

TEST_F(file_keys_store, AKeystateSealedAtALeftEpochOpensWithTheKeptKekUntil64LaterAreKept) {
  // The member mints, so this device has neither a cached ring nor a hand in the seal.
  auto theirs = run(adopt_file_keys(member_handle(), kConversation, kMemberUser, true));
  ASSERT_TRUE(theirs && *theirs) << (theirs ? "no ring" : theirs.error().display());
  ASSERT_EQ(stored()->keystate.epoch, 1);
  // Two commits of the member move the group from epoch 1 to 3. This device takes them by replay
  // and keeps the KEK of each epoch it leaves.
  ASSERT_EQ(member_commits(), 200u);
  ASSERT_EQ(member_commits(), 200u);
  ASSERT_TRUE(run(mls::replay::process_pending_commits(
      handle(), mls::ReplayRequest{.conversation_id = kConversation, .user_id = kMlsUser})));
  ASSERT_EQ(epoch(), 3u);

  auto opened = run(fetch_file_keystate_ring(handle(), kConversation, kMlsUser));
  ASSERT_TRUE(opened && *opened) << (opened ? "nothing opened" : opened.error().display());
  EXPECT_EQ(plain(**opened), plain(**theirs));
  auto row = cached_row();
  ASSERT_TRUE(row);
  // The cached position is that of the seal, epoch 1, and not the device's current epoch 3.
  EXPECT_EQ(row->wrapped, (core::GroupPosition{0, 1}));

  // 64 later epochs kept push the KEK of epoch 1 out; the keystate no longer opens here.
  ASSERT_TRUE(locked([](core::db::Connection& db) -> core::CoreResult<void> {
    // Epochs 100 to 163 make 64 rows. They are inserted directly, which prunes nothing yet; the
    // call to keep_epoch_kek below does that.
    for (std::int64_t e = 100; e < 164; ++e) {
      auto kept = db.execute("INSERT INTO file_kek_history (mls_group_id, epoch, kek) VALUES (?1, ?2, ?3)",
                             {std::string_view(kConversation), e, core::db::Blob{crypto::Bytes(32, 5)}});
      if (!kept) return std::unexpected(std::move(kept.error()));
    }
    // The cache is emptied as well, so the ring can come back only by opening the keystate.
    auto cleared = db.execute("DELETE FROM file_key_cache", {});
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    return {};
  }));
  auto group = stored_group(state(), kConversation);
  ASSERT_TRUE(group);
  locked([&](core::db::Connection& db) {
    mls::keep_epoch_kek(db, *group);
    return 0;
  });
  // Asks for generation 0, epoch 1, the position the keystate was sealed at.
  EXPECT_FALSE(locked([](core::db::Connection& db) { return load_epoch_kek(db, kConversation, 0, 1).has_value(); }));
  auto closed = run(fetch_file_keystate_ring(handle(), kConversation, kMlsUser));
  ASSERT_TRUE(closed) << closed.error().display();
  // No KEK for the seal is a success without a ring, not an error, and nothing is cached.
  EXPECT_FALSE(*closed);
  EXPECT_FALSE(cached_row());
}

TEST_F(file_keys_store, AVersionBeyondTheCachedRingIsFetchedAndCached) {
  auto theirs = run(adopt_file_keys(member_handle(), kConversation, kMemberUser, true));
  ASSERT_TRUE(theirs && *theirs);
  // Caches the one-key ring here before the service's ring grows.
  ASSERT_TRUE(adopt(false));
  // The member appends a key; this device still holds the one-key ring.
  auto kek = under_db_lock(member(), [](core::db::Connection& db) { return mls::derive_file_kek(db, kConversation); });
  ASSERT_TRUE(kek);
  // The longer ring starts with the cached key, so the cache will accept it as a successor.
  auto longer = append_ring_key((*theirs)->view(), kek->position);
  ASSERT_TRUE(longer);
  store_keystate(plain(*longer), kek->kek.view(), kek->position);
  auto cached_only = adopt(false);
  ASSERT_TRUE(cached_only && *cached_only);
  EXPECT_EQ((*cached_only)->size(), 48u) << "a cached ring is answered without asking the service";
  // Version 2 is not in the cached 48 bytes, so this lookup goes to the service and stores what it
  // finds.
  auto key = run(file_key_for_version(handle(), kConversation, kMlsUser, 2));
  ASSERT_TRUE(key) << key.error().display();
  // Bytes 48 to 79 are the second entry's key; its mark after them is not part of the answer.
  EXPECT_EQ(plain(*key), crypto::Bytes(longer->view().begin() + 48, longer->view().begin() + 80));
  EXPECT_EQ(cached_row()->keyring.size(), 96u);
  // The service's ring ends at version 2 too, so asking again does not help and the lookup fails
  // with the version in its message.
  auto beyond = run(file_key_for_version(handle(), kConversation, kMlsUser, 3));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(), "file key version 3 is not available on this device yet");
}

TEST_F(file_keys_store, TheRingOutlivesARebuildOfTheGroup) {
  // Nothing is on the service yet, so this first upload key mints the ring at version 1.
  auto before = run(resolve_upload_key(handle(), UploadKeyScope::conversation(kConversation)));
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(before->kv, 1u);
  // The conversation moves to a successor group at generation 1, as a rebuild leaves it.
  ASSERT_TRUE(locked([&](core::db::Connection& db) {
    auto created = mls::create_mls_group(db, state().ds().signers, kConversation, 1, kMlsUser, kMlsDevice);
    // The new generation is recorded only once its group exists.
    if (created) mls::record_mls_generation(db, kConversation, 1);
    return created;
  }));
  // The remembered id still names the old group, so it has to move along with the generation.
  mls::remember_group_id(state(), kConversation, mls::mls_group_id(kConversation, 1));
  // The service has the successor generation open, as a rebuild leaves it there first.
  on_world([](testbed::DsWorld& world) {
    testbed::mls_home(world, kConversation)->generations.push_back(testbed::DsGeneration{.generation = 1});
  });

  // The ring comes from the cache and keeps its version and key. Resolving the upload key also
  // re-wraps the keystate, which the member devices of generation 1 need in order to open it.
  auto after = run(resolve_upload_key(handle(), UploadKeyScope::conversation(kConversation)));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->kv, 1u);
  EXPECT_TRUE(after->key == before->key) << "the same ring, not a second one";
  EXPECT_EQ(writes_of("mint"), 1u);
  EXPECT_EQ(stored()->keystate.generation, 1) << "re-wrapped under the new generation's KEK";
  auto old_file = run(file_key_for_version(handle(), kConversation, kMlsUser, 1));
  ASSERT_TRUE(old_file) << old_file.error().display();
  EXPECT_TRUE(*old_file == before->key) << "a file sealed before the rebuild still opens";

  // A removal after the rebuild rotates the same ring.
  auto kek = locked([](core::db::Connection& db) { return mls::derive_file_kek(db, kConversation); });
  ASSERT_TRUE(kek);
  // A successor group starts again at epoch 0, so its first position is {1, 0}.
  EXPECT_EQ(kek->position, (core::GroupPosition{1, 0}));
  // The minted key's mark is in generation 0, so {1, 0} is later than it even though the epoch
  // went back to 0.
  owe(kek->position);
  ASSERT_TRUE(run(rotate_owed_file_key(handle(), kConversation, kMlsUser)));
  EXPECT_EQ(stored()->keystate.key_version, 2);
  auto rotated = run(resolve_upload_key(handle(), UploadKeyScope::conversation(kConversation)));
  ASSERT_TRUE(rotated) << rotated.error().display();
  EXPECT_EQ(rotated->kv, 2u);
  // The new key is marked {1, 0}, which meets the owed mark and clears it.
  EXPECT_FALSE(cached_row()->rotation_owed);
}

TEST_F(file_keys_store, TheGroupIdCacheEmptiesWhenFullAndStoresNoEmptyId) {
  {
    // Starts from an empty map, since an id left by the set-up would shift the count at which it
    // fills.
    std::lock_guard lock(state().ds().conversation_group_ids_mutex);
    state().ds().conversation_group_ids.clear();
  }
  // Exactly 1024 entries fit: the first and the last are both still there afterwards.
  for (int i = 0; i < 1024; ++i) mls::remember_group_id(state(), "c-" + std::to_string(i), "g-" + std::to_string(i));
  EXPECT_EQ(mls::conversation_group_id(state(), "c-0"), "g-0");
  EXPECT_EQ(mls::conversation_group_id(state(), "c-1023"), "g-1023");
  // The next id finds the map full, so all the earlier ones are dropped and it is stored alone.
  // Even the recent c-1023 is gone, which shows a full clear and not the removal of the oldest.
  mls::remember_group_id(state(), "c-1024", "g-1024");
  EXPECT_EQ(mls::conversation_group_id(state(), "c-1024"), "g-1024");
  EXPECT_FALSE(mls::conversation_group_id(state(), "c-0"));
  EXPECT_FALSE(mls::conversation_group_id(state(), "c-1023"));
  {
    std::lock_guard lock(state().ds().conversation_group_ids_mutex);
    EXPECT_EQ(state().ds().conversation_group_ids.size(), 1u);
  }
  // An empty id is not remembered, so a later lookup finds nothing instead of an id that names no
  // group.
  mls::remember_group_id(state(), "c-empty", "");
  EXPECT_FALSE(mls::conversation_group_id(state(), "c-empty"));
}

TEST_F(file_keys_store, TheGroupIdIsAskedOnceAndAFailureUnderARememberedOneRefreshesIt) {
  // Forgets any id from the set-up, so the first upload key has to ask for it; catch-ups are
  // counted from here.
  mls::forget_group_id(state(), kConversation);
  const std::size_t first = catch_ups();
  ASSERT_TRUE(run(resolve_upload_key(handle(), UploadKeyScope::conversation(kConversation))));
  EXPECT_EQ(catch_ups(), first + 1);
  // At generation 0 the group's id is the conversation's own id.
  EXPECT_EQ(mls::conversation_group_id(state(), kConversation), kConversation);
  ASSERT_TRUE(run(resolve_upload_key(handle(), UploadKeyScope::conversation(kConversation))));
  EXPECT_EQ(catch_ups(), first + 1) << "a remembered id is not asked again";

  // A ring read under the remembered id fails once: the id is refreshed through one
  // catch-up and the second read answers.
  mls::remember_group_id(state(), kConversation, kConversation);
  // With a cached ring the service would not be read at all, and the failure below would not be
  // met.
  ASSERT_TRUE(locked([](core::db::Connection& db) { return db.execute("DELETE FROM file_key_cache", {}); }));
  // One failure only: the second read gets the service's real answer.
  answer_once(core::kFileKeystateReadPath, 500, R"({"error":"internal"})");
  auto key = run(resolve_upload_key(handle(), UploadKeyScope::conversation(kConversation)));
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(key->kv, 1u);
  // Two in total: the first lookup and this single refresh.
  EXPECT_EQ(catch_ups(), first + 2);
  EXPECT_EQ(mls::conversation_group_id(state(), kConversation), kConversation);
}

TEST_F(file_keys_store, TheVaultScopeTakesTheVaultFilesKeyAtVersionZero) {
  auto key = run(resolve_upload_key(handle(), UploadKeyScope::vault()));
  ASSERT_TRUE(key) << key.error().display();
  // Ring versions count from 1, so 0 cannot be mistaken for one.
  EXPECT_EQ(key->kv, 0u);
  // The key comes from the account seed and the user id alone, so no keystate is written for it.
  auto expected = derive_vault_files_key(kMlsUser, testing::kMlsAccountSeed);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(key->key == *expected);
  EXPECT_TRUE(writes().empty());
}

}  // namespace
}  // namespace venlox::engine::file_keys
