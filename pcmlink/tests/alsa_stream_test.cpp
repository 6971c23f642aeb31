/*
 * Runs real streams on the PCMs of the test suite's ALSA setup and checks what reaches the
 * callbacks, the played file and the error log. A streaming test builds a stream, plays it, waits
 * for enough blocks, releases it and only then judges the results, because releasing joins the
 * worker thread that runs the data callback. Until then, data shared with that worker is guarded
 * by a mutex or held in atomics. Further tests cover builds that must fail, streams released
 * without being played and the configurations reported for the null device.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "alsa_harness.hpp"
#include "pcmlink/device.hpp"
#include "pcmlink/stream.hpp"

namespace pcmlink {
namespace {

using testing::eventually;

// Linux keeps at most 15 characters of a thread name plus the terminator, so the buffer has room
// to spare.
std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What a stream's error callback received, readable from the test's thread.
struct ErrorLog {
  std::mutex mutex;
  std::vector<AudioError> errors;

  // The returned callback holds a pointer to this log, so the log must outlive the stream. The
  // tests declare it before the stream, which makes it the later of the two to be destroyed.
  ErrorCallback callback() {
    return [this](AudioError error) {
      std::lock_guard lock(mutex);
      errors.push_back(std::move(error));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
  // Takes the lock itself, as size() does. The mutex is not recursive, so neither may be called
  // with it already held.
  std::string texts() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& error : errors) all += audio_error_text(error) + "; ";
    return all;
  }
};

using AlsaFileOutput = testing::AlsaSuite;

TEST_F(AlsaFileOutput, TheFileHoldsExactlyWhatTheCallbackWrote) {
  std::mutex mutex;
  std::vector<float> written;
  std::atomic<int> blocks{0};
  std::atomic<bool> unsilent_block{false};
  std::string worker_name;
  constexpr int kBlocks = 40;
  OutputDataCallback<float> fill = [&](std::span<float> samples, const OutputCallbackInfo& info) {
    // Looks at the block before writing to it: it has to arrive zeroed, even where the memory held
    // an earlier block's samples.
    if (std::any_of(samples.begin(), samples.end(), [](float s) { return s != 0.0f; })) unsilent_block = true;
    std::lock_guard lock(mutex);
    if (written.empty()) worker_name = current_thread_name();
    for (float& sample : samples) {
      // Values run from 0.25 to just under 1.25 and are never zero, so samples left from an
      // earlier block cannot pass for silence. The pattern repeats only after 100000 samples,
      // which exposes lost or swapped blocks in the comparison.
      sample = static_cast<float>(written.size() % 100000) / 100000.0f + 0.25f;
      written.push_back(sample);
    }
    (void)info;
    // The null device below the file takes periods as fast as they come: keep the file small.
    if (blocks.fetch_add(1) >= kBlocks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ErrorLog errors;
  auto stream = build_output_stream<float>(device("vtest_file"), StreamParams{BufferSizeRequest::fixed(256), 48000, 2},
                                           fill, errors.callback());
  ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
  // Counted in samples, not frames: 256 frames times 2 channels.
  ASSERT_EQ(stream->alsa()->period_samples(), 512u);
  ASSERT_TRUE(stream_play(*stream).has_value());
  ASSERT_TRUE(eventually([&] { return blocks.load() >= kBlocks; }));
  // Released before the file is read, since a worker still running could add to both sides of the
  // comparison. The mutex must not be held here either: the callback needs it to finish, and the
  // join would wait forever.
  testing::release_stream(stream);

  std::vector<std::uint8_t> played = config_.played();
  std::lock_guard lock(mutex);
  // Exactly 15 characters, the longest name Linux keeps for a thread.
  EXPECT_EQ(worker_name, "pcmlink_alsa_ou");
  EXPECT_FALSE(unsilent_block.load()) << "a block reached the callback not silenced";
  // The callback gets whole periods only, so the total is a multiple of 512 samples.
  ASSERT_EQ(written.size() % 512, 0u);
  ASSERT_EQ(played.size(), written.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(played.data(), written.data(), played.size()), 0);
  EXPECT_EQ(errors.size(), 0u) << errors.texts();
}

TEST_F(AlsaFileOutput, ACallbackThatWritesNothingLeavesSilence) {
  std::atomic<int> blocks{0};
  OutputDataCallback<std::int16_t> idle = [&](std::span<std::int16_t>, const OutputCallbackInfo&) {
    if (blocks.fetch_add(1) >= 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ErrorLog errors;
  auto stream = build_output_stream<std::int16_t>(device("vtest_file"),
                                                  StreamParams{BufferSizeRequest::fixed(128), 44100, 2}, idle,
                                                  errors.callback());
  ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
  ASSERT_TRUE(stream_play(*stream).has_value());
  ASSERT_TRUE(eventually([&] { return blocks.load() >= 20; }));
  testing::release_stream(stream);
  std::vector<std::uint8_t> played = config_.played();
  // 20 blocks of 128 frames, 2 channels and 2 bytes per sample, 10240 bytes at least. More is
  // normal, as the worker goes on until the release.
  ASSERT_GE(played.size(), 20u * 128 * 2 * 2);
  EXPECT_EQ(played.size() % (128 * 2 * 2), 0u);
  // For signed 16-bit samples silence is zero in both bytes, so the check can go byte by byte.
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(errors.size(), 0u) << errors.texts();
}

TEST_F(AlsaFileOutput, OpenFailuresAreReportedByTheBuild) {
  struct Case {
    const char* pcm;
    SampleFormat format;
    ErrorKind kind;
    std::string text;
  };
  // The 64-bit rows use a PCM that other tests open successfully, so the format alone is to blame.
  // The last row does the reverse, an ordinary format on a PCM that is not configured, and expects
  // the plain text of its error kind.
  const Case cases[] = {
      {"vtest_file", SampleFormat::I64, ErrorKind::UnsupportedConfig, "Sample format i64 is not supported"},
      {"vtest_file", SampleFormat::U64, ErrorKind::UnsupportedConfig, "Sample format u64 is not supported"},
      {"vtest_not_configured", SampleFormat::I16, ErrorKind::DeviceNotAvailable,
       std::string(error_kind_text(ErrorKind::DeviceNotAvailable))},
  };
  for (const Case& c : cases) {
    auto stream = build_raw_output_stream(device(c.pcm), StreamParams{BufferSizeRequest::fixed(256), 48000, 2},
                                          c.format, [](SampleBlock&, const OutputCallbackInfo&) {}, [](AudioError) {});
    ASSERT_FALSE(stream.has_value()) << c.pcm << " " << sample_format_text(c.format);
    EXPECT_EQ(stream.error().kind, c.kind);
    EXPECT_EQ(audio_error_text(stream.error()), c.text);
  }
}

using AlsaNullCapture = testing::AlsaSuite;

TEST_F(AlsaNullCapture, DeliversWholePeriodsOfZerosOnItsWorker) {
  // What one callback saw, noted on the worker and judged on the test's thread after the release.
  struct Block {
    std::size_t samples;
    bool zeros;
    InputCallbackInfo info;
    std::string thread;
  };
  std::mutex mutex;
  std::vector<Block> seen;
  std::thread::id builder = std::this_thread::get_id();
  std::atomic<bool> on_builder{false};
  InputDataCallback<std::int32_t> record = [&](std::span<const std::int32_t> samples, const InputCallbackInfo& info) {
    // Checked ahead of the early return below, so blocks past the fiftieth are covered too.
    if (std::this_thread::get_id() == builder) on_builder = true;
    std::lock_guard lock(mutex);
    // Keeps the first 50 blocks, which bounds the memory however fast the null device delivers.
    if (seen.size() >= 50) return;
    bool zeros = std::all_of(samples.begin(), samples.end(), [](std::int32_t s) { return s == 0; });
    seen.push_back({samples.size(), zeros, info, current_thread_name()});
  };
  ErrorLog errors;
  auto stream = build_input_stream<std::int32_t>(device("vtest_null"),
                                                 StreamParams{BufferSizeRequest::fixed(480), 48000, 2}, record,
                                                 errors.callback());
  ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
  std::size_t period_samples = stream->alsa()->period_samples();
  EXPECT_EQ(period_samples, 960u);
  ASSERT_TRUE(stream_play(*stream).has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() >= 50;
  }));
  testing::release_stream(stream);
  EXPECT_FALSE(on_builder.load());
  // Taken only after the release: the worker's callback waits for this mutex, so holding it during
  // the join would deadlock.
  std::lock_guard lock(mutex);
  for (const Block& block : seen) {
    EXPECT_EQ(block.samples, period_samples);
    EXPECT_TRUE(block.zeros);
    EXPECT_EQ(block.thread, "pcmlink_alsa_in");
    // Pairs compare seconds first and nanoseconds second, so 1 s 900000000 ns sorts before 2 s 0
    // ns.
    auto capture = std::make_pair(block.info.capture.secs, block.info.capture.nanos);
    auto callback = std::make_pair(block.info.callback.secs, block.info.callback.nanos);
    EXPECT_LE(capture, callback);
  }
  EXPECT_EQ(errors.size(), 0u) << errors.texts();
}

TEST_F(AlsaNullCapture, AStreamReleasedUnplayedWakesAndJoinsItsWorker) {
  std::atomic<int> calls{0};
  ErrorLog errors;
  // Each direction has its own build function, so both need to show that an unplayed stream can be
  // released.
  for (bool capture : {true, false}) {
    StreamParams params{BufferSizeRequest::host_default(), 48000, 1};
    auto stream = capture ? build_raw_input_stream(device("vtest_null"), params, SampleFormat::F32,
                                                   [&](const InputSampleBlock&, const InputCallbackInfo&) { ++calls; },
                                                   errors.callback())
                          : build_raw_output_stream(device("vtest_null"), params, SampleFormat::F32,
                                                    [&](SampleBlock&, const OutputCallbackInfo&) { ++calls; },
                                                    errors.callback());
    ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
    // Held by its latch, the worker leaves the PCM alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 0);
    testing::release_stream(stream);  // returns only once the worker is joined
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(errors.size(), 0u) << errors.texts();
}

TEST_F(AlsaNullCapture, ConfigurationsOfTheNullDevice) {
  AudioDevice null_device = device("vtest_null");
  for (bool capture : {true, false}) {
    auto ranges = capture ? device_input_config_ranges(null_device) : device_output_config_ranges(null_device);
    ASSERT_TRUE(ranges.has_value()) << audio_error_text(ranges.error());
    // Every format but the 64-bit integers, 1 to 64 channels (of the plugin's 1073741823), one
    // continuous rate range.
    ASSERT_EQ(ranges->size(), 13u * 64);
    // The first and last entries pin the order: formats on the outside, and channel counts rising
    // from 1 to 64 within a format.
    EXPECT_EQ(ranges->front().sample_format, SampleFormat::I8);
    EXPECT_EQ(ranges->front().channels, 1);
    EXPECT_EQ(ranges->back().sample_format, SampleFormat::DsdU32);
    EXPECT_EQ(ranges->back().channels, 64);
    for (const ConfigRange& range : *ranges) {
      EXPECT_EQ(range.min_sample_rate, 1u);
      EXPECT_EQ(range.buffer_size.kind, BufferSizeRange::Kind::Range);
    }
    auto config = capture ? device_default_input_config(null_device) : device_default_output_config(null_device);
    ASSERT_TRUE(config.has_value()) << audio_error_text(config.error());
    // Out of the 832 ranges, stereo F32 at 48000 Hz must win, although the list starts with mono
    // I8.
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ(config->sample_format, SampleFormat::F32);
    EXPECT_EQ(config->sample_rate, 48000u);
  }
}

}  // namespace
}  // namespace pcmlink
