#pragma once
// The call tones: a sound repeated back to back on the sound-effect output until it is stopped.
// Each tone has one record; a start runs one loop thread unless one is registered, a stop
// raises that thread's own stop flag and forgets it, so a start right after a stop begins a new
// loop at once while the old one winds down. A loop thread polls its flag every 0.1 s, which
// bounds both the silence after a stop and the gap between two repetitions. The record owns its
// loop threads: when it goes it stops the running one and waits for every one to end.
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
#include "venlox/engine/voice/owned_threads.hpp"

namespace venlox::engine::voice {

inline constexpr std::chrono::milliseconds kLoopPoll{100};

struct LoopingSound {
  LoopingSound(std::string sound_name, std::span<const std::uint8_t> sound_bytes)
      : name(std::move(sound_name)), sound(sound_bytes) {}
  LoopingSound(const LoopingSound&) = delete;
  LoopingSound& operator=(const LoopingSound&) = delete;
  ~LoopingSound();
  const std::string name;  // "ring" or "ringback"; named in the failure lines
  const std::span<const std::uint8_t> sound;
  std::mutex mutex;  // guards active_stop and nothing else
  // The stop flag of the loop started last; set true at most once, never cleared.
  std::shared_ptr<std::atomic<bool>> active_stop;
  // Last, so the threads are joined while the rest still stands.
  OwnedThreads loops;
};

// What a loop thread owns; releasing it releases the output and the flag. It names the record's
// sound but never holds the record, which waits for the thread when it goes.
struct LoopPackage {
  std::shared_ptr<SfxMixer> output;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string name;
  std::span<const std::uint8_t> sound;
};

// Gives the sound-effect output, or none when none can be opened.
using SfxOutputSource = std::function<std::shared_ptr<SfxMixer>()>;
// Runs the body on a new thread; the error is the system's text. None: the record's own
// threads run it.
using LoopThreadStarter = std::function<std::expected<void, std::string>(std::function<void()> body)>;

void start_looping_sound(const std::shared_ptr<LoopingSound>& sound, const SfxOutputSource& output,
                         const LoopThreadStarter& start_thread = {});
void stop_looping_sound(LoopingSound& sound);
void looping_sound_thread(LoopPackage package);

}  // namespace venlox::engine::voice
