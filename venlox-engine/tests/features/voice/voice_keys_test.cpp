// Voice-frame keys: the key of an epoch is the group's RFC 9420 exporter secret under
// "venlox/voice/v1" with the epoch as 8 big-endian bytes, the same on both members; it sits
// in ring slot epoch mod 16; a retired slot is scrubbed only while no newer key took it.
#include "../../support/joined_group_fixture.hpp"
#include "venlox/engine/mls/voice_keys.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kConversation;

class VoiceKeys : public testing::JoinedGroupTest {};

TEST_F(VoiceKeys, BothMembersDeriveTheExporterSecretOfTheCurrentEpoch) {
  auto ours = derive_voice_key(db(), kConversation, 0);
  ASSERT_TRUE(ours) << ours.error().display();
  EXPECT_EQ(ours->epoch, 1u);
  EXPECT_EQ(ours->slot, 1u);
  ASSERT_EQ(ours->key.size(), 32u);

  const std::uint8_t epoch_one[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  auto direct = grovekit::export_secret(*member_group_, "venlox/voice/v1", epoch_one, 32);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(ours->key == *direct) << "the member's exporter gives the same bytes";
  auto other_context = grovekit::export_secret(*member_group_, "venlox/voice/v1", {}, 32);
  EXPECT_FALSE(ours->key == *other_context) << "the epoch is part of the context";

  auto locked = run(derive_voice_key_locked(handle(), kConversation));
  ASSERT_TRUE(locked) << locked.error().display();
  EXPECT_TRUE(locked->key == ours->key);
}

TEST_F(VoiceKeys, AMissingGroupOrDatabaseIsAnError) {
  auto missing = derive_voice_key(db(), "voice-9", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "MLS group not found for voice channel voice-9");

  auto connection = std::move(state().db()->connection);
  state().db()->connection.reset();
  auto closed = run(derive_voice_key_locked(handle(), kConversation));
  state().db()->connection = std::move(connection);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), core::CoreError::user(core::CoreErrorCode::NotSignedIn).display());
}

TEST(VoiceKeyRing, SlotsAndContextFollowTheEpoch) {
  EXPECT_EQ(voice_ring_slot(17), 1u);
  EXPECT_EQ(voice_ring_slot(16), 0u);
  EXPECT_EQ(voice_ring_slot(5), voice_ring_slot(21));
  EXPECT_EQ(voice_key_context(1), (std::array<std::uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(voice_key_context(0x0102030405060708), (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(VoiceKeyRing, ARetiredSlotIsScrubbedOnlyWhileNoNewerKeyTookIt) {
  struct Case {
    std::uint32_t previous_slot;
    std::uint64_t replacing;
    std::uint64_t session;
    bool retirable;
  };
  const Case cases[] = {
      {4, 5, 5, true},     // the rotation's own epoch still in use
      {4, 5, 10, true},    // later epochs, none in slot 4
      {4, 5, 20, false},   // epoch 20 put its key into slot 4
      {4, 5, 21, false},   // more than 15 epochs later
      {4, 5, 4, false},    // the session went back before the rotation
      {15, 16, 30, true},  // wraps past slot 0 without reaching 15
      {15, 16, 31, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(voice_slot_retirable(c.previous_slot, c.replacing, c.session), c.retirable)
        << c.previous_slot << " " << c.replacing << " " << c.session;
  }
}

}  // namespace
}  // namespace venlox::engine::mls
