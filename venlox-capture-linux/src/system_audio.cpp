/*
 * Records the machine's sound through a PipeWire stream and offers the samples to a FrameSender.
 * spawn() starts a thread whose body, run(), keeps one AudioData on its stack while
 * record_sink_monitor() connects the stream and runs the main loop. That loop calls
 * on_param_changed(), which takes in the format, and on_process(), which turns buffers into audio
 * frames; both reach their state through the AudioData pointer given to the listener. A stop ends
 * the loop through the signal's descriptor or through the check in on_process().
 */
#include "system_audio.hpp"

#include "capture_thread.hpp"
#include "log.hpp"
#include "pw_buffers.hpp"
#include "pw_common.hpp"

#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw.h>
#include <spa/param/format-utils.h>

#include <atomic>
#include <cstring>

namespace venlox::capture_helper::audio {

namespace {

// Shared by the whole process, so the unhandled format is logged once even if a later audio thread
// meets it again.
std::atomic<bool> g_warned_sample_format{false};

// State shared by the callbacks. sender, loop and stream are borrowed: run() and
// record_sink_monitor() hold the objects behind them.
struct AudioData {
  FrameSender* sender = nullptr;
  StopFlag stop;
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  pw::AudioAnnouncer announcer;
  std::uint32_t spa_format = SPA_AUDIO_FORMAT_S16_LE;
};

pw::SampleFormat sample_format_of(std::uint32_t spa_format) {
  if (spa_format == SPA_AUDIO_FORMAT_S16_LE) return pw::SampleFormat::S16;
  if (spa_format == SPA_AUDIO_FORMAT_F32_LE) return pw::SampleFormat::F32;
  return pw::SampleFormat::Other;
}

void on_state_changed(void*, pw_stream_state old_state, pw_stream_state new_state, const char* error) {
  log_line("[capture/pw-audio] state {} -> {}", pw::state_name(old_state, nullptr), pw::state_name(new_state, error));
}

void on_param_changed(void* userdata, std::uint32_t id, const spa_pod* param) {
  auto* data = static_cast<AudioData*>(userdata);
  // PipeWire passes a null param when the format is cleared; the announcer then keeps the last
  // format it was given.
  if (id != SPA_PARAM_Format || !param) return;
  std::uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_audio || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(param, &info) < 0) return;
  if (info.rate == 0 || info.channels == 0) return;
  // Kept in its raw form for the log line in on_process(), because sample_format_of() folds
  // unhandled formats into Other.
  data->spa_format = info.format;
  auto announce = data->announcer.next(info.rate, info.channels, sample_format_of(info.format));
  if (!announce) return;
  log_line("[capture/pw-audio] format negotiated {} {} Hz x{}", pw::audio_format_name(info.format), info.rate,
           info.channels);
  data->sender->offer(*announce);
}

void on_process(void* userdata) {
  auto* data = static_cast<AudioData*>(userdata);
  // Checked before a buffer is dequeued, so none is held back when the loop quits.
  if (data->stop->requested()) {
    pw_main_loop_quit(data->loop);
    return;
  }
  pw_buffer* buffer = pw_stream_dequeue_buffer(data->stream);
  if (!buffer) return;
  // Once a buffer is dequeued, each way out must queue it again; buffers kept back would leave the
  // stream with none to fill.
  auto give_back = [&] { pw_stream_queue_buffer(data->stream, buffer); };
  spa_buffer* spa = buffer->buffer;
  if (spa->n_datas == 0 || !spa->datas[0].data || spa->datas[0].chunk->size == 0) return give_back();
  const spa_data& block = spa->datas[0];
  // The samples start at the chunk's offset; a chunk that would pass the block's end is skipped.
  auto bytes = pw::chunk_bytes(block.data, block.maxsize, block.chunk->offset, block.chunk->size);
  if (!bytes) return give_back();
  const auto& current = data->announcer;
  if (current.format == pw::SampleFormat::Other) {
    if (!g_warned_sample_format.exchange(true))
      log_line("[capture/pw-audio] unhandled sample format {} — no audio will flow",
               pw::audio_format_name(data->spa_format));
    return give_back();
  }
  auto samples = pw::samples_from(current.format, *bytes);
  if (!samples) return give_back();
  // The buffer goes back after this, since the stream may refill its memory once it is queued
  // again.
  data->sender->offer(capture::AudioFrame{current.rate, current.channels, capture::now_us(), std::move(*samples)});
  give_back();
}

const pw_stream_events kAudioEvents = pw::stream_events(on_state_changed, on_param_changed, on_process);

// Offers a single format, S16_LE at 48000 Hz with 2 channels, as fixed values and not ranges. The
// pod is built in a stack buffer, so its bytes leave as a vector that outlives the call.
std::expected<std::vector<std::uint8_t>, std::string> audio_format_pod() {
  std::uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  auto* pod = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_AUDIO_format,
      SPA_POD_Id(SPA_AUDIO_FORMAT_S16_LE), SPA_FORMAT_AUDIO_rate, SPA_POD_Int(48000), SPA_FORMAT_AUDIO_channels,
      SPA_POD_Int(2)));
  return pw::pod_bytes(builder, pod);
}

std::string errno_text(const char* what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

std::expected<void, std::string> record_sink_monitor(AudioData& data) {
  pw::StreamObjects s;
  s.loop = pw_main_loop_new(nullptr);
  if (!s.loop) return std::unexpected(errno_text("cannot create the main loop", errno));
  // on_process() runs only when the stream delivers something, so its own check would miss a stop
  // during silence from the stream; this watch covers that case.
  if (!pw::quit_when_readable(s.loop, data.stop->wake_fd())) return std::unexpected(std::string("cannot watch the stop signal"));
  s.context = pw_context_new(pw_main_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context) return std::unexpected(errno_text("cannot create the context", errno));
  s.core = pw_context_connect(s.context, nullptr, 0);
  if (!s.core) return std::unexpected(errno_text("cannot connect to the PipeWire daemon", errno));
  s.stream = pw_stream_new(s.core, "venlox-screenshare-audio",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_MEDIA_ROLE, "Music", nullptr));
  if (!s.stream) return std::unexpected(errno_text("cannot create the stream", errno));
  // Both are set before the listener is added, because on_process() uses them without a null
  // check.
  data.loop = s.loop;
  data.stream = s.stream;
  pw_stream_add_listener(s.stream, &s.listener, &kAudioEvents, &data);
  s.listening = true;
  auto format = audio_format_pod();
  if (!format) return std::unexpected(format.error());
  if (!pw::complete_pod(*format)) return std::unexpected(std::string("malformed audio format pod"));
  const spa_pod* params[] = {reinterpret_cast<const spa_pod*>(format->data())};
  // MAP_BUFFERS has PipeWire map the buffer memory, which lets on_process() read datas[0].data
  // directly.
  int r = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                            params, 1);
  // PipeWire returns a negative errno here, hence the changed sign.
  if (r < 0) return std::unexpected(errno_text("cannot connect the stream", -r));
  log_line("[capture/pw-audio] sink-monitor stream connected");
  pw_main_loop_run(s.loop);
  log_line("[capture/pw-audio] mainloop exited");
  return {};
}

}  // namespace

void run(FrameSender sender, StopFlag stop) {
  static constexpr CaptureThreadTexts kTexts{"[capture/pw-audio]", "thread entered", "thread exiting", "audio: "};
  run_capture_thread(kTexts, sender, [&]() -> std::expected<void, std::string> {
    pw::init_once();
    AudioData data;
    data.sender = &sender;
    data.stop = stop;
    return record_sink_monitor(data);
  });
}

std::optional<CaptureThread> spawn(FrameSender sender, StopFlag stop) {
  // The lambda owns its sender and is mutable so that it can move it into run(); it is good for
  // one call.
  auto started = start_capture_thread("venlox-capture-pw-audio", stop,
                                      [sender = std::move(sender), stop]() mutable { run(std::move(sender), std::move(stop)); });
  if (!started) {
    log_line("[capture/pw-audio] spawn pipewire audio thread: {} — going on without audio", started.error());
    return std::nullopt;
  }
  return std::move(*started);
}

}  // namespace venlox::capture_helper::audio
