// The call tones' loops, on a mixer the test pulls block by block: one loop per record, a stop
// that silences and ends it, a start right after a stop that begins again, and the failures.
#include <gtest/gtest.h>

#include <thread>

#include "owned_thread.hpp"
#include "sfx_harness.hpp"
#include "../../support/voice_harness.hpp"
#include "venlox/engine/voice/effects/looping_sound.hpp"
#include "venlox/engine/voice/effects/stored_sounds.hpp"

namespace venlox::engine::voice {
namespace {

using testing::audible;
using testing::eventually;
using testing::pull;

// A short tone of rising ramps, so where a repetition starts can be told from the samples.
std::vector<std::uint8_t> short_tone() {
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 960; ++i) {
    auto v = static_cast<std::int16_t>(1000 + (i % 100) * 100);
    samples.push_back(v);
    samples.push_back(v);
  }
  return testing::wav_bytes(2, 48000, samples);
}

class SfxLoop : public testing::VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    mixer_ = std::make_shared<SfxMixer>(SoundShape{48000, 2});
    expected_ = decode_sound_for(tone_, mixer_->shape()).value();
  }

  SfxOutputSource output() {
    return [this] { return mixer_; };
  }
  // Counts the threads a start asks for and starts them as usual, as threads of `owner`.
  LoopThreadStarter counting_starter(LoopingSound* owner = nullptr) {
    LoopingSound& record = owner ? *owner : *record_;
    return [this, &record](std::function<void()> body) {
      ++threads_started_;
      return record.loops.start(std::move(body));
    };
  }
  std::vector<std::string> sfx_logged() const { return testing::sfx_lines(log_dir_); }
  // The loop thread has connected its player and queued a repetition.
  bool playing() const { return mixer_->source_count() == 1; }

  std::vector<std::uint8_t> tone_ = short_tone();
  std::shared_ptr<LoopingSound> record_ = std::make_shared<LoopingSound>("ring", tone_);
  std::shared_ptr<SfxMixer> mixer_;
  DecodedSound expected_;
  int threads_started_ = 0;
};

TEST_F(SfxLoop, TwoStartsRunOneLoopAndItRepeatsFromTheBeginning) {
  start_looping_sound(record_, output(), counting_starter());
  start_looping_sound(record_, output(), counting_starter());
  EXPECT_EQ(threads_started_, 1);
  ASSERT_TRUE(eventually([&] { return playing(); }));
  // The whole of one repetition, then the next one begins once the thread has queued it.
  EXPECT_EQ(pull(*mixer_, expected_.frames()), expected_.samples);
  ASSERT_TRUE(eventually([&] {
    auto next = pull(*mixer_, 1);
    return next.size() == 2 && audible(next) == 2 && next[0] == expected_.samples[0];
  }));
  EXPECT_EQ(mixer_->source_count(), 1u);
  stop_looping_sound(*record_);
  EXPECT_TRUE(eventually([&] { return audible(pull(*mixer_, 10)) == 0 && mixer_->source_count() == 0; }));
}

TEST_F(SfxLoop, AStopBeforeTheThreadLooksPlaysNothing) {
  std::function<void()> held;
  start_looping_sound(record_, output(), [&](std::function<void()> body) -> std::expected<void, std::string> {
    held = std::move(body);
    return {};
  });
  ASSERT_TRUE(held);
  EXPECT_TRUE(record_->active_stop);
  stop_looping_sound(*record_);
  EXPECT_FALSE(record_->active_stop);
  held();  // the thread's body, run after the stop
  EXPECT_EQ(audible(pull(*mixer_, expected_.frames())), 0u);
  EXPECT_EQ(mixer_->source_count(), 0u);
  EXPECT_EQ(mixer_.use_count(), 1);  // the package's reference went with the body
}

TEST_F(SfxLoop, StopThenStartBeginsANewLoopWhileTheOldOneEnds) {
  start_looping_sound(record_, output(), counting_starter());
  ASSERT_TRUE(eventually([&] { return playing(); }));
  pull(*mixer_, expected_.frames() / 2);  // halfway through a repetition
  stop_looping_sound(*record_);
  start_looping_sound(record_, output(), counting_starter());
  EXPECT_EQ(threads_started_, 2);
  ASSERT_TRUE(record_->active_stop);
  EXPECT_FALSE(record_->active_stop->load());
  // The old loop silences its player at its next look and ends, releasing its output.
  ASSERT_TRUE(eventually([&] { return mixer_.use_count() == 2; }));
  std::vector<float> first;
  ASSERT_TRUE(eventually([&] {
    first = pull(*mixer_, 1);
    return audible(first) > 0;
  }));
  // Only the new loop sounds, from the first frame of the tone.
  EXPECT_EQ(first, std::vector<float>(expected_.samples.begin(), expected_.samples.begin() + 2));
  stop_looping_sound(*record_);
}

TEST_F(SfxLoop, BytesThatDoNotDecodeLogOnceAndBlockStartsUntilAStop) {
  const std::vector<std::uint8_t> junk(300, 0x42);
  auto broken = std::make_shared<LoopingSound>("ring", junk);
  start_looping_sound(broken, output(), counting_starter(broken.get()));
  ASSERT_TRUE(eventually([&] { return testing::count_starting_with(sfx_logged(), "[sfx] ring Decoder failed: ") == 1; }));
  ASSERT_TRUE(eventually([&] { return mixer_.use_count() == 1; }));  // the thread has ended
  start_looping_sound(broken, output(), counting_starter(broken.get()));
  EXPECT_EQ(threads_started_, 1);
  EXPECT_EQ(audible(pull(*mixer_, 100)), 0u);
  EXPECT_EQ(sfx_logged().size(), 1u);
  stop_looping_sound(*broken);
  start_looping_sound(broken, output(), counting_starter(broken.get()));
  EXPECT_EQ(threads_started_, 2);
  EXPECT_TRUE(eventually([&] { return testing::count_starting_with(sfx_logged(), "[sfx] ring Decoder failed: ") == 2; }));
}

TEST_F(SfxLoop, WithoutAnOutputAStartLeavesTheRecordIdle) {
  int asked = 0;
  start_looping_sound(record_, [&] { ++asked; return std::shared_ptr<SfxMixer>(); }, counting_starter());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(threads_started_, 0);
  EXPECT_FALSE(record_->active_stop);
  stop_looping_sound(*record_);  // nothing to stop
  EXPECT_FALSE(record_->active_stop);
  start_looping_sound(record_, output(), counting_starter());
  EXPECT_EQ(threads_started_, 1);
  EXPECT_TRUE(eventually([&] { return playing(); }));
  stop_looping_sound(*record_);
  stop_looping_sound(*record_);  // a second stop changes nothing
  EXPECT_FALSE(record_->active_stop);
}

TEST_F(SfxLoop, AThreadThatCannotStartLeavesTheRecordIdleAndReleasesItsPackage) {
  start_looping_sound(record_, output(), [](std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  });
  EXPECT_FALSE(record_->active_stop);
  EXPECT_EQ(mixer_.use_count(), 1);
  EXPECT_EQ(sfx_logged(), std::vector<std::string>{"[sfx] failed to spawn ring thread: Resource temporarily unavailable"});
  start_looping_sound(record_, output(), counting_starter());
  EXPECT_EQ(threads_started_, 1);
  stop_looping_sound(*record_);
}

// The record owns its loops: letting it go while one plays and another winds down stops the
// playing one and returns only once both threads have ended and let go of the output.
TEST_F(SfxLoop, LettingTheRecordGoEndsItsLoopThreadsFirst) {
  start_looping_sound(record_, output());
  ASSERT_TRUE(eventually([&] { return playing(); }));
  EXPECT_EQ(venlox::testing::threads_named("venlox-sfx-loop"), 1);
  stop_looping_sound(*record_);
  start_looping_sound(record_, output());
  record_.reset();
  EXPECT_EQ(venlox::testing::threads_named("venlox-sfx-loop"), 0);
  EXPECT_EQ(mixer_.use_count(), 1) << "a loop thread still holds the output";
  pull(*mixer_, 1);
  EXPECT_EQ(mixer_->source_count(), 0u) << "a player is still connected";
}

TEST_F(SfxLoop, RingAndRingbackLoopTogetherAndStopApart) {
  auto ringback = std::make_shared<LoopingSound>("ringback", tone_);
  start_looping_sound(record_, output(), counting_starter());
  start_looping_sound(ringback, output(), counting_starter(ringback.get()));
  EXPECT_EQ(threads_started_, 2);
  ASSERT_TRUE(eventually([&] { return mixer_->source_count() == 2; }));
  auto both = pull(*mixer_, 1);
  EXPECT_FLOAT_EQ(both[0], 2 * expected_.samples[0]);
  stop_looping_sound(*record_);
  // The ring's silenced player is let go at the next block.
  ASSERT_TRUE(eventually([&] {
    pull(*mixer_, 0);
    return mixer_->source_count() == 1;
  }));
  EXPECT_TRUE(ringback->active_stop);
  EXPECT_GT(audible(pull(*mixer_, 10)), 0u);
  stop_looping_sound(*ringback);
}

}  // namespace
}  // namespace venlox::engine::voice
