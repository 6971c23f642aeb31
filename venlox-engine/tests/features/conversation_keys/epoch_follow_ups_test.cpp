// The key upkeep the session's features run after an epoch change: a cached key is re-wrapped only when its wrap position
// is behind the group and behind the KEK's position (generation first); a re-wrap and a
// rotation the service did not take leave their markers where they were, a rotation it took
// moves the wrap and clears the owed mark; a re-wrap it took moves the wrap, one it refused
// takes the ring it holds; with no cache rows nothing happens; and the rebuild marker keeps
// its first value.
#include "../../support/file_keystate_record.hpp"
#include "../../support/joined_group_fixture.hpp"
#include "venlox/engine/file_keys/file_key_cache_rows.hpp"
#include "venlox/engine/conversation_keys/key_state.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/pinned_messages/pin_key.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/conversation_keys/key_cache_rows.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kConversation;
using file_keys::FileKeyCacheRow;
using conversation_keys::load_cached_pin_key;
using file_keys::mark_file_key_rotation_owed;
using file_keys::maybe_rewrap_file_keys;
using file_keys::read_file_key_cache;
using conversation_keys::rewrap_due;
using file_keys::write_file_key_cache;

// What the session's features are told after this device's own commit moved the group.
GroupChange own_commit_advanced() {
  return GroupChange{.kind = GroupChangeKind::epoch_advanced, .conversation_id = kConversation,
                     .author = EpochAuthor::own_commit};
}

TEST(RewrapDue, OnlyAWrapBehindTheHeadAndTheKekIsDue) {
  struct Case {
    std::string name;
    std::optional<core::GroupPosition> head;
    core::GroupPosition wrapped;
    std::optional<core::GroupPosition> kek_at;
    bool derives;
    bool due;
  };
  const Case cases[] = {
      {"one epoch behind", core::GroupPosition{0, 6}, {0, 5}, core::GroupPosition{0, 6}, true, true},
      {"at the head", core::GroupPosition{0, 6}, {0, 6}, core::GroupPosition{0, 6}, false, false},
      {"a later generation orders first", core::GroupPosition{0, 9}, {1, 0}, core::GroupPosition{0, 9}, false, false},
      {"a new generation is ahead", core::GroupPosition{1, 0}, {0, 9}, core::GroupPosition{1, 0}, true, true},
      {"no readable group", std::nullopt, {0, 0}, core::GroupPosition{0, 1}, false, false},
      {"no KEK", core::GroupPosition{0, 6}, {0, 5}, std::nullopt, true, false},
      {"the KEK is not ahead of the wrap", core::GroupPosition{0, 6}, {0, 5}, core::GroupPosition{0, 5}, true, false},
  };
  for (const auto& c : cases) {
    bool derived = false;
    auto due = rewrap_due(c.head, c.wrapped, [&]() -> std::optional<KekCandidate> {
      derived = true;
      if (!c.kek_at) return std::nullopt;
      return KekCandidate{crypto::SecretBytes(32), *c.kek_at};
    });
    EXPECT_EQ(derived, c.derives) << c.name;
    EXPECT_EQ(due.has_value(), c.due) << c.name;
    if (due) { EXPECT_EQ(due->position, *c.kek_at) << c.name; }
  }
}

class EpochFollowUps : public testing::JoinedGroupTest {
 protected:
  // Stores a keystate in the testbed's world as the other member's device would have written it.
  void store_keystate(const crypto::Bytes& ring, crypto::ByteView kek, core::GroupPosition at) {
    testbed::DsFileKeystate keystate = testing::member_file_keystate(kConversation, ring, kek, at);
    on_world([&](testbed::DsWorld& world) { world.file_keystates[kConversation] = keystate; });
  }
  std::optional<testbed::DsFileKeystate> stored() {
    std::optional<testbed::DsFileKeystate> out;
    on_world([&](testbed::DsWorld& world) {
      if (auto found = world.file_keystates.find(kConversation); found != world.file_keystates.end()) out = found->second;
    });
    return out;
  }
  std::optional<FileKeyCacheRow> file_row() {
    auto row = read_file_key_cache(db(), kConversation);
    EXPECT_TRUE(row) << row.error().display();
    return row ? std::move(*row) : std::nullopt;
  }
};

TEST_F(EpochFollowUps, WithoutCacheRowsNothingIsPostedOrLogged) {
  const auto before = log_text().size();
  run(announce_group_change(handle(), own_commit_advanced()));
  EXPECT_EQ(log_text().size(), before) << log_text().substr(before);
}

TEST_F(EpochFollowUps, AnOwedRotationAndARewrapTheServiceRefusesLeaveTheirMarkers) {
  // One key added at (0, 0); the group stands at epoch 1.
  const crypto::Bytes ring(48, 0);
  ASSERT_TRUE(write_file_key_cache(db(), kConversation, ring, core::GroupPosition{0, 0}));
  ASSERT_TRUE(mark_file_key_rotation_owed(db(), kConversation, core::GroupPosition{0, 1}));
  run(announce_group_change(handle(), own_commit_advanced()));
  // The service holds no keystate: neither write is taken and nothing can be fetched.
  EXPECT_EQ(bodies_sent_to("/v1/file-keys/keystate").size(), 2u);
  auto row = file_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->wrapped, (core::GroupPosition{0, 0})) << "the marker waits for an accepted wrap";
  EXPECT_EQ(row->rotation_owed, (core::GroupPosition{0, 1})) << "the owed rotation stays owed";
  EXPECT_TRUE(row->keyring == crypto::SecretBytes(ring));
  EXPECT_EQ(log_text().find("[file-keys]"), std::string::npos) << log_text();
}

TEST_F(EpochFollowUps, AnOwedRotationTheServiceTakesMovesTheWrapAndClearsTheMark) {
  const crypto::Bytes ring(48, 0);
  ASSERT_TRUE(write_file_key_cache(db(), kConversation, ring, core::GroupPosition{0, 0}));
  ASSERT_TRUE(mark_file_key_rotation_owed(db(), kConversation, core::GroupPosition{0, 1}));
  on_world([](testbed::DsWorld& world) {
    world.file_keystates[kConversation] = testbed::DsFileKeystate{
        .conversation_id = kConversation,
        .keystate = {.wrapped_keyring = "AAAA", .nonce = "AAAA", .key_version = 1, .generation = 0, .epoch = 0},
        .device_id = testing::kMlsDevice,
        .actor_id = testing::kMlsUser};
  });
  run(announce_group_change(handle(), own_commit_advanced()));
  auto row = file_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->keyring.size(), 96u);
  EXPECT_EQ(row->wrapped, (core::GroupPosition{0, 1}));
  EXPECT_FALSE(row->rotation_owed);
  // Wrapped at the head already: no re-wrap follows the rotation.
  EXPECT_EQ(bodies_sent_to("/v1/file-keys/keystate").size(), 1u);
}

TEST_F(EpochFollowUps, ARewrapTheServiceTakesMovesTheWrapToTheKeksPosition) {
  auto kek = derive_file_kek(db(), kConversation);
  ASSERT_TRUE(kek);
  ASSERT_EQ(kek->position, (core::GroupPosition{0, 1}));
  const crypto::Bytes ring(48, 5);
  ASSERT_TRUE(write_file_key_cache(db(), kConversation, ring, core::GroupPosition{0, 0}));
  store_keystate(ring, crypto::Bytes(32, 0x42), core::GroupPosition{0, 0});
  run(maybe_rewrap_file_keys(handle(), kConversation));
  auto row = file_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->wrapped, kek->position);
  EXPECT_TRUE(row->keyring == crypto::SecretBytes(ring));
  auto keystate = stored();
  ASSERT_TRUE(keystate);
  EXPECT_EQ(keystate->keystate.key_version, 1);
  EXPECT_EQ(keystate->keystate.epoch, 1) << "the service holds the new wrap";
  EXPECT_EQ(log_text().find("[file-keys]"), std::string::npos) << log_text();
}

TEST_F(EpochFollowUps, ARewrapTheServiceRefusesTakesTheLongerRingItHolds) {
  auto kek = derive_file_kek(db(), kConversation);
  ASSERT_TRUE(kek);
  // Another device rotated at the head: the service's ring has a key this device lacks.
  crypto::Bytes ring(48, 5);
  ASSERT_TRUE(write_file_key_cache(db(), kConversation, ring, core::GroupPosition{0, 0}));
  crypto::Bytes longer = ring;
  longer.insert(longer.end(), 48, 6);
  store_keystate(longer, kek->kek.view(), kek->position);
  run(maybe_rewrap_file_keys(handle(), kConversation));
  EXPECT_EQ(bodies_sent_to("/v1/file-keys/keystate").size(), 1u) << "one refused re-wrap, no second write";
  auto row = file_row();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->keyring == crypto::SecretBytes(longer));
  EXPECT_EQ(row->wrapped, kek->position) << "the wrap mark is the service's";
  EXPECT_EQ(stored()->keystate.key_version, 2);
  EXPECT_EQ(log_text().find("[file-keys]"), std::string::npos) << log_text();
}

TEST_F(EpochFollowUps, ARingAlreadyWrappedAtTheHeadIsLeftAlone) {
  ASSERT_TRUE(write_file_key_cache(db(), kConversation, crypto::Bytes(48, 1), core::GroupPosition{0, 1}));
  const auto before = log_text().size();
  run(maybe_rewrap_file_keys(handle(), kConversation));
  EXPECT_EQ(log_text().size(), before) << log_text().substr(before);
}

TEST_F(EpochFollowUps, TheFileCacheNeverTakesAShorterRingAndThePinMarkerMoves) {
  ASSERT_TRUE(write_file_key_cache(db(), kConversation, crypto::Bytes(96, 1), core::GroupPosition{0, 1}));
  ASSERT_TRUE(write_file_key_cache(db(), kConversation, crypto::Bytes(48, 2), core::GroupPosition{0, 2}));
  auto row = file_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->keyring.size(), 96u);
  EXPECT_EQ(row->wrapped, (core::GroupPosition{0, 1}));

  ASSERT_TRUE(db().execute("INSERT INTO pin_key_cache (conversation_id, kpin) VALUES (?1, ?2)",
                           {std::string_view(kConversation), core::db::Blob{crypto::Bytes(32, 3)}}));
  ASSERT_TRUE(pinned_messages::pin_key_kind().write_cache(db(), kConversation, crypto::Bytes(32, 3),
                                                          core::GroupPosition{0, 6}));
  auto pin = load_cached_pin_key(db(), kConversation);
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ((*pin)->wrapped, (core::GroupPosition{0, 6}));
  EXPECT_EQ((*pin)->kpin.size(), 32u);
}

TEST_F(EpochFollowUps, ARebuildMarkerRecordedTwiceKeepsTheFirstValue) {
  record_rebuild_pending(db(), kConversation, 2, 7);
  record_rebuild_pending(db(), kConversation, 2, 9);
  const std::string id = mls_group_id(kConversation, 2);
  auto stmt = db().prepare("SELECT value FROM mls_kv WHERE scope = ?1 AND key = ?2",
                           {kRebuildPendingMarker, core::db::Blob{crypto::as_bytes(id)}});
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->bytes(0).value(), (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(take_rebuild_pending(db(), kConversation, 2));
}

}  // namespace
}  // namespace venlox::engine::mls
