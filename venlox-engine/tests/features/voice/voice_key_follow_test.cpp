// How a call's frame keys follow the group across an epoch: the new key is readable at once
// and the senders move only after the sender grace on the voice clock (straight to the newest
// epoch when several came meanwhile); a call that receives frames under a key index ahead of
// its own takes the group's commits in once and then opens them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/joined_group_fixture.hpp"
#include "../../support/logged_state_fixture.hpp"
#include "condition_wait.hpp"
#include "voice_driven_clock.hpp"
#include "venlox/engine/mls/voice_keys.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/voice_e2ee.hpp"

namespace venlox::engine::voice {
namespace {

namespace asio = boost::asio;
using venlox::testing::wait_until;

mls::VoiceKey key_of_epoch(std::uint64_t epoch) {
  return mls::VoiceKey{.key = crypto::SecretBytes(crypto::Bytes(32, static_cast<std::uint8_t>(0x40 + epoch))),
                       .slot = mls::voice_ring_slot(epoch),
                       .epoch = epoch};
}

class VoiceSenderGrace : public ::venlox::engine::testing::LoggedStateTest {
 protected:
  void SetUp() override {
    LoggedStateTest::SetUp();
    slot_ = voice_session_slot(state());
    slot_->clock = clock_.voice_clock();
    provider_ = *create_voice_key_provider();
    ASSERT_TRUE(arm_voice_key(*provider_, key_of_epoch(5).key.view(), 5));
    slot_->session.e2ee = FrameEncryption{provider_};
    slot_->session.mls_group_id = "g1";
    slot_->session.mls_epoch = 5;
    slot_->session.key_slot = 5;
  }
  // The call's epoch and sender slot, read under the session's lock.
  std::pair<std::uint64_t, std::uint32_t> call_keys() {
    return run([](std::shared_ptr<VoiceSessionSlot> slot) -> asio::awaitable<std::pair<std::uint64_t, std::uint32_t>> {
      auto guard = co_await slot->lock.lock();
      co_return std::pair{slot->session.mls_epoch, slot->session.key_slot};
    }(slot_));
  }
  bool readable(std::uint64_t epoch) {
    const auto held = provider_->shared_key(static_cast<int>(mls::voice_ring_slot(epoch)));
    return held && std::ranges::equal(held->view(), key_of_epoch(epoch).key.view());
  }

  testing::DrivenVoiceClock clock_;
  std::shared_ptr<VoiceSessionSlot> slot_;
  std::shared_ptr<livekit::KeyProvider> provider_;
};

TEST_F(VoiceSenderGrace, ANewKeyIsReadableAtOnceAndTheSendersMoveAfterTheGrace) {
  ASSERT_EQ(mls::kVoiceSenderGrace, std::chrono::milliseconds(500));
  run(adopt_voice_key(state().shared_from_this(), "g1", key_of_epoch(6)));
  EXPECT_TRUE(readable(6)) << "frames of a member who moved already open";
  EXPECT_TRUE(readable(5)) << "and so do those of a member who has not";
  EXPECT_EQ(call_keys(), (std::pair<std::uint64_t, std::uint32_t>{6, 5}));
  EXPECT_EQ(provider_->latest_index(), 5) << "a sender published now still seals where the others read";

  // The move and the old slot's retirement both wait on the voice clock.
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers.load() == 2; }));
  clock_.ms.store(499);
  ASSERT_TRUE(clock_.looked_since(clock_.looks.load())) << "the sleepers look at the clock";
  EXPECT_EQ(call_keys().second, 5u);
  EXPECT_EQ(clock_.sleepers.load(), 2) << "nobody's grace is over a millisecond early";
  clock_.ms.store(500);
  ASSERT_TRUE(wait_until([&] { return call_keys().second == 6u; }));
  EXPECT_EQ(provider_->latest_index(), 6);
  EXPECT_NE(log_text().find("[voice-e2ee] rotated key for g1 to epoch 6 (ring slot 6, 0 sender cryptor(s) moved)"),
            std::string::npos)
      << log_text();
  EXPECT_TRUE(readable(5)) << "the old slot stays readable for the slot grace";
  clock_.ms.store(10'000);
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers.load() == 0; }));
  EXPECT_FALSE(readable(5)) << "and is wiped after it";
}

TEST_F(VoiceSenderGrace, EpochsWithinOneGraceMoveTheSendersOnceToTheNewest) {
  run(adopt_voice_key(state().shared_from_this(), "g1", key_of_epoch(6)));
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers.load() == 2; }));
  clock_.ms.store(300);
  run(adopt_voice_key(state().shared_from_this(), "g1", key_of_epoch(7)));
  run(adopt_voice_key(state().shared_from_this(), "g1", key_of_epoch(7)));
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers.load() == 4; })) << "the same epoch twice is one move";
  EXPECT_TRUE(readable(6) && readable(7));
  clock_.ms.store(500);
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers.load() == 3; }));
  EXPECT_EQ(call_keys(), (std::pair<std::uint64_t, std::uint32_t>{7, 5})) << "epoch 6's move gives way to epoch 7's";
  clock_.ms.store(800);
  ASSERT_TRUE(wait_until([&] { return call_keys().second == 7u; }));
  EXPECT_EQ(log_text().find("to epoch 6 ("), std::string::npos) << log_text();

  // Another conversation's key, or a call that left, changes nothing.
  run(adopt_voice_key(state().shared_from_this(), "g2", key_of_epoch(8)));
  EXPECT_FALSE(readable(8));
  EXPECT_EQ(call_keys(), (std::pair<std::uint64_t, std::uint32_t>{7, 7}));
}

TEST(VoiceFrameSlots, AheadMeansUpToHalfTheRingPastTheEpochsSlot) {
  struct Case {
    int frame_slot;
    std::uint64_t epoch;
    bool ahead;
  };
  const Case cases[] = {
      {6, 5, true},    {13, 5, true},  {14, 5, false}, {5, 5, false}, {4, 5, false},  // behind or ours
      {0, 15, true},   {7, 15, true},  {8, 15, false},                                // across the wrap
      {1, 16, true},   {16, 5, false}, {-1, 5, false},                                // outside the ring
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_slot_ahead(c.frame_slot, c.epoch), c.ahead) << c.frame_slot << " vs epoch " << c.epoch;
  }
}

using engine::testing::kConversation;
using engine::testing::kMlsUser;

// This device holds epoch 1 of the group; the member has moved to epoch 2 and its senders seal
// under epoch 2's key.
class VoiceFrameKeyCatchUp : public engine::testing::JoinedGroupTest {
 protected:
  void SetUp() override {
    JoinedGroupTest::SetUp();
    if (HasFatalFailure()) return;
    auto slot = voice_session_slot(state());
    slot->clock = clock_.voice_clock();
    provider_ = *create_voice_key_provider();
    auto ours = mls::derive_voice_key(db(), kConversation, 0);
    ASSERT_TRUE(ours) << ours.error().display();
    ASSERT_EQ(ours->epoch, 1u);
    ASSERT_TRUE(arm_voice_key(*provider_, ours->key.view(), ours->slot));
    slot->session.e2ee = FrameEncryption{provider_};
    slot->session.mls_group_id = kConversation;
    slot->session.mls_epoch = 1;
    slot->session.key_slot = 1;

    ASSERT_EQ(member_commits(), 200u);
    ASSERT_EQ(member_group_->epoch(), 2u);
    const auto context = mls::voice_key_context(2);
    auto theirs = grovekit::export_secret(*member_group_, mls::kVoiceKeyLabel, context, 32);
    ASSERT_TRUE(theirs);
    member_provider_ = *create_voice_key_provider();
    ASSERT_TRUE(arm_voice_key(*member_provider_, theirs->view(), 2));
    member_sender_.emplace(member_provider_, nullptr);
    member_sender_->set_key_index(2);
  }
  crypto::Bytes member_frame(std::uint8_t fill) {
    const crypto::Bytes frame(60, fill);
    auto sealed = member_sender_->seal(livekit::FrameInfo{.codec = livekit::FrameCodec::opus}, frame);
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : crypto::Bytes{};
  }

  testing::DrivenVoiceClock clock_;
  std::shared_ptr<livekit::KeyProvider> provider_;
  std::shared_ptr<livekit::KeyProvider> member_provider_;
  std::optional<livekit::FrameCryptor> member_sender_;
};

TEST_F(VoiceFrameKeyCatchUp, FramesUnderTheNextEpochTakeTheCommitInOnceAndThenOpen) {
  const livekit::FrameInfo opus{.codec = livekit::FrameCodec::opus};
  livekit::FrameCryptor receiver(provider_, nullptr);
  auto missed = receiver.open(opus, member_frame(1));
  ASSERT_FALSE(missed);
  EXPECT_EQ(missed.error(), livekit::CryptorState::MissingKey);
  EXPECT_EQ(receiver.frame_key_index(), 2);

  // The room reports the same state for every track of the member at once.
  auto first = asio::co_spawn(handle()->executor(), catch_up_for_frame_key(handle(), kMlsUser, 2), asio::use_future);
  auto second = asio::co_spawn(handle()->executor(), catch_up_for_frame_key(handle(), kMlsUser, 2), asio::use_future);
  first.get();
  second.get();
  EXPECT_EQ(epoch(), 2u) << "the member's commit is merged";
  EXPECT_EQ(log_count("[voice-e2ee] frames under ring slot 2 are ahead of epoch 1 for c1 — taking in its commits"), 1u)
      << log_text();

  const crypto::Bytes next(60, 2);
  auto opened = receiver.open(opus, member_frame(2));
  ASSERT_TRUE(opened) << livekit::cryptor_state_name(opened.error());
  EXPECT_EQ(*opened, next);

  // Frames under the call's own slot, or an older one, start nothing more.
  run(catch_up_for_frame_key(handle(), kMlsUser, 2));
  run(catch_up_for_frame_key(handle(), kMlsUser, 1));
  EXPECT_EQ(log_count("are ahead of epoch"), 1u) << log_text();
}

// The merge hook, a re-key and a frame-key catch-up derive keys outside the session's lock: a
// key derived before the merge that arrives after it must not take the call back.
TEST_F(VoiceFrameKeyCatchUp, AKeyDerivedBeforeTheMergeAndAdoptedAfterItIsDropped) {
  auto late = mls::derive_voice_key(db(), kConversation, 0);
  ASSERT_TRUE(late) << late.error().display();
  ASSERT_EQ(late->epoch, 1u);
  run(catch_up_for_frame_key(handle(), kMlsUser, 2));
  ASSERT_EQ(epoch(), 2u);
  auto slot = voice_session_slot(state());
  const auto call_epoch = [&] {
    return run([](std::shared_ptr<VoiceSessionSlot> slot) -> asio::awaitable<std::uint64_t> {
      auto guard = co_await slot->lock.lock();
      co_return slot->session.mls_epoch;
    }(slot));
  };
  ASSERT_EQ(call_epoch(), 2u);
  const int sleepers = clock_.sleepers.load();

  run(adopt_voice_key(handle(), kConversation, std::move(*late)));
  EXPECT_EQ(call_epoch(), 2u) << "the group is at epoch 2, so the late key of epoch 1 is dropped";
  EXPECT_EQ(clock_.sleepers.load(), sleepers) << "and no sender move or retirement starts for it";
}

}  // namespace
}  // namespace venlox::engine::voice
