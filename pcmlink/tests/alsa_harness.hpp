#pragma once
// What the ALSA tests share: a private ALSA configuration with test PCMs, installed in the test
// process before its first ALSA host loads the configuration, and suites with and without the
// private PulseAudio server the "vtest_pulse" PCM plays to.
//   vtest_null   ALSA's null plugin: untimed, playback discarded, capture yields zeros
//   vtest_file   the file plugin over null: what is played lands in played_file()
//   vtest_pulse  the PulseAudio plugin, to the suite's private server (real-time pacing)
//   default      vtest_file
// A name hint is ALSA's "NAME…|DESC…|IOID…" record, so a hint's direction rides in after its
// description; the namehint entry adds a second hint named vtest_null.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "pcmlink/alsa/host.hpp"
#include "pcmlink/stream.hpp"
#include "pulse_harness.hpp"
#include "scratch_dir.hpp"

namespace pcmlink::testing {

inline std::string alsa_test_config_text(const std::filesystem::path& played_file,
                                         const std::optional<std::filesystem::path>& pulse_socket) {
  std::string text =
      "pcm.vtest_null {\n"
      "  type null\n"
      "  hint { show on description \"Venlox test silence\" }\n"
      "}\n"
      "pcm.vtest_file {\n"
      "  type file\n"
      "  slave.pcm \"null\"\n"
      "  file \"" + played_file.string() + "\"\n"
      "  format \"raw\"\n"
      "  hint { show on description \"Venlox test recorder|IOIDOutput\" }\n"
      "}\n"
      "pcm.vtest_pulse {\n"
      "  type pulse\n";
  if (pulse_socket) text += "  server \"unix:" + pulse_socket->string() + "\"\n";
  text +=
      "  hint { show on description \"Venlox test sound server\" }\n"
      "}\n"
      "pcm.!default \"vtest_file\"\n"
      "namehint.pcm.vtest_null_capture \"vtest_null|Venlox test silence, recorded|IOIDInput\"\n";
  return text;
}

struct AlsaTestConfig {
  std::filesystem::path folder;
  std::filesystem::path file;         // the configuration
  std::filesystem::path played_file;  // what vtest_file played

  // Writes the configuration and points ALSA at it, after ALSA's own. Called while no ALSA host
  // lives and before the suite starts threads, so ALSA reads it at the next host's load.
  static AlsaTestConfig install(const std::string& suite, const std::optional<std::filesystem::path>& pulse_socket) {
    AlsaTestConfig config;
    config.folder = venlox::testing::scratch_dir("alsa", suite);
    config.file = config.folder / "alsa-test.conf";
    config.played_file = config.folder / "played.raw";
    std::ofstream(config.file) << alsa_test_config_text(config.played_file, pulse_socket);
    ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + config.file.string()).c_str(), 1);
    return config;
  }

  std::vector<std::uint8_t> played() const {
    std::ifstream in(played_file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Drops a built stream: it stops, and its threads are joined, before this returns.
inline void release_stream(std::expected<AudioStream, AudioError>& stream) {
  stream = std::unexpected(AudioError::of(ErrorKind::Other));
}

inline const char* suite_name() { return ::testing::UnitTest::GetInstance()->current_test_suite()->name(); }

// A suite on the test PCMs without a sound server; each test gets an ALSA host.
class AlsaSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config_ = AlsaTestConfig::install(suite_name(), std::nullopt); }
  void SetUp() override {
    auto host = alsa_host_state_new();
    ASSERT_TRUE(host.has_value()) << audio_error_text(host.error());
    host_ = *host;
  }
  AudioDevice device(const std::string& pcm_name) const {
    return AudioDevice{AlsaDevice{pcm_name, std::nullopt, AlsaDirectionHint::Both, host_}};
  }

  inline static AlsaTestConfig config_;
  std::shared_ptr<AlsaHostState> host_;
};

// The same with the suite's private PulseAudio server behind vtest_pulse.
class AlsaPulseSuite : public PulseServerSuite {
 protected:
  static void SetUpTestSuite() {
    PulseServerSuite::SetUpTestSuite();
    if (server_) config_ = AlsaTestConfig::install(suite_name(), server_->socket_path());
  }
  void SetUp() override {
    PulseServerSuite::SetUp();
    auto host = alsa_host_state_new();
    ASSERT_TRUE(host.has_value()) << audio_error_text(host.error());
    host_ = *host;
  }
  AudioDevice device(const std::string& pcm_name) const {
    return AudioDevice{AlsaDevice{pcm_name, std::nullopt, AlsaDirectionHint::Both, host_}};
  }

  inline static AlsaTestConfig config_;
  std::shared_ptr<AlsaHostState> host_;
};

}  // namespace pcmlink::testing
