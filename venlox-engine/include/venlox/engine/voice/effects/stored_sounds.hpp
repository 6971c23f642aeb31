#pragma once
// The sounds stored in the program: seven short effects the interface plays by name, and the
// call tone that both the ring and the ringback repeat. Each is a complete WAV file (16-bit PCM,
// canonical 44-byte header), written at build time by venlox_sound_generator.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace venlox::engine::voice {

struct StoredSound {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// "ping", "join", "leave", "mute", "unmute", "deafen", "undeafen", in that order.
std::span<const StoredSound> stored_effects();
// The effect named exactly so (byte for byte, case-sensitive); none for any other name.
std::optional<std::span<const std::uint8_t>> effect_sound(std::string_view name);
std::span<const std::uint8_t> ring_sound();

}  // namespace venlox::engine::voice
