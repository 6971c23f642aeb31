#include <gtest/gtest.h>
#include <alsa/asoundlib.h>

#include <fstream>

#include "alsa_harness.hpp"
#include "pcmlink/device.hpp"

namespace pcmlink {
namespace {

// ALSA's configuration is process-wide: these tests hold no host of their own between tests.
class AlsaHostLifetime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config_ = testing::AlsaTestConfig::install(testing::suite_name(), std::nullopt); }
  inline static testing::AlsaTestConfig config_;
};

TEST_F(AlsaHostLifetime, TheConfigurationLoadsWithTheFirstHostAndGoesWithTheLast) {
  ASSERT_EQ(alsa_live_host_count(), 0u);
  auto made = alsa_host_new();
  ASSERT_TRUE(made.has_value()) << audio_error_text(made.error());
  std::optional<AudioHost> first(std::move(*made));
  EXPECT_EQ(alsa_live_host_count(), 1u);
  snd_config_t* loaded = snd_config;
  ASSERT_NE(loaded, nullptr);

  // A changed file would be read again by a new load; a second host does not load.
  std::ofstream(config_.file, std::ios::app) << "pcm.later_added { type null }\n";
  made = alsa_host_new();
  ASSERT_TRUE(made.has_value());
  std::optional<AudioHost> second(std::move(*made));
  EXPECT_EQ(alsa_live_host_count(), 2u);
  EXPECT_EQ(snd_config, loaded);
  snd_config_t* added = nullptr;
  EXPECT_LT(snd_config_search(snd_config, "pcm.later_added", &added), 0);

  // Devices keep the host's state alive after the host itself goes.
  auto listed = enumerate_devices(*first);
  ASSERT_TRUE(listed.has_value());
  std::optional<std::vector<AudioDevice>> devices(std::move(*listed));
  first.reset();
  second.reset();
  EXPECT_EQ(alsa_live_host_count(), 1u);
  devices.reset();
  EXPECT_EQ(alsa_live_host_count(), 0u);
  EXPECT_EQ(snd_config, nullptr);

  // The next first host reads the changed file.
  auto again = alsa_host_new();
  ASSERT_TRUE(again.has_value());
  EXPECT_GE(snd_config_search(snd_config, "pcm.later_added", &added), 0);
}

TEST_F(AlsaHostLifetime, TheListHoldsTheTestHintsInTheirOrder) {
  auto host = alsa_host_new();
  ASSERT_TRUE(host.has_value());
  auto devices = enumerate_devices(*host);
  ASSERT_TRUE(devices.has_value());
  struct Listed {
    std::string name;
    std::optional<std::string> description;
    AlsaDirectionHint direction;
    bool has_input, has_output;
  };
  std::vector<Listed> ours;
  for (const AudioDevice& device : *devices) {
    const auto& alsa = std::get<AlsaDevice>(device.backend);
    EXPECT_EQ(device_id(device), alsa.pcm_name);
    if (alsa.pcm_name.rfind("vtest_", 0) == 0) {
      ours.push_back({alsa.pcm_name, alsa.description, alsa.direction, device_has_input(device), device_has_output(device)});
    }
  }
  // Among the system's plugins (null, pulse, ...) the file's PCMs in the file's order, then the
  // extra hint of the same name as vtest_null.
  ASSERT_EQ(ours.size(), 4u);
  EXPECT_GT(devices->size(), ours.size());
  EXPECT_EQ(ours[0].name, "vtest_null");
  EXPECT_EQ(ours[0].description, "Venlox test silence");
  EXPECT_EQ(ours[0].direction, AlsaDirectionHint::Both);
  EXPECT_TRUE(ours[0].has_input && ours[0].has_output);
  EXPECT_EQ(ours[1].name, "vtest_file");
  EXPECT_EQ(ours[1].description, "Venlox test recorder");
  EXPECT_EQ(ours[1].direction, AlsaDirectionHint::PlaybackOnly);
  EXPECT_TRUE(!ours[1].has_input && ours[1].has_output);
  EXPECT_EQ(ours[2].name, "vtest_pulse");
  EXPECT_EQ(ours[2].direction, AlsaDirectionHint::Both);
  EXPECT_EQ(ours[3].name, "vtest_null");
  EXPECT_EQ(ours[3].description, "Venlox test silence, recorded");
  EXPECT_EQ(ours[3].direction, AlsaDirectionHint::CaptureOnly);
  EXPECT_TRUE(ours[3].has_input && !ours[3].has_output);
}

}  // namespace
}  // namespace pcmlink
