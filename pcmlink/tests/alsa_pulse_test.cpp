#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alsa_harness.hpp"
#include "pcmlink/stream.hpp"

namespace pcmlink {
namespace {

using testing::eventually;

// Calls and errors of a stream's callbacks, counted. Over- and underruns have their own count:
// a real-time stream on a loaded machine may meet one while it plays, and that is no failure,
// but a paused stream or an ended worker must meet none.
struct Counts {
  std::atomic<int> blocks{0};
  std::atomic<int> xruns{0};
  std::atomic<int> errors{0};  // every error but over- and underruns
  std::atomic<int> calls{0};   // every callback of any kind
  std::mutex mutex;
  std::string first_error;
  ErrorKind first_kind = ErrorKind::Other;
  int calls_at_first_error = 0;  // `calls` once the first error's callback counted itself

  RawOutputCallback output() {
    return [this](SampleBlock&, const OutputCallbackInfo&) {
      calls.fetch_add(1);
      blocks.fetch_add(1);
    };
  }
  RawInputCallback input() {
    return [this](const InputSampleBlock&, const InputCallbackInfo&) {
      calls.fetch_add(1);
      blocks.fetch_add(1);
    };
  }
  ErrorCallback error() {
    return [this](AudioError error) {
      int call = calls.fetch_add(1) + 1;
      if (error.kind == ErrorKind::Xrun) {
        xruns.fetch_add(1);
        return;
      }
      std::lock_guard lock(mutex);
      if (errors.fetch_add(1) > 0) return;
      first_error = audio_error_text(error);
      first_kind = error.kind;
      calls_at_first_error = call;
    };
  }
  // Whether the callbacks stop coming: none of any kind during a second look after things settled.
  bool quiet_for(std::chrono::milliseconds span) {
    int before = calls.load();
    std::this_thread::sleep_for(span);
    return calls.load() == before;
  }
};

constexpr auto kSettle = std::chrono::milliseconds(300);

StreamParams vtest_pulse_params() { return StreamParams{BufferSizeRequest::fixed(480), 48000, 2}; }

// A vtest_pulse output stream, played until its first ten blocks came.
std::expected<AudioStream, AudioError> playing_output(const AudioDevice& device, SampleFormat format, Counts& counts) {
  auto stream = build_raw_output_stream(device, vtest_pulse_params(), format, counts.output(), counts.error());
  if (!stream) return stream;
  if (auto played = stream_play(*stream); !played) return std::unexpected(played.error());
  if (!eventually([&] { return counts.blocks.load() >= 10; })) {
    return std::unexpected(AudioError::with(ErrorKind::Other, "no blocks came"));
  }
  return stream;
}

using AlsaPulsePlayback = testing::AlsaPulseSuite;

TEST_F(AlsaPulsePlayback, PauseStopsAndPlayResumesTheBlocks) {
  Counts counts;
  auto stream = playing_output(device("vtest_pulse"), SampleFormat::I16, counts);
  ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());

  stream_pause(*stream);
  std::this_thread::sleep_for(kSettle);  // what the plugin had room for still comes
  // A paused PCM plays nothing, so it can neither ask for blocks nor underrun.
  int xruns_before = counts.xruns.load();
  EXPECT_TRUE(counts.quiet_for(kSettle));
  // Pausing a paused stream changes nothing.
  stream_pause(*stream);
  EXPECT_TRUE(counts.quiet_for(kSettle));
  EXPECT_EQ(counts.xruns.load(), xruns_before);

  int paused_at = counts.blocks.load();
  ASSERT_TRUE(stream_play(*stream).has_value());
  EXPECT_TRUE(eventually([&] { return counts.blocks.load() >= paused_at + 20; }));
  EXPECT_EQ(counts.errors.load(), 0) << counts.first_error;
}

TEST_F(AlsaPulsePlayback, PausingACaptureThatCannotPauseChangesNothing) {
  Counts counts;
  auto stream = build_raw_input_stream(device("vtest_pulse"), vtest_pulse_params(), SampleFormat::I16,
                                       counts.input(), counts.error());
  ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
  auto paused = stream->alsa()->pause();
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().kind, ErrorKind::UnsupportedOperation);
  EXPECT_EQ(audio_error_text(paused.error()), "Device does not support pausing");

  ASSERT_TRUE(stream_play(*stream).has_value());
  ASSERT_TRUE(eventually([&] { return counts.blocks.load() >= 10; }));
  // Playing a running stream leaves it running.
  ASSERT_TRUE(stream_play(*stream).has_value());
  stream_pause(*stream);
  int at_pause = counts.blocks.load();
  EXPECT_TRUE(eventually([&] { return counts.blocks.load() >= at_pause + 10; }));
  EXPECT_EQ(counts.errors.load(), 0) << counts.first_error;
}

// The ids of this process's threads that carry `name`.
std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found.push_back(static_cast<pid_t>(std::stoi(task.path().filename())));
  }
  return found;
}

std::atomic<int> signals_handled{0};
void count_signal(int) { signals_handled.fetch_add(1); }

TEST_F(AlsaPulsePlayback, ASignalReachingTheWorkerIsNoStreamError) {
  Counts counts;
  auto stream = playing_output(device("vtest_pulse"), SampleFormat::I16, counts);
  ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
  // Paused, the worker sits in its wait, where a signal interrupts it.
  stream_pause(*stream);
  std::this_thread::sleep_for(kSettle);
  auto workers = threads_named("pcmlink_alsa_ou");
  ASSERT_EQ(workers.size(), 1u);

  struct sigaction handler{}, previous{};
  handler.sa_handler = count_signal;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);
  signals_handled = 0;
  constexpr int kSignals = 5;
  for (int i = 0; i < kSignals; ++i) {
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), workers[0], SIGUSR1), 0) << std::strerror(errno);
    EXPECT_TRUE(eventually([&] { return signals_handled.load() > i; }));
  }
  EXPECT_TRUE(counts.quiet_for(kSettle));
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(counts.errors.load(), 0) << counts.first_error;

  int paused_at = counts.blocks.load();
  ASSERT_TRUE(stream_play(*stream).has_value());
  EXPECT_TRUE(eventually([&] { return counts.blocks.load() >= paused_at + 20; }));
  EXPECT_EQ(counts.errors.load(), 0) << counts.first_error;
}

using AlsaPulseLostServer = testing::AlsaPulseSuite;

TEST_F(AlsaPulseLostServer, AKilledServerReachesTheErrorCallbackAndTheDropReturns) {
  Counts counts;
  auto stream = playing_output(device("vtest_pulse"), SampleFormat::F32, counts);
  ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
  server().kill9();
  EXPECT_TRUE(eventually([&] { return counts.errors.load() >= 1; }));
  // The lost device is reported once, as lost, and the worker ends instead of waiting on a PCM
  // that can no longer tell what its descriptors say: no callback of any kind follows.
  EXPECT_TRUE(counts.quiet_for(kSettle));
  EXPECT_EQ(counts.errors.load(), 1);
  {
    std::lock_guard lock(counts.mutex);
    EXPECT_EQ(counts.first_kind, ErrorKind::DeviceNotAvailable) << counts.first_error;
    EXPECT_EQ(counts.calls.load(), counts.calls_at_first_error) << counts.xruns.load() << " over- or underruns in all";
  }
  testing::release_stream(stream);
}

}  // namespace
}  // namespace pcmlink
