// Writes the program's sound effects and call tone as a C++ source of byte arrays: eight
// canonical 16-bit PCM WAV files synthesized here (chimes and tones), so the program ships no
// sound files of anyone else. Usage: venlox_sound_generator <output.cpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

struct SoundSpec {
  const char* symbol;
  const char* name;
  std::uint16_t channels;
  std::uint32_t rate;
  std::uint32_t frames;
  // The sample at time t (seconds) of a sound lasting `length` seconds, in -1..1.
  std::function<double(double t, double length)> wave;
};

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A short rise, then a straight fade to nothing at the very end: audible for the whole length.
double fade_envelope(double t, double length) {
  const double attack = 0.004;
  double rise = t < attack ? t / attack : 1.0;
  return rise * (1.0 - t / length);
}

// A bell-like note: a fundamental with two softer overtones.
double chime(double frequency, double t) {
  return 0.6 * std::sin(kTwoPi * frequency * t) + 0.25 * std::sin(kTwoPi * 2.0 * frequency * t) +
         0.15 * std::sin(kTwoPi * 3.0 * frequency * t);
}

// Two notes, the second entering at `split` of the length; both ring until the end.
std::function<double(double, double)> two_note_chime(double first, double second, double split) {
  return [=](double t, double length) {
    double value = chime(first, t);
    if (t >= split * length) value = 0.5 * value + 0.5 * chime(second, t);
    return 0.5 * fade_envelope(t, length) * value;
  };
}

// A tone whose pitch glides from `from` to `to` (Hz) over the length.
std::function<double(double, double)> glide(double from, double to) {
  return [=](double t, double length) {
    // The phase is the integral of the linearly changing frequency.
    double phase = kTwoPi * (from * t + (to - from) * t * t / (2.0 * length));
    return 0.45 * fade_envelope(t, length) * std::sin(phase);
  };
}

// The call tone: a bright 0.1 s "ding" that marks where each repetition begins, then two close
// tones warbling together, never dropping to silence inside the sound; short fades at both ends
// let repetitions join without clicks.
double ring_wave(double t, double length) {
  const double edge = 0.01;
  const double marker = 0.1;
  double gate = std::min({1.0, t / edge, (length - t) / edge});
  if (t < marker) return 0.4 * gate * std::sin(kTwoPi * 1318.5 * t);
  double warble = 0.7 + 0.3 * std::sin(kTwoPi * 20.0 * t);
  return 0.4 * gate * warble * (0.5 * std::sin(kTwoPi * 440.0 * t) + 0.5 * std::sin(kTwoPi * 480.0 * t));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}
// GCC 12 inlines this insert into the vector wav_file reserves and reports it as writing into
// a region of size 0, a false report of that compiler.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

// RIFF/WAVE with the 44-byte header: "fmt " of 16 bytes (PCM, 16-bit), then "data" and nothing after.
std::vector<std::uint8_t> wav_file(const SoundSpec& spec) {
  const std::uint32_t block = spec.channels * 2u;
  const std::uint32_t data_size = spec.frames * block;
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_size);
  put_tag(out, "RIFF");
  put_u32(out, 36 + data_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, spec.channels);
  put_u32(out, spec.rate);
  put_u32(out, spec.rate * block);
  put_u16(out, static_cast<std::uint16_t>(block));
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, data_size);
  const double length = static_cast<double>(spec.frames) / spec.rate;
  for (std::uint32_t frame = 0; frame < spec.frames; ++frame) {
    double value = std::clamp(spec.wave(static_cast<double>(frame) / spec.rate, length), -1.0, 1.0);
    auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
    for (std::uint16_t c = 0; c < spec.channels; ++c) put_u16(out, static_cast<std::uint16_t>(sample));
  }
  return out;
}

void write_array(std::ofstream& out, const char* symbol, const std::vector<std::uint8_t>& bytes) {
  out << "alignas(4) const std::uint8_t " << symbol << "[" << bytes.size() << "] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(bytes[i]) << ",";
  }
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  const std::vector<SoundSpec> effects = {
      {"kPing", "ping", 2, 44100, 12572, two_note_chime(1318.5, 1760.0, 0.18)},
      {"kJoin", "join", 2, 44100, 13098, two_note_chime(659.3, 987.8, 0.35)},
      {"kLeave", "leave", 2, 44100, 10368, two_note_chime(987.8, 659.3, 0.35)},
      {"kMute", "mute", 1, 48000, 6192, glide(880.0, 520.0)},
      {"kUnmute", "unmute", 1, 48000, 6192, glide(520.0, 880.0)},
      {"kDeafen", "deafen", 1, 48000, 6672, glide(660.0, 330.0)},
      {"kUndeafen", "undeafen", 1, 48000, 6672, glide(330.0, 660.0)},
  };
  const SoundSpec ring{"kRing", "ring", 2, 44100, 79308, ring_wave};

  std::ofstream out(argv[1], std::ios::trunc);
  out << "// Written by venlox_sound_generator at build time; not edited by hand.\n"
      << "#include \"venlox/engine/voice/effects/stored_sounds.hpp\"\n\n"
      << "namespace venlox::engine::voice {\n\nnamespace {\n\n";
  for (const auto& spec : effects) write_array(out, spec.symbol, wav_file(spec));
  write_array(out, ring.symbol, wav_file(ring));
  out << "\nconst StoredSound kEffects[] = {\n";
  for (const auto& spec : effects) out << "    {\"" << spec.name << "\", " << spec.symbol << "},\n";
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const StoredSound> stored_effects() { return kEffects; }\n"
      << "std::span<const std::uint8_t> ring_sound() { return kRing; }\n\n"
      << "}  // namespace venlox::engine::voice\n";
  out.close();
  return out ? 0 : 1;
}
