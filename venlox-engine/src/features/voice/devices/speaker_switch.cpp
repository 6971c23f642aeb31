/*
 * Switches the speaker and opens microphones on the blocking pool, and decides when a device in
 * use needs reopening. A speaker switch empties the slot under the locks, opens the device on the
 * pool with no lock held, then installs the result under the locks again. A fresh generation
 * number marks each speaker opening; the reopen decision looks for a device's number among the
 * failed ones. Exceptions from the opening work come back as error values, so callers handle one
 * kind of failure.
 */
#include "venlox/engine/voice/devices/speaker_switch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"

namespace venlox::engine::voice {

namespace {

using SpeakerTaskResult = std::expected<SpeakerOpening, core::CoreError>;

// The opening task's body with its abnormal end caught at its edge. In an optional, since a
// result handed back from the blocking pool must have an empty state.
std::optional<SpeakerTaskResult> run_speaker_task(VoiceAudio& audio, SpeakerOpenRequest request,
                                                  const CallSpeakerOpen& open) {
  try {
    return open_speaker_device_task(audio, std::move(request), open);
  } catch (const std::exception& failure) {
    return std::unexpected(speaker_init_panic_error(failure.what()));
  } catch (...) {
    return std::unexpected(speaker_init_panic_error("unknown failure"));
  }
}

boost::asio::awaitable<void> release_output(boost::asio::thread_pool& pool, std::optional<SpeakerStream> output) {
  if (!output) co_return;
  auto released = release_stream_on(pool, std::move(output->stream));
  co_await std::move(released);
}

// Two empty choices count as equal, while an empty choice and a named device differ.
bool same_device(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

core::CoreError speaker_init_panic_error(std::string_view failure) {
  return core::CoreError::message(fmt::format("speaker init panicked: {}", failure));
}

core::CoreError audio_init_panic_error(std::string_view failure) {
  return core::CoreError::message(fmt::format("audio init panicked: {}", failure));
}

// With reopen set, this replaces an output that is already open and does nothing without one.
// Otherwise it selects a device and opens it even when the slot is empty. A failed opening leaves
// the slot without output and without a requested device, unless another switch filled it
// meanwhile.
boost::asio::awaitable<std::expected<void, core::CoreError>> switch_speaker_output(
    VoiceCallState& call, SpeakerSwitchDeps deps, std::optional<std::string> requested, bool reopen) {
  SpeakerSlot& slot = *call.speaker;
  SpeakerOpenRequest request;
  {
    // Lock order here and below: the call's lock, then the slot's mutex. Awaiting happens only
    // before the plain mutex is taken.
    auto call_guard = co_await call.lock.lock();
    std::lock_guard slot_guard(slot.mutex);
    const bool open = slot.output.has_value();
    if (reopen && !open) co_return std::expected<void, core::CoreError>{};
    // Compares the choices, not the devices opened: asking for "usb" again is a no-op while the
    // slot's output was opened for "usb", even if its opened name differs.
    if (!reopen && open && same_device(requested, slot.requested_device)) co_return std::expected<void, core::CoreError>{};
    // A reader of the slot sees the old output, none, or the new one: never a half-built one.
    request.previous = std::exchange(slot.output, std::nullopt);
    slot.requested_device.reset();
    slot.opened_device_name.reset();
    slot.generation = 0;
    slot.sample_rate = 0;
    slot.channels = 0;
    request.mixer = slot.mixer;
  }
  // Copied, not moved: the choice is stored in the slot once the device is open.
  request.requested = requested;
  request.generation = take_stream_generation(*deps.audio);
  const std::uint64_t generation = request.generation;
  auto task = [audio = deps.audio, request = std::move(request), open = deps.open]() mutable {
    return run_speaker_task(*audio, std::move(request), open);
  };
  std::optional<SpeakerTaskResult> outcome;
  try {
    auto opening = core::on_blocking_pool(*deps.blocking_pool, std::move(task));
    outcome = co_await std::move(opening);
  } catch (const std::exception& failure) {
    // The blocking job itself failed (the pool could not run it).
    outcome = std::unexpected(speaker_init_panic_error(failure.what()));
  }
  SpeakerTaskResult& opened = *outcome;
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  std::optional<SpeakerStream> to_release;
  {
    auto call_guard = co_await call.lock.lock();
    if (reopen && !call.call_active) {
      // The call ended while the device opened: the new output is not wanted.
      to_release = std::move(opened->stream);
    } else {
      std::lock_guard slot_guard(slot.mutex);
      // Whatever another switch installed meanwhile goes; it is released once both locks are
      // let go, since dropping a stream waits for its thread and the sound server.
      to_release = std::exchange(slot.output, std::move(opened->stream));
      // Read through the slot, because the stream has just been moved out of the opening result.
      slot.sample_rate = slot.output->sample_rate;
      slot.channels = slot.output->channels;
      slot.requested_device = std::move(requested);
      slot.opened_device_name = std::move(opened->device_name);
      slot.generation = generation;
    }
  }
  auto released = release_output(*deps.blocking_pool, std::move(to_release));
  co_await std::move(released);
  co_return std::expected<void, core::CoreError>{};
}

boost::asio::awaitable<std::expected<OpenedMic, core::CoreError>> open_mic_on_pool(boost::asio::thread_pool& pool,
                                                                                  std::shared_ptr<VoiceAudio> audio,
                                                                                  std::string requested,
                                                                                  std::uint64_t generation) {
  using MicResult = std::expected<OpenedMic, core::CoreError>;
  // The job carries its own reference to the audio state and its own name string, as it runs on
  // another thread.
  auto task = [audio, requested = std::move(requested), generation]() -> std::optional<MicResult> {
    try {
      return open_mic_device_task(*audio, requested, generation);
    } catch (const std::exception& failure) {
      return std::unexpected(audio_init_panic_error(failure.what()));
    } catch (...) {
      return std::unexpected(audio_init_panic_error("unknown failure"));
    }
  };
  std::optional<MicResult> outcome;
  try {
    auto opening = core::on_blocking_pool(pool, std::move(task));
    outcome = co_await std::move(opening);
  } catch (const std::exception& failure) {
    outcome = std::unexpected(audio_init_panic_error(failure.what()));
  }
  co_return std::move(*outcome);
}

std::chrono::steady_clock::time_point reopen_clock_now() { return std::chrono::steady_clock::now(); }

// A changed choice outranks a lost device and ignores the time limit. Without a resolved name
// nothing counts as moved; without an opened name, any resolved one does.
bool should_reopen_device(const DeviceInUse& in_use, const std::optional<std::string>& resolved,
                          std::span<const std::uint64_t> failed,
                          std::optional<std::chrono::steady_clock::time_point>& last_reopen, std::string_view kind,
                          const ReopenClock& now) {
  const bool lost = std::find(failed.begin(), failed.end(), in_use.generation) != failed.end();
  const bool moved = resolved && (!in_use.opened_device_name || *resolved != *in_use.opened_device_name);
  std::string_view reason;
  if (moved) {
    reason = "choice now resolves to another device";
  } else if (lost) {
    reason = "device lost";
    // Whole seconds, cut off: a loss 1.9 s after the last reopen counts as 1 and is refused, one
    // at 2.0 s is reopened. A refusal leaves the recorded time as it was, so repeated failures do
    // not extend the wait.
    if (last_reopen && std::chrono::duration_cast<std::chrono::seconds>(now() - *last_reopen).count() < 2) {
      core::diag_logf("[voice] {} device failed again right after its reopen; leaving it", kind);
      return false;
    }
  } else {
    return false;
  }
  core::diag_logf("[voice] {} {}; reopening", kind, reason);
  last_reopen = now();
  return true;
}

}  // namespace venlox::engine::voice
