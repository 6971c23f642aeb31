#pragma once
// The call tones: a sound repeated back to back on the sound-effect output until it is stopped.
// Each tone has one record; a start runs one detached loop thread unless one is registered, a
// stop raises that thread's own stop flag and forgets it, so a start right after a stop begins a
// new loop at once while the old one winds down. A loop thread polls its flag every 0.1 s, which
// bounds both the silence after a stop and the gap between two repetitions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "venlox/engine/voice/effects/sfx_mixer.hpp"

namespace venlox::engine::voice {

inline constexpr std::chrono::milliseconds kLoopPoll{100};

struct LoopingSound {
  LoopingSound(std::string sound_name, std::span<const std::uint8_t> sound_bytes)
      : name(std::move(sound_name)), sound(sound_bytes) {}
  const std::string name;  // "ring" or "ringback"; named in the failure lines
  const std::span<const std::uint8_t> sound;
  std::mutex mutex;  // guards active_stop and nothing else
  // The stop flag of the loop started last; set true at most once, never cleared.
  std::shared_ptr<std::atomic<bool>> active_stop;
};

// What a loop thread owns; releasing it releases the output and the flag.
struct LoopPackage {
  std::shared_ptr<SfxMixer> output;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LoopingSound> sound;
};

// Gives the sound-effect output, or none when none can be opened.
using SfxOutputSource = std::function<std::shared_ptr<SfxMixer>()>;
// Runs the body on a new thread it does not wait for; the error is the system's text.
using LoopThreadStarter = std::function<std::expected<void, std::string>(std::function<void()> body)>;
std::expected<void, std::string> start_detached_thread(std::function<void()> body);

void start_looping_sound(const std::shared_ptr<LoopingSound>& sound, const SfxOutputSource& output,
                         const LoopThreadStarter& start_thread = start_detached_thread);
void stop_looping_sound(LoopingSound& sound);
void looping_sound_thread(LoopPackage package);

}  // namespace venlox::engine::voice
