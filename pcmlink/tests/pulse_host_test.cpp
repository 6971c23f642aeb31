/*
 * Runs the device and stream interface, which is not tied to one sound system, against a private
 * PulseAudio server. Devices are listed through an AudioHost made from the fixture's client and
 * compared with what the server reports directly. Typed streams are then opened on the listed
 * devices and must keep calling back with whole frames. The last suite kills its server and checks
 * the error that the next listing gives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pcmlink/device.hpp"
#include "pcmlink/stream.hpp"
#include "pulse_harness.hpp"

namespace pcmlink {
namespace {

using testing::eventually;
using venlox::testing::PulseServer;

using PulseHostDevices = testing::PulseServerSuite;

TEST_F(PulseHostDevices, SinksThenSourcesWithTheMonitors) {
  auto devices = enumerate_devices(AudioHost{client()});
  ASSERT_TRUE(devices.has_value()) << audio_error_text(devices.error());
  auto sources = list_sources(client());
  ASSERT_TRUE(sources.has_value());
  // The server's one sink, then every source in the server's order.
  ASSERT_EQ(devices->size(), 1 + sources->size());
  EXPECT_TRUE(std::holds_alternative<PulseSinkDevice>((*devices)[0].backend));
  EXPECT_EQ(device_id((*devices)[0]), PulseServer::kSinkName);
  std::vector<std::string> listed;
  // The sink takes place 0, so device i must match source i - 1 in name and order.
  for (std::size_t i = 1; i < devices->size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<PulseSourceDevice>((*devices)[i].backend));
    EXPECT_TRUE(device_has_input((*devices)[i]));
    EXPECT_EQ(device_id((*devices)[i]), (*sources)[i - 1].name);
    listed.push_back(device_id((*devices)[i]));
  }
  for (std::string name : {std::string(PulseServer::kSinkName) + ".monitor", std::string(PulseServer::kNullSourceName),
                           std::string(PulseServer::kPipeSourceName)}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  }
  // The default configuration must follow the sink's own sample format, channel count and rate.
  auto config = device_default_output_config((*devices)[0]);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->sample_format, SampleFormat::I16);
  EXPECT_EQ(config->channels, PulseServer::kChannels);
  EXPECT_EQ(config->sample_rate, PulseServer::kRate);
}

TEST_F(PulseHostDevices, TypedStreamsPlayOnTheServer) {
  auto devices = enumerate_devices(AudioHost{client()});
  ASSERT_TRUE(devices.has_value());
  const AudioDevice* sink = &(*devices)[0];
  // Both pointers lead into the devices vector, which must stay unchanged while they are used.
  const AudioDevice* null_source = nullptr;
  for (const AudioDevice& device : *devices) {
    if (device_id(device) == PulseServer::kNullSourceName) null_source = &device;
  }
  ASSERT_NE(null_source, nullptr);

  // The counters are atomic because the stream callbacks update them while the test polls. They
  // are declared before the streams that use them, so the streams are destroyed first.
  std::atomic<int> output_blocks{0};
  std::atomic<bool> wrong_length{false};
  OutputDataCallback<float> fill = [&](std::span<float> samples, const OutputCallbackInfo&) {
    // A typed block must hold complete frames: a sample count that is not a multiple of the
    // channel count would shift the channels.
    if (samples.size() % PulseServer::kChannels != 0) wrong_length = true;
    for (float& sample : samples) sample = 0.5f;
    output_blocks.fetch_add(1);
  };
  std::atomic<int> errors{0};
  auto count_error = [&](AudioError) { errors.fetch_add(1); };
  auto output = build_output_stream<float>(*sink, StreamParams{BufferSizeRequest::fixed(480), PulseServer::kRate, 2},
                                           fill, count_error);
  ASSERT_TRUE(output.has_value()) << audio_error_text(output.error());
  ASSERT_TRUE(stream_play(*output).has_value());

  std::atomic<int> input_blocks{0};
  InputDataCallback<std::int16_t> record = [&](std::span<const std::int16_t> samples, const InputCallbackInfo&) {
    if (samples.size() % PulseServer::kChannels != 0) wrong_length = true;
    input_blocks.fetch_add(1);
  };
  auto input = build_input_stream<std::int16_t>(
      *null_source, StreamParams{BufferSizeRequest::fixed(480), PulseServer::kRate, 2}, record, count_error);
  ASSERT_TRUE(input.has_value()) << audio_error_text(input.error());
  ASSERT_TRUE(stream_play(*input).has_value());
  // Both streams run at the same time and must each reach ten blocks, so neither direction may
  // starve the other.
  EXPECT_TRUE(eventually([&] { return output_blocks.load() >= 10 && input_blocks.load() >= 10; }));
  EXPECT_FALSE(wrong_length.load());
  EXPECT_EQ(errors.load(), 0);
}

using PulseHostLost = testing::PulseServerSuite;

// A suite name of its own gives this test a server of its own, so killing it leaves the other
// suite alone. Sinks are listed before sources, which is why the error names the sinks. The
// successful listing beforehand shows that the connection worked until the kill.
TEST_F(PulseHostLost, ListingAfterTheServerIsKilledFailsWithTheSinkContext) {
  AudioHost host{client()};
  ASSERT_TRUE(enumerate_devices(host).has_value());
  server().kill9();
  auto devices = enumerate_devices(host);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().kind, ErrorKind::StreamInvalidated);
  EXPECT_EQ(audio_error_text(devices.error()), "Failed to list sinks: PulseAudio disconnected");
}

}  // namespace
}  // namespace pcmlink
