/*
 * Receives a screen stream from a PipeWire node and passes each usable buffer on as a frame of its
 * own memory. run_portal owns the state, and stream_screen builds the loop, connects the stream
 * and then blocks in the loop, from which the callbacks run. on_param_changed must record a size
 * before on_process sends pictures, because the frames take their width, height and channel order
 * from it. The loop ends through the stop descriptor or through the stop check in on_process,
 * after which the stream's objects are released in stream_screen.
 */
#include "pw_screen.hpp"

#include "log.hpp"
#include "pw_buffers.hpp"
#include "pw_common.hpp"

#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/raw.h>

#include <atomic>
#include <cstring>
#include <expected>

namespace venlox::capture_helper {

namespace {

// Shared by the whole process, so the warning appears once, not for every buffer or every stream.
std::atomic<bool> g_warned_unmapped{false};

// What the callbacks reach through their userdata pointer. The raw pointers own nothing: sender
// belongs to run_portal, loop and stream to stream_screen, and both outlast the callbacks.
struct ScreenData {
  FrameSender* sender = nullptr;
  StopFlag stop;
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_video_info_raw video_info{};
  pw::VideoAnnouncer announcer;
  bool swap_red_blue = false;
};

const char* data_type_name(std::uint32_t type) {
  switch (type) {
    case SPA_DATA_MemPtr: return "MemPtr";
    case SPA_DATA_MemFd: return "MemFd";
    case SPA_DATA_DmaBuf: return "DmaBuf";
    case SPA_DATA_MemId: return "MemId";
    default: return "Invalid";
  }
}

void on_state_changed(void*, pw_stream_state old_state, pw_stream_state new_state, const char* error) {
  // The error text belongs to the new state, so the old one is named without it.
  log_line("[capture/pw] state {} -> {}", pw::state_name(old_state, nullptr), pw::state_name(new_state, error));
}

void on_param_changed(void* userdata, std::uint32_t id, const spa_pod* param) {
  auto* data = static_cast<ScreenData*>(userdata);
  // A null param means that the format was cleared; the last known one stays in place.
  if (id != SPA_PARAM_Format || !param) return;
  std::uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_format_video_raw_parse(param, &data->video_info);
  const auto format = data->video_info.format;
  // Set before the announcer can end the call early: a change from BGRx to RGBx at the same size
  // announces nothing but must still turn the exchange on.
  data->swap_red_blue = format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
  const auto width = data->video_info.size.width;
  const auto height = data->video_info.size.height;
  auto announce = data->announcer.next(width, height);
  if (!announce) return;
  log_line("[capture/pw] format negotiated {} {}x{}", pw::video_format_name(format), width, height);
  data->sender->offer(*announce);
}

void on_process(void* userdata) {
  auto* data = static_cast<ScreenData*>(userdata);
  // Checked before a buffer is taken, so that none is held when the loop quits.
  if (data->stop->requested()) {
    pw_main_loop_quit(data->loop);
    return;
  }
  pw_buffer* buffer = pw_stream_dequeue_buffer(data->stream);
  if (!buffer) return;
  spa_buffer* spa = buffer->buffer;
  const auto width = data->video_info.size.width;
  const auto height = data->video_info.size.height;
  // Every way out after the dequeue gives the buffer back. The stream has a limited set of them
  // and would run dry if a skipped one were kept.
  if (spa->n_datas == 0 || width == 0 || height == 0) {
    pw_stream_queue_buffer(data->stream, buffer);
    return;
  }
  const spa_data& plane = spa->datas[0];
  if (!plane.data) {
    // exchange returns the earlier value, so only the first caller sees false and logs.
    if (!g_warned_unmapped.exchange(true))
      log_line("[capture/pw] no CPU-mapped data on dequeued buffer (type={}) — compositor likely delivered DMA-BUF; "
               "no frames will flow",
               data_type_name(plane.type));
    pw_stream_queue_buffer(data->stream, buffer);
    return;
  }
  // The picture starts at the chunk's offset; a chunk that would pass the plane's end is skipped.
  auto bytes = pw::chunk_bytes(plane.data, plane.maxsize, plane.chunk->offset, plane.chunk->size);
  if (!bytes) {
    pw_stream_queue_buffer(data->stream, buffer);
    return;
  }
  // The pixels are copied because PipeWire may refill the plane once the buffer is queued again.
  // The stride goes along since rows can be wider than width * 4 bytes.
  capture::Frame frame{width, height, static_cast<std::uint32_t>(plane.chunk->stride), capture::now_us(),
                       capture::Bytes(bytes->begin(), bytes->end())};
  // Works on the copy, so the shared plane is never written to.
  if (data->swap_red_blue) pw::swap_red_blue(frame.bgrx);
  data->sender->offer(std::move(frame));
  pw_stream_queue_buffer(data->stream, buffer);
}

const pw_stream_events kScreenEvents = pw::stream_events(on_state_changed, on_param_changed, on_process);

std::expected<std::vector<std::uint8_t>, std::string> screen_format_pod(std::uint32_t max_fps) {
  // The pod is built inside this local array, so it has to be copied out before returning.
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle size_default = SPA_RECTANGLE(7680, 4320), size_min = SPA_RECTANGLE(1, 1),
                size_max = SPA_RECTANGLE(7680, 4320);
  // max_fps is the preferred rate, not a bound: 30 proposes 30/1 and 0 proposes 60/1. The minimum
  // of 0/1 lets in sources with a variable rate.
  spa_fraction rate_default = SPA_FRACTION(max_fps == 0 ? 60u : max_fps, 1), rate_min = SPA_FRACTION(0, 1),
               rate_max = SPA_FRACTION(1000, 1);
  // The first id of the enum choice is the default and the rest are the alternatives, which is why
  // BGRx stands twice among the five. on_param_changed has to know which of these need the
  // red/blue exchange.
  auto* pod = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
  return pw::pod_bytes(builder, pod);
}

// Memory the process can map and read; DMA-BUF is not asked for.
std::expected<std::vector<std::uint8_t>, std::string> screen_buffers_pod() {
  std::uint8_t buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // The data types are bit positions, so each is shifted into a mask.
  constexpr int kMappable = (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd);
  auto* pod = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(kMappable)));
  return pw::pod_bytes(builder, pod);
}

std::string errno_text(int error) { return std::strerror(error); }

// Creates the objects from the loop upwards and returns when the loop has quit. Each early return
// leaves the release of what exists so far to the destructor of s.
std::expected<void, std::string> stream_screen(ScreenData& data, std::uint32_t max_fps, UniqueFd& pipewire_fd,
                                               std::uint32_t node_id) {
  pw::StreamObjects s;
  s.loop = pw_main_loop_new(nullptr);
  if (!s.loop) return std::unexpected(std::string("Creation failed"));
  // Watched before the stream exists, so a stop requested during set-up ends the loop as soon as
  // it runs.
  if (!pw::quit_when_readable(s.loop, data.stop->wake_fd())) return std::unexpected(std::string("cannot watch the stop signal"));
  s.context = pw_context_new(pw_main_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context) return std::unexpected(errno_text(errno));
  // From here on the descriptor is PipeWire's, which closes it with the connection.
  s.core = pw_context_connect_fd(s.context, pipewire_fd.release(), nullptr, 0);
  if (!s.core) return std::unexpected(std::string("Creation failed"));
  s.stream = pw_stream_new(s.core, "venlox-screenshare",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s.stream) return std::unexpected(errno_text(errno));
  // Filled in before the listener is added, since the callbacks use both pointers without a null
  // check.
  data.loop = s.loop;
  data.stream = s.stream;
  pw_stream_add_listener(s.stream, &s.listener, &kScreenEvents, &data);
  // Tells the destructor that there is a hook to remove.
  s.listening = true;

  auto format = screen_format_pod(max_fps);
  if (!format) return std::unexpected(format.error());
  auto buffers = screen_buffers_pod();
  if (!buffers) return std::unexpected(buffers.error());
  if (!pw::complete_pod(*format)) return std::unexpected(std::string("malformed format pod"));
  if (!pw::complete_pod(*buffers)) return std::unexpected(std::string("malformed buffers pod"));
  // These pointers lead into the two vectors, which must stay alive and unchanged until the
  // connect call has read them.
  const spa_pod* params[] = {reinterpret_cast<const spa_pod*>(format->data()),
                             reinterpret_cast<const spa_pod*>(buffers->data())};
  // MAP_BUFFERS has PipeWire map the memory, which is what fills the data pointer that on_process
  // reads.
  int r = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node_id,
                            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                            params, 2);
  // The call returns a negative errno value, so -22 is looked up as 22.
  if (r < 0) return std::unexpected(errno_text(-r));
  log_line("[capture/pw] video stream connected");
  log_line("[capture/pw] entering mainloop");
  pw_main_loop_run(s.loop);
  log_line("[capture/pw] mainloop exited");
  return {};
}

}  // namespace

void run_portal(FrameSender sender, StopFlag stop, std::uint32_t max_fps, UniqueFd pipewire_fd, std::uint32_t node_id) {
  log_line("[capture/pw] thread entered");
  pw::init_once();
  ScreenData data;
  // The sender parameter lives until this function returns, which is after the loop and its
  // callbacks have ended.
  data.sender = &sender;
  data.stop = std::move(stop);
  if (auto streamed = stream_screen(data, max_fps, pipewire_fd, node_id); !streamed)
    log_line("[capture/pw] error: {}", streamed.error());
  log_line("[capture/pw] thread exiting");
}

}  // namespace venlox::capture_helper
