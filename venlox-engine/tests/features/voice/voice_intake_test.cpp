#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <thread>
#include <limits>
#include <variant>

#include "pcmlink/pulse/stream_data.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

using pcmlink::AudioError;
using pcmlink::ErrorKind;

std::vector<std::int16_t> drain_ring(SampleRingConsumer& consumer) {
  std::vector<std::int16_t> out(consumer.available());
  out.resize(consumer.read(out));
  return out;
}

struct IntakeRig {
  SampleRingEnds ends = make_sample_ring();
  std::shared_ptr<MicCallbackState> state = std::make_shared<MicCallbackState>(ends.producer);
  SampleRingConsumer& consumer() { return ends.consumer; }
};

template <typename T>
std::vector<std::int16_t> intake_of(std::size_t channels, std::vector<T> samples) {
  IntakeRig rig;
  intake_block(*rig.state, channels, std::span<const T>(samples));
  return drain_ring(rig.consumer());
}

TEST(VoiceIntake, EachFormatBecomesMonoSigned16Bit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<std::int16_t> got;
    std::vector<std::int16_t> want;
  };
  const std::vector<Case> cases{
      {"f32", intake_of<float>(1, {1.5f, -1.5f, 0.5f, 1.0f, -1.0f, nan}), {32767, -32768, 16383, 32767, -32767, 0}},
      // Signed 16-bit input is scaled like every other format, not passed through.
      {"i16", intake_of<std::int16_t>(1, {32767, -32768, 100, 1, -1}), {32766, -32767, 99, 0, 0}},
      {"u16", intake_of<std::uint16_t>(1, {0, 32768, 65535}), {-32767, 0, 32766}},
      {"u32", intake_of<std::uint32_t>(1, {0u, 2147483648u, 4294967295u}), {-32767, 0, 32767}},
      {"i32", intake_of<std::int32_t>(1, {2147483647, -2147483647 - 1}), {32767, -32767}},
      {"stereo frames", intake_of<float>(2, {1.0f, -1.0f, 1.0f, 1.0f, 0.5f, 0.25f}), {0, 32767, 12287}},
      {"three channels", intake_of<float>(3, {1.0f, 1.0f, 1.0f}), {32767}},
      {"stereo, a partial frame", intake_of<std::int16_t>(2, {1000, 3000, -2000, -4000, 5}), {1999, -2999}},
      {"fewer samples than channels", intake_of<float>(2, {0.5f}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(VoiceIntake, APulseByteBlockCountsWholeSamplesOnly) {
  IntakeRig rig;
  pcmlink::RecordHandlerState record;
  record.callback = mic_intake_callback(rig.state, 1, pcmlink::SampleFormat::I32);
  record.pulse_format = pcmlink::pulse_format::S32LE;
  record.format = pcmlink::SampleFormat::I32;
  std::int32_t samples[2] = {1 << 30, -(1 << 30)};
  std::byte bytes[10] = {};
  std::memcpy(bytes, samples, sizeof samples);
  bytes[8] = std::byte{0x7f};
  bytes[9] = std::byte{0x7f};
  pcmlink::pulse_record_data(record, bytes, sizeof bytes, std::chrono::steady_clock::now());
  EXPECT_EQ(drain_ring(rig.consumer()), (std::vector<std::int16_t>{16383, -16383}));
}

TEST(VoiceIntake, AFullRingKeepsTheOldestAndCountsTheRest) {
  IntakeRig rig;
  std::vector<std::int16_t> waiting(19000, 7);
  ASSERT_EQ(rig.state->producer.push(waiting), 19000u);
  std::vector<std::int16_t> block(480);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i + 1);
  intake_block(*rig.state, 1, std::span<const std::int16_t>(block));
  EXPECT_EQ(rig.consumer().wake_slot().dropped.load(), 280u);
  auto stored = drain_ring(rig.consumer());
  ASSERT_EQ(stored.size(), kSampleRingCapacity);
  EXPECT_EQ(stored[18999], 7);
  // The first 200 of the block, converted: i16 s gives trunc(s * 32767 / 32768).
  for (std::size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(stored[19000 + i], static_cast<std::int16_t>(std::trunc((i + 1) * 32767.0 / 32768.0))) << i;
  }
}

TEST(VoiceIntake, EveryBlockWakesTheRegisteredReaderUnlessTheSlotIsBusy) {
  IntakeRig rig;
  RingWakeSlot& slot = rig.consumer().wake_slot();
  std::vector<float> one{0.25f};
  // No reader yet: stored, no wake kept for a reader that registers later.
  intake_block(*rig.state, 1, std::span<const float>(one));
  auto parker = std::make_shared<RingParker>();
  slot.register_reader(parker);
  EXPECT_FALSE(parker->park_for(std::chrono::milliseconds(1)));
  EXPECT_EQ(rig.consumer().available(), 1u);
  // A block with no whole frame still wakes.
  intake_block(*rig.state, 2, std::span<const float>(one));
  EXPECT_TRUE(parker->park_for(std::chrono::seconds(0)));
  // Two blocks before the reader parks: one wake, not two.
  intake_block(*rig.state, 1, std::span<const float>(one));
  intake_block(*rig.state, 1, std::span<const float>(one));
  EXPECT_TRUE(parker->park_for(std::chrono::seconds(0)));
  EXPECT_FALSE(parker->park_for(std::chrono::milliseconds(1)));
  // While the reader holds the slot the writer does not wait for it and skips the wake.
  {
    std::lock_guard held(slot.mutex);
    auto writer = std::async(std::launch::async, [&] { intake_block(*rig.state, 1, std::span<const float>(one)); });
    ASSERT_EQ(writer.wait_for(testing::kVoiceConditionLimit), std::future_status::ready)
        << "the intake waited for the wake slot's lock";
  }
  EXPECT_FALSE(parker->park_for(std::chrono::milliseconds(1)));
  EXPECT_EQ(rig.consumer().available(), 4u);
}

// The reader's rounds as the processing thread runs them: read, then park. A wake given from
// another thread while the reader is busy between two parks must end its next park at once.
TEST(VoiceIntake, AWakeGivenBetweenParksEndsTheNextParkAtOnce) {
  auto parker = std::make_shared<RingParker>();
  std::promise<void> first_woken, go_on;
  std::promise<bool> second_park;
  std::jthread reader([&] {
    bool woken = parker->park_for(testing::kVoiceConditionLimit);
    first_woken.set_value();
    go_on.get_future().wait();  // busy with the round's samples
    second_park.set_value(woken && parker->park_for(testing::kVoiceConditionLimit));
  });
  parker->unpark();
  first_woken.get_future().wait();
  std::jthread writer([&] { parker->unpark(); });
  writer.join();
  go_on.set_value();
  EXPECT_TRUE(second_park.get_future().get()) << "the wake given between the parks was lost";
  // Both wakes are used up: nothing is left over for a third park.
  EXPECT_FALSE(parker->park_for(std::chrono::milliseconds(1)));
}

// A writer that stores a block and wakes the reader, as fast as it can, against a reader that
// parks whenever it has seen less than was written: every such park must be woken, whatever
// the interleaving of a wake with the reader's return from its previous park.
TEST(VoiceIntake, NoWakeIsLostAgainstAReaderLeavingItsPark) {
  constexpr std::uint64_t kBlocks = 20000;
  auto parker = std::make_shared<RingParker>();
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> missed_parks{0};
  std::jthread reader([&] {
    while (written.load(std::memory_order_acquire) < kBlocks) {
      if (!parker->park_for(testing::kVoiceConditionLimit)) missed_parks.fetch_add(1);
    }
  });
  std::jthread writer([&] {
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
      written.fetch_add(1, std::memory_order_release);
      parker->unpark();
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(missed_parks.load(), 0u);
}

TEST(VoiceIntake, TheReadingEndOutlivesTheWritingEnd) {
  auto ends = make_sample_ring();
  auto consumer = std::move(ends.consumer);
  {
    auto state = std::make_shared<MicCallbackState>(std::move(ends.producer));
    std::vector<std::int16_t> block{32767, -32768};
    intake_block(*state, 1, std::span<const std::int16_t>(block));
  }
  EXPECT_EQ(drain_ring(consumer), (std::vector<std::int16_t>{32766, -32767}));
}

class VoiceErrorReport : public testing::VoiceTest {};

TEST_F(VoiceErrorReport, LogsAllButXrunAndHandsEveryErrorToTheHook) {
  std::vector<ErrorKind> seen;
  auto hook = std::make_shared<const StreamErrorHook>([&](const AudioError& e) { seen.push_back(e.kind); });
  VoiceErrorReporter mic{"mic", hook};
  report_stream_error(mic, AudioError::of(ErrorKind::Xrun));
  report_stream_error(mic, AudioError::with(ErrorKind::DeviceNotAvailable, "gone"));
  report_stream_error(VoiceErrorReporter{"speaker", nullptr}, AudioError::with(ErrorKind::BackendError, "odd"));
  EXPECT_EQ(seen, (std::vector<ErrorKind>{ErrorKind::Xrun, ErrorKind::DeviceNotAvailable}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"[voice] mic error: gone", "[voice] speaker error: odd"}));
}

TEST_F(VoiceErrorReport, TheLossHookAnnouncesLostDevicesOnceTheChannelExists) {
  auto hook = new_stream_loss_hook(audio().device_events, kDirectionInput, 5);
  // Before the channel is opened the hook sends nothing and does not open it.
  (*hook)(AudioError::of(ErrorKind::DeviceNotAvailable));
  auto receiver = audio().device_events->open();
  ASSERT_TRUE(receiver.has_value());
  EXPECT_FALSE(audio().device_events->open().has_value()) << "the channel is made once";
  EXPECT_EQ(receiver->try_receive(), std::nullopt);
  struct Case {
    ErrorKind kind;
    bool announced;
  };
  const std::vector<Case> cases{
      {ErrorKind::DeviceNotAvailable, true}, {ErrorKind::HostUnavailable, true}, {ErrorKind::StreamInvalidated, true},
      {ErrorKind::Xrun, false},              {ErrorKind::DeviceBusy, false},     {ErrorKind::BackendError, false},
  };
  for (const auto& c : cases) {
    (*hook)(AudioError::of(c.kind));
    auto event = receiver->try_receive();
    if (c.announced) {
      ASSERT_TRUE(event.has_value()) << pcmlink::error_kind_name(c.kind);
      EXPECT_EQ(std::get<StreamLost>(*event), (StreamLost{kDirectionInput, 5}));
    } else {
      EXPECT_FALSE(event.has_value()) << pcmlink::error_kind_name(c.kind);
    }
  }
  // Through the reporter of a mic stream: logged, and announced with the stream's generation.
  auto reporter = voice_error_callback(VoiceErrorReporter{"mic", new_stream_loss_hook(audio().device_events, 1, 9)});
  reporter(AudioError::with(ErrorKind::DeviceNotAvailable, "unplugged"));
  auto event = receiver->try_receive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<StreamLost>(*event), (StreamLost{kDirectionInput, 9}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"[voice] mic error: unplugged"}));
}

}  // namespace
}  // namespace venlox::engine::voice
