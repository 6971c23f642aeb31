// The sound-effect output on the suite's private sound server: opened once on the default
// sink by one "venlox-audio" thread, shared by callers that come at once, opened anew on the
// current default after the slot is cleared, and forgotten when its stream is lost.
#include <gtest/gtest.h>

#include <latch>
#include <sstream>
#include <thread>

#include "owned_thread.hpp"
#include "sfx_harness.hpp"
#include "../../support/voice_harness.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/effects/sound_effects.hpp"

namespace venlox::engine::voice {
namespace {

using testing::eventually;
using venlox::testing::PulseServer;

using testing::sinks_of_streams;

std::vector<std::uint32_t> stream_indexes(const PulseServer& server) {
  std::vector<std::uint32_t> out;
  std::istringstream inputs(server.pactl({"list", "short", "sink-inputs"}).value_or(""));
  for (std::string index, rest; inputs >> index && std::getline(inputs, rest);) out.push_back(std::stoul(index));
  return out;
}

class SfxOutput : public testing::VoiceModulesTest {
 protected:
  void SetUp() override {
    VoiceModulesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
  }
  void TearDown() override {
    if (slot_) clear_sfx_output_slot(take_slot());
    ASSERT_TRUE(eventually([&] { return stream_indexes(server()).empty(); }));
    VoiceModulesTest::TearDown();
  }
  std::shared_ptr<VoiceAudio> audio_handle() { return audio_; }
  // What the device-change handler does: take the contents under the lock, release them after.
  std::optional<SfxOutputContents> take_slot() {
    auto guard = lock_sfx_output_slot(*slot_);
    return std::exchange(guard.contents, std::nullopt);
  }
  std::vector<std::string> sfx_logged() const { return testing::sfx_lines(log_dir_); }

  std::shared_ptr<SfxOutputSlot> slot_ = std::make_shared<SfxOutputSlot>();
};

TEST_F(SfxOutput, APingPlaysThroughTheDefaultSinkAndTheOutputIsKept) {
  play_sound_effect(slot_, audio_handle(), "ping");
  auto output = sfx_output(slot_, audio_handle());
  ASSERT_TRUE(output);
  EXPECT_EQ(output->shape().sample_rate, PulseServer::kRate);
  EXPECT_EQ(output->shape().channels, PulseServer::kChannels);
  EXPECT_EQ(sinks_of_streams(server()), std::vector<std::string>{PulseServer::kSinkName});
  // The stream pulls the whole ping through the mixer, after which its player is let go.
  EXPECT_TRUE(eventually([&] { return output->source_count() == 0; }));
  EXPECT_EQ(slot_->output_threads_started, 1u);
  EXPECT_EQ(sfx_output(slot_, audio_handle()), output);
  EXPECT_EQ(slot_->output_threads_started, 1u);
  EXPECT_TRUE(sfx_logged().empty()) << ::testing::PrintToString(sfx_logged());
}

TEST_F(SfxOutput, TwoFirstCallsAtOnceShareOneOutputThread) {
  std::latch go(2);
  std::shared_ptr<SfxMixer> a, b;
  std::jthread first([&] {
    go.arrive_and_wait();
    a = sfx_output(slot_, audio_handle());
  });
  std::jthread second([&] {
    go.arrive_and_wait();
    b = sfx_output(slot_, audio_handle());
  });
  first.join();
  second.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(slot_->output_threads_started, 1u);
  EXPECT_EQ(stream_indexes(server()).size(), 1u);
}

TEST_F(SfxOutput, AfterTheSlotIsClearedTheNextSoundOpensTheCurrentDefault) {
  auto old_output = sfx_output(slot_, audio_handle());
  ASSERT_TRUE(old_output);
  load("module-null-sink", "sink_name=sfx_second_sink format=s16le rate=44100 channels=1");
  ASSERT_TRUE(server().set_default_sink("sfx_second_sink"));
  clear_sfx_output_slot(take_slot());
  play_sound_effect(slot_, audio_handle(), "join");
  auto output = sfx_output(slot_, audio_handle());
  ASSERT_TRUE(output);
  EXPECT_NE(output, old_output);
  EXPECT_EQ(slot_->output_threads_started, 2u);
  // The old thread closes its stream on its own; the new one plays on the new default.
  EXPECT_TRUE(eventually([&] { return sinks_of_streams(server()) == std::vector<std::string>{"sfx_second_sink"}; }));
  clear_sfx_output_slot(take_slot());
  ASSERT_TRUE(eventually([&] { return stream_indexes(server()).empty(); }));
}

TEST_F(SfxOutput, ALostStreamIsForgottenAndTheNextSoundOpensAgain) {
  auto output = sfx_output(slot_, audio_handle());
  ASSERT_TRUE(output);
  auto streams = stream_indexes(server());
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_TRUE(server().kill_sink_input(streams[0]));
  ASSERT_TRUE(eventually([&] { return output->lost(); }));
  // The stream's thread marks the output lost, then writes the line.
  ASSERT_TRUE(eventually([&] {
    const auto logged = sfx_logged();
    return !logged.empty() && logged.back().ends_with("next sound");
  }));
  auto lines = sfx_logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[sfx] output lost (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); reopening on the next sound")) << lines[0];
  EXPECT_TRUE(eventually([&] { return !lock_sfx_output_slot(*slot_).contents.has_value(); }));
  auto again = sfx_output(slot_, audio_handle());
  ASSERT_TRUE(again);
  EXPECT_NE(again, output);
  EXPECT_EQ(stream_indexes(server()).size(), 1u);
}

// The slot owns its output threads: letting it go while an output plays returns only once the
// thread holding the stream, and the stream's own threads, have ended; one closing an output
// forgotten before is waited for as well.
TEST_F(SfxOutput, LettingTheSlotGoEndsItsOutputThreadsFirst) {
  auto forgotten = sfx_output(slot_, audio_handle());
  ASSERT_TRUE(forgotten);
  clear_sfx_output_slot(take_slot());
  play_sound_effect(slot_, audio_handle(), "ping");
  auto output = sfx_output(slot_, audio_handle());
  ASSERT_TRUE(output);
  EXPECT_EQ(slot_->output_threads_started, 2u);
  EXPECT_GE(venlox::testing::threads_named("venlox-audio"), 1);
  slot_.reset();
  EXPECT_EQ(venlox::testing::threads_named("venlox-audio"), 0) << "an output thread outlived its slot";
  EXPECT_TRUE(eventually([&] { return stream_indexes(server()).empty(); }));
}

TEST_F(SfxOutput, TonesStartedAndStoppedThroughTheWorkerKeepTheirOrder) {
  core::Runtime runtime(1, 1);
  core::ProcessContext process(runtime);
  // The process's voice record reads the test's environment.
  voice_audio(process)->environment = audio_handle()->environment;
  post_start_tone(process, CallTone::Ring);
  post_start_tone(process, CallTone::Ringback);
  post_stop_tone(process, CallTone::Ring);
  auto effects = sound_effects(process);
  ASSERT_TRUE(eventually([&] {
    std::scoped_lock guard(effects->ring->mutex, effects->ringback->mutex);
    return !effects->ring->active_stop && effects->ringback->active_stop;
  }));
  auto output = sfx_output(effects->output_slot, voice_audio(process));
  ASSERT_TRUE(output);
  // The ring's loop has wound down; the ringback's player is the one left.
  EXPECT_TRUE(eventually([&] { return output->source_count() == 1; }));
  post_stop_tone(process, CallTone::Ringback);
  EXPECT_TRUE(eventually([&] { return output->source_count() == 0; }));
}

}  // namespace
}  // namespace venlox::engine::voice
