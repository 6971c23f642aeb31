/*
 * Runs a PipeWire video source that paints test pictures at the pace the consumer agreed to. Each
 * source has a thread loop of its own: start connects a stream and waits for its node id, the
 * format callback sizes the buffers and sets a timer, and each timer tick triggers a cycle in
 * which one buffer is painted and queued. Stream state is touched on the loop thread or under the
 * loop's lock; the stall flag is atomic and the negotiated text has its own mutex, so callers can
 * use those two without the loop lock.
 */
#include "screen_source.hpp"

#include "venlox/testbed/portal_picture.hpp"

#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include <fmt/format.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace venlox::testbed::portal {

namespace {

// Wall clock time, so that a receiver in another process can compare the stamp with its own clock.
// For 5 s and 2,500,999 ns the result is 5,002,500; the rest below a microsecond is cut off.
std::int64_t wall_clock_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

const char* format_name(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return "BGRx";
    case SPA_VIDEO_FORMAT_BGRA: return "BGRA";
    case SPA_VIDEO_FORMAT_RGBx: return "RGBx";
    case SPA_VIDEO_FORMAT_RGBA: return "RGBA";
    default: return "other";
  }
}

void log_text(const std::string& line) { fmt::print(stderr, "[testbed-portal] {}\n", line); }

}  // namespace

// PipeWire holds raw pointers to this object as callback data and to its listener hook, so it
// lives on the heap and keeps its address when the ScreenSource is handed on.
struct ScreenSource::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  SourceOptions options;
  std::atomic<bool> stalled{false};
  // Goes up only when a picture is painted, so a gap in the stamps a receiver reads means a
  // painted picture it did not see.
  std::uint32_t counter = 0;
  spa_video_info_raw format{};
  bool failed = false;
  mutable std::mutex text_mutex;
  std::string negotiated;

  // The formats offered: the compositor's four 32-bit layouts (or RGBx alone) at the fixed
  // monitor size. The rate is left to the consumer, as the source paints on demand.
  const spa_pod* enum_format(spa_pod_builder& b) const {
    spa_rectangle size = SPA_RECTANGLE(options.width, options.height);
    if (options.rgbx_only)
      return static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_Id(SPA_VIDEO_FORMAT_RGBx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
    // The count is 5 for four formats because an enum choice names its default first and then
    // lists the alternatives, the default among them.
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
  }

  void set_interval(std::uint32_t num, std::uint32_t denom) {
    // The first expiry is 1 ns, which is almost at once; a zero value would disarm the timer
    // instead.
    timespec value{0, 1}, interval{0, 0};
    // The interval is the frame time: 30/1 gives 1,000,000,000 * 1 / 30 = 33,333,333 ns. A rate
    // with a zero in it, as for a variable rate, falls back to 16,666,666 ns, about 60 pictures a
    // second.
    std::int64_t ns = (num > 0 && denom > 0) ? std::int64_t(1'000'000'000) * denom / num : 16'666'666;
    interval.tv_sec = ns / 1'000'000'000;
    interval.tv_nsec = ns % 1'000'000'000;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, &interval, false);
  }

  static void on_state(void* userdata, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(userdata);
    if (state == PW_STREAM_STATE_ERROR) {
      self->failed = true;
      log_text(fmt::format("stream error: {}", error ? error : ""));
    }
    // Wakes start, which waits on the loop for the node id and gives up early once failed is set.
    pw_thread_loop_signal(self->loop, false);
  }

  static void on_param(void* userdata, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(userdata);
    // A null param means the format was cleared. It is ignored, so the last agreed format and its
    // text stay.
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->format = info;
    std::string text = fmt::format("{} {}x{} {}/{}", format_name(info.format), info.size.width, info.size.height,
                                   info.framerate.num, info.framerate.denom);
    log_text("negotiated " + text);
    {
      std::lock_guard lock(self->text_mutex);
      self->negotiated = text;
    }
    // Each buffer holds the picture after the chosen offset.
    std::uint32_t stride = info.size.width * 4;
    // For 640x480 with an offset of 256 the stride is 2,560 and the size 2,560 * 480 + 256 =
    // 1,229,056 bytes. Without the offset added here, on_process would find the buffer too small
    // and send it empty.
    std::uint32_t size = stride * info.size.height + self->options.chunk_offset;
    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(size)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(stride)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
    pw_stream_update_params(self->stream, params, 1);
    self->set_interval(info.framerate.num, info.framerate.denom);
  }

  static void on_process(void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (!buffer) return;
    spa_data& d = buffer->buffer->datas[0];
    const auto& info = self->format;
    std::uint32_t stride = info.size.width * 4;
    std::uint32_t picture = stride * info.size.height;
    std::uint32_t offset = self->options.chunk_offset;
    // paint_picture needs room for the stamp in the first row, and the picture must fit behind the
    // offset. Otherwise the chunk is marked empty, yet the buffer still goes back to the stream,
    // since a dequeued buffer that is not queued is lost to the small pool.
    if (!d.data || info.size.width < kStampPixels || offset + picture > d.maxsize) {
      d.chunk->size = 0;
      pw_stream_queue_buffer(self->stream, buffer);
      return;
    }
    auto* bytes = static_cast<std::uint8_t*>(d.data);
    // What lies before the offset is not picture: a reader that ignores the offset sees it.
    std::memset(bytes, 0xEE, offset);
    paint_picture(bytes + offset, info.size.width, info.size.height, stride,
                  info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA,
                  PictureStamp{self->counter++, wall_clock_us()});
    // These three fields tell the consumer where the picture starts, how long it is and how its
    // rows are spaced; size leaves the offset out.
    d.chunk->offset = offset;
    d.chunk->size = picture;
    d.chunk->stride = int(stride);
    pw_stream_queue_buffer(self->stream, buffer);
  }

  static void on_timeout(void* userdata, std::uint64_t) {
    auto* self = static_cast<Impl*>(userdata);
    // Before a format is agreed the width is 0 and there is nothing to paint. A stall leaves the
    // stream connected and the timer running and just skips the trigger, so pictures resume at the
    // next tick.
    if (!self->stalled.load() && self->format.size.width > 0) pw_stream_trigger_process(self->stream);
  }

  ~Impl() {
    // The thread is stopped first so that no callback runs during the teardown. Then each object
    // goes before the one it was made from: stream, core, context, loop. The null checks let a
    // partly built source be destroyed when start fails midway.
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), timer);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }
};

namespace {
// Events that are not set stay null and are not delivered; the version tells PipeWire which layout
// the struct has.
const pw_stream_events kSourceEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = ScreenSource::Impl::on_state;
  events.param_changed = ScreenSource::Impl::on_param;
  events.process = ScreenSource::Impl::on_process;
  return events;
}();
}  // namespace

std::expected<std::unique_ptr<ScreenSource>, std::string> ScreenSource::start(const SourceOptions& options) {
  std::unique_ptr<ScreenSource> source(new ScreenSource());
  source->impl_ = std::make_unique<Impl>();
  Impl& s = *source->impl_;
  s.options = options;
  s.loop = pw_thread_loop_new("venlox-testbed-screen", nullptr);
  if (!s.loop) return std::unexpected(std::string("cannot create the PipeWire loop"));
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context) return std::unexpected(std::string("cannot create the PipeWire context"));
  if (pw_thread_loop_start(s.loop) < 0) return std::unexpected(std::string("cannot start the PipeWire loop"));
  // The loop thread is already running, so from here every call on its objects needs the lock.
  // Each early return must unlock first, because destroying the source joins that thread, which
  // could not finish while the lock is held.
  pw_thread_loop_lock(s.loop);
  auto unlock = [&s] { pw_thread_loop_unlock(s.loop); };
  s.core = pw_context_connect(s.context, nullptr, 0);
  if (!s.core) {
    unlock();
    return std::unexpected(fmt::format("cannot connect to PipeWire: {}", std::strerror(errno)));
  }
  s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), Impl::on_timeout, &s);
  s.stream = pw_stream_new(s.core, "venlox-testbed-screen",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                             PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_NODE_NAME,
                                             "venlox-testbed-screen", nullptr));
  pw_stream_add_listener(s.stream, &s.listener, &kSourceEvents, &s);
  std::uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[] = {s.enum_format(b)};
  // The driver flag lets this stream start graph cycles itself, which the timer's trigger relies
  // on. The mapping flag makes the buffer memory readable through the data pointer that on_process
  // paints into.
  int r = pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (r < 0) {
    unlock();
    return std::unexpected(fmt::format("cannot connect the stream: {}", std::strerror(-r)));
  }
  // The node id is known once the daemon has made the node.
  for (int waits = 0; pw_stream_get_node_id(s.stream) == SPA_ID_INVALID && !s.failed && waits < 10; ++waits)
    pw_thread_loop_timed_wait(s.loop, 1);
  source->node_id_ = pw_stream_get_node_id(s.stream);
  unlock();
  if (source->node_id_ == SPA_ID_INVALID) return std::unexpected(std::string("the source got no node"));
  return source;
}

ScreenSource::~ScreenSource() = default;

SourceOptions ScreenSource::options() const {
  pw_thread_loop_lock(impl_->loop);
  SourceOptions copy = impl_->options;
  pw_thread_loop_unlock(impl_->loop);
  return copy;
}

// Offers the new size and returns. Painting goes on at the old size, taken from the agreed format,
// until on_param brings the new one and asks for buffers to match.
void ScreenSource::resize(std::uint32_t width, std::uint32_t height) {
  pw_thread_loop_lock(impl_->loop);
  impl_->options.width = width;
  impl_->options.height = height;
  std::uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[] = {impl_->enum_format(b)};
  pw_stream_update_params(impl_->stream, params, 1);
  pw_thread_loop_unlock(impl_->loop);
}

void ScreenSource::stall(bool stalled) { impl_->stalled.store(stalled); }

std::string ScreenSource::negotiated() const {
  std::lock_guard lock(impl_->text_mutex);
  return impl_->negotiated;
}

}  // namespace venlox::testbed::portal
