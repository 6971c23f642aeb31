#pragma once
// What the sound-effect tests share: WAV files made on the spot, the "[sfx] " lines of the
// diagnostics log, the threads of this process by name, and a mixer pulled block by block.
#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "venlox/engine/voice/effects/sfx_mixer.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice::testing {

// A canonical 16-bit PCM WAV file of the interleaved samples.
inline std::vector<std::uint8_t> wav_bytes(std::uint16_t channels, std::uint32_t rate,
                                           const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  tag("RIFF");
  u32(36 + data_size);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(channels * 2);
  u16(16);
  tag("data");
  u32(data_size);
  for (auto s : samples) u16(static_cast<std::uint16_t>(s));
  return out;
}

// The "[sfx] " lines of the log in `dir`.
inline std::vector<std::string> sfx_lines(const std::filesystem::path& dir) {
  std::ifstream in(dir / "venlox.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return tagged_lines(text.str(), "[sfx] ");
}

inline std::size_t count_starting_with(const std::vector<std::string>& lines, const std::string& start) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.starts_with(start);
  return n;
}

// Threads of this process whose name is `name`.
inline int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    count += text == name;
  }
  return count;
}

// The next `frames` frames of the mixer's output.
inline std::vector<float> pull(SfxMixer& mixer, std::size_t frames) {
  std::vector<float> out(frames * mixer.shape().channels);
  mixer.mix(out);
  return out;
}

inline std::size_t audible(std::span<const float> samples) {
  std::size_t n = 0;
  for (float s : samples) n += s != 0.0f;
  return n;
}

}  // namespace venlox::engine::voice::testing
