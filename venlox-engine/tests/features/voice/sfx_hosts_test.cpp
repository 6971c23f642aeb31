// The sound-effect output where the sound server goes away and comes back, where there is no
// server and ALSA plays, and where there is no device at all.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "sfx_harness.hpp"
#include "../../support/voice_harness.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/effects/sound_effects.hpp"

namespace venlox::engine::voice {
namespace {

using testing::eventually;

class SfxServerRestart : public testing::VoiceServerTest {};

TEST_F(SfxServerRestart, APingAfterTheServerCameBackPlaysOnTheNewServer) {
  auto slot = std::make_shared<SfxOutputSlot>();
  auto first = sfx_output(slot, audio_);
  ASSERT_TRUE(first);
  server().kill9();
  ASSERT_TRUE(server().restart());
  // The dead stream reports its loss and the output is forgotten.
  ASSERT_TRUE(eventually([&] { return first->lost(); }));
  play_sound_effect(slot, audio_, "ping");
  auto second = sfx_output(slot, audio_);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // The new server's sink plays the ping: the stream pulls it all.
  EXPECT_TRUE(eventually([&] { return second->source_count() == 0; }));
  auto inputs = server().pactl({"list", "short", "sink-inputs"});
  ASSERT_TRUE(inputs.has_value());
  EXPECT_FALSE(inputs->empty());
  auto lines = testing::sfx_lines(log_dir_);
  EXPECT_EQ(testing::count_starting_with(lines, "[sfx] output lost ("), 1u) << ::testing::PrintToString(lines);
  clear_sfx_output_slot(std::exchange(slot->contents, std::nullopt));
}

// No sound server: ALSA's default is the suite's file PCM.
class SfxAlsaFile : public testing::VoiceTest {};

TEST_F(SfxAlsaFile, APingLandsInTheFileThroughTheAlsaHost) {
  auto slot = std::make_shared<SfxOutputSlot>();
  play_sound_effect(slot, audio_, "ping");
  auto output = sfx_output(slot, audio_);
  ASSERT_TRUE(output);
  ASSERT_TRUE(eventually([&] { return output->source_count() == 0; }));
  clear_sfx_output_slot(std::exchange(slot->contents, std::nullopt));
  // What reached the file holds the ping: samples that are not silence.
  ASSERT_TRUE(eventually([&] {
    auto played = alsa_config_.played();
    return std::any_of(played.begin(), played.end(), [](std::uint8_t b) { return b != 0; });
  }));
  EXPECT_TRUE(testing::sfx_lines(log_dir_).empty());
}

// No sound server and an ALSA default that no device answers.
class SfxNoDevice : public testing::VoiceTest {
 protected:
  static void SetUpTestSuite() {
    use_scratch_home("SfxNoDevice");
    auto folder = venlox::testing::scratch_dir("alsa", "SfxNoDevice");
    std::ofstream(folder / "none.conf") << "pcm.!default { type hw card 31 }\nctl.!default { type hw card 31 }\n";
    ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + (folder / "none.conf").string()).c_str(), 1);
  }
};

TEST_F(SfxNoDevice, EachSoundLogsOneFailureAndPlaysNothing) {
  auto slot = std::make_shared<SfxOutputSlot>();
  EXPECT_FALSE(sfx_output(slot, audio_));
  play_sound_effect(slot, audio_, "ping");
  auto ring = std::make_shared<LoopingSound>("ring", ring_sound());
  start_looping_sound(ring, [&] { return sfx_output(slot, audio_); });
  EXPECT_FALSE(ring->active_stop);
  EXPECT_FALSE(lock_sfx_output_slot(*slot).contents.has_value());
  const auto lines = testing::sfx_lines(log_dir_);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("[sfx] opening the default output failed: ")) << line;
  // Each attempt had a thread of its own, and none is kept running after its failure.
  EXPECT_EQ(slot->output_threads_started, 3u);
  EXPECT_TRUE(eventually([] { return testing::threads_named("venlox-audio") == 0; }));
}

TEST_F(SfxNoDevice, TheSoundCommandsStillAnswerAtOnceThroughTheWorker) {
  core::Runtime runtime(1, 1);
  auto process = std::make_shared<core::ProcessContext>(runtime);
  voice_audio(*process)->environment = audio_->environment;
  post_play_sfx(*process, "ping");
  post_play_sfx(*process, "Ping");  // not an effect: nothing is tried
  post_start_tone(*process, CallTone::Ring);
  auto effects = sound_effects(*process);
  std::atomic<bool> reached{false};
  effects->worker.post([&] { reached = true; });
  ASSERT_TRUE(eventually([&] { return reached.load(); }));
  // The ping and the ring each tried once; the unknown name tried nothing.
  const auto lines = testing::sfx_lines(log_dir_);
  EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(testing::count_starting_with(lines, "[sfx] opening the default output failed: "), 2u);
  std::lock_guard guard(effects->ring->mutex);
  EXPECT_FALSE(effects->ring->active_stop);
}

TEST(SfxWorker, RunsJobsInTheOrderHandedOverWithoutMakingTheCallerWait) {
  SoundWorker worker;
  std::mutex mutex;
  std::vector<int> ran;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The first job blocks, as a stalled sound server would; the posts behind it still return.
  worker.post([released] { released.wait(); });
  for (int i = 1; i <= 5; ++i) {
    worker.post([&, i] {
      std::lock_guard guard(mutex);
      ran.push_back(i);
    });
  }
  {
    std::lock_guard guard(mutex);
    EXPECT_TRUE(ran.empty());
  }
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    return ran.size() == 5;
  }));
  std::lock_guard guard(mutex);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace venlox::engine::voice
