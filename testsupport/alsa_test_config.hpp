#pragma once
// A private ALSA configuration with test PCMs for the audio library's tests and benchmarks:
//   vtest_null   ALSA's null plugin: untimed, playback discarded, capture yields zeros
//   vtest_file   the file plugin over null: what is played lands in played_file
//   vtest_pulse  the PulseAudio plugin, to a private server (real-time pacing)
//   default      vtest_file
// A name hint is ALSA's "NAME…|DESC…|IOID…" record, so a hint's direction rides in after its
// description; the namehint entry adds a second hint named vtest_null, for capture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace venlox::testing {

std::string alsa_test_config_text(const std::filesystem::path& played_file,
                                  const std::optional<std::filesystem::path>& pulse_socket);

struct AlsaTestConfig {
  std::filesystem::path folder;
  std::filesystem::path file;         // the configuration
  std::filesystem::path played_file;  // what vtest_file played

  // Writes the configuration into a scratch folder and points ALSA_CONFIG_PATH at ALSA's own
  // configuration and then it. ALSA reads it at its next load, so call it while no ALSA host
  // lives, and before the process starts threads (it changes the environment).
  static AlsaTestConfig install(const std::string& name, const std::optional<std::filesystem::path>& pulse_socket);

  std::vector<std::uint8_t> played() const;
};

}  // namespace venlox::testing
