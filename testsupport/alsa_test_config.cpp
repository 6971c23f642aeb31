/*
 * Builds an ALSA configuration as text, writes it to a scratch folder and names it last in
 * ALSA_CONFIG_PATH, then reads back the raw bytes the file plugin recorded. The install step comes
 * first, as it sets the path that both the configuration and the read-back use.
 */
#include "alsa_test_config.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "scratch_dir.hpp"

namespace venlox::testing {

std::string alsa_test_config_text(const std::filesystem::path& played_file,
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
  // Without a socket the line is left out, and the plugin chooses its server by its own defaults.
  if (pulse_socket) text += "  server \"unix:" + pulse_socket->string() + "\"\n";
  text +=
      "  hint { show on description \"Venlox test sound server\" }\n"
      "}\n"
      "pcm.!default \"vtest_file\"\n"
      "namehint.pcm.vtest_null_capture \"vtest_null|Venlox test silence, recorded|IOIDInput\"\n";
  return text;
}

AlsaTestConfig AlsaTestConfig::install(const std::string& name,
                                       const std::optional<std::filesystem::path>& pulse_socket) {
  AlsaTestConfig config;
  config.folder = scratch_dir("alsa", name);
  config.file = config.folder / "alsa-test.conf";
  config.played_file = config.folder / "played.raw";
  // The stream is a temporary, so the file is complete and closed when this statement ends.
  std::ofstream(config.file) << alsa_test_config_text(config.played_file, pulse_socket);
  ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + config.file.string()).c_str(), 1);
  return config;
}

std::vector<std::uint8_t> AlsaTestConfig::played() const {
  // A missing file gives an empty vector, the same as an empty recording.
  std::ifstream in(played_file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace venlox::testing
