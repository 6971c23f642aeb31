#pragma once
// What the voice stream openers share: the text of a buffer request in log lines, the two
// buffer attempts every voice stream is built with (a fixed buffer first, then the host's
// default), and the open of a chosen device with one fallback to the host's default device when
// a saved device fails. All of it blocks on the audio host: call it from blocking threads only.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pcmlink/error.hpp"
#include "pcmlink/model.hpp"
#include "pcmlink/stream.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"

namespace venlox::engine::voice {

// "Default" or "Fixed(<frames>)".
std::string buffer_request_text(const pcmlink::BufferSizeRequest& request);

// The fixed buffer the opener asks for first; then the host's default.
struct BufferAttempts {
  pcmlink::BufferSizeRequest first;
  pcmlink::BufferSizeRequest second = pcmlink::BufferSizeRequest::host_default();
};

struct BuiltStream {
  pcmlink::AudioStream stream;
  pcmlink::BufferSizeRequest buffer;
};

using StreamBuild = std::function<std::expected<pcmlink::AudioStream, pcmlink::AudioError>(const pcmlink::BufferSizeRequest&)>;

// Builds with the first request and, when the library rejects it, logs
// "[voice] <label> buffer <request> rejected (<error>); trying the next" and builds with the
// second; both rejected give "build <label> stream: <last error>". The stream is not started.
std::expected<BuiltStream, core::CoreError> build_with_buffer_attempts(std::string_view label,
                                                                       const BufferAttempts& attempts,
                                                                       const StreamBuild& build);

core::CoreError no_audio_device(std::uint8_t direction);

template <typename Opened>
struct DeviceOpen {
  Opened opened;
  // The id text of the device that opened.
  std::string resolved_id;
};

// Opens the device chosen for the request. When a saved device (not one taken as the default)
// fails, logs "[voice] <direction> open failed on the saved device (<error>); using the default"
// and opens the same host's default device once; its result is the result.
template <typename Open>
auto open_with_default_fallback(VoiceAudio& audio, const std::optional<std::string>& requested,
                                std::uint8_t direction, Open&& open)
    -> std::expected<DeviceOpen<typename std::invoke_result_t<Open&, const pcmlink::AudioDevice&>::value_type>,
                     core::CoreError> {
  using Opened = typename std::invoke_result_t<Open&, const pcmlink::AudioDevice&>::value_type;
  auto choice = choose_voice_device(audio, requested, direction);
  if (!choice.chosen) return std::unexpected(no_audio_device(direction));
  auto opened = open(choice.chosen->device);
  if (opened) return DeviceOpen<Opened>{std::move(*opened), std::move(choice.chosen->id_text)};
  if (choice.chosen->default_taken) return std::unexpected(std::move(opened.error()));
  core::diag_logf("[voice] {} open failed on the saved device ({}); using the default", direction_word(direction),
                  opened.error().display());
  auto fallback = default_voice_device(audio, *choice.host, direction);
  if (!fallback) return std::unexpected(no_audio_device(direction));
  auto second = open(*fallback);
  if (!second) return std::unexpected(std::move(second.error()));
  return DeviceOpen<Opened>{std::move(*second), device_id_text(*fallback)};
}

}  // namespace venlox::engine::voice
