/*
 * Copies one region of the X screen, by way of a shared-memory segment, into paced frames for a
 * FrameSender. run_x11() hands capture_screen() to the capture-thread wrapper; capture_screen()
 * checks the server, picks the region, attaches the segment, sends the Format and then loops until
 * a stop, a closed channel or an X error. The region and its size are settled once before the
 * loop, and the segment, the Format and the frames all rely on them. X11Capture releases the
 * connection and the segment on whichever return is taken.
 */
#include "x11_capture.hpp"

#include "capture_thread.hpp"
#include "log.hpp"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <thread>
#include <vector>

namespace venlox::capture_helper {

// Zero is handled apart because it would divide by zero; it gets the same value as 60,
// 1,000,000,000 / 60 = 16,666,666. A rate of 30 gives 33,333,333, and one above 1,000,000,000
// gives 0, with which the capture loop does not wait at all.
std::chrono::nanoseconds x11_frame_interval(std::uint32_t max_fps) {
  if (max_fps == 0) return std::chrono::nanoseconds(16'666'666);
  return std::chrono::nanoseconds(1'000'000'000LL / max_fps);
}

namespace {

using Failure = std::unexpected<std::string>;

struct CaptureRegion {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// xcb replies are allocated with malloc and belong to the caller, so they need free() and not
// delete.
template <class T>
struct FreeReply {
  void operator()(T* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

Reply<xcb_randr_get_crtc_info_reply_t> crtc_info(xcb_connection_t* c, xcb_randr_crtc_t crtc) {
  return Reply<xcb_randr_get_crtc_info_reply_t>(
      xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME), nullptr));
}

// A region with a zero side counts as none, so the caller moves on to its next choice.
std::optional<CaptureRegion> region_from_crtc(const xcb_randr_get_crtc_info_reply_t& reply, std::string_view label) {
  if (reply.width == 0 || reply.height == 0) return std::nullopt;
  log_line("[capture/x11] capturing {} {}x{} at +{}+{}", label, reply.width, reply.height, reply.x, reply.y);
  return CaptureRegion{reply.x, reply.y, reply.width, reply.height};
}

// Goes from the primary output to its info and on to its CRTC, with a round trip to the server for
// each. A gap at any step gives nullopt, which sends choose_region() to its next choice and is not
// an error.
std::optional<CaptureRegion> primary_output(xcb_connection_t* c, xcb_window_t root) {
  Reply<xcb_randr_get_output_primary_reply_t> primary(
      xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
  if (!primary || primary->output == XCB_NONE) return std::nullopt;
  Reply<xcb_randr_get_output_info_reply_t> output(
      xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, primary->output, XCB_CURRENT_TIME), nullptr));
  // An output without a CRTC is not showing anything, so it has no position to capture.
  if (!output || output->crtc == XCB_NONE) return std::nullopt;
  auto info = crtc_info(c, output->crtc);
  if (!info) return std::nullopt;
  return region_from_crtc(*info, "primary output");
}

std::optional<CaptureRegion> first_active_crtc(xcb_connection_t* c, xcb_window_t root) {
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!resources) return std::nullopt;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  for (int i = 0; i < count; ++i) {
    auto info = crtc_info(c, crtcs[i]);
    if (!info || info->mode == XCB_NONE) continue;
    if (auto region = region_from_crtc(*info, "CRTC")) return region;
  }
  return std::nullopt;
}

std::expected<CaptureRegion, std::string> choose_region(xcb_connection_t* c, xcb_window_t root) {
  if (auto region = primary_output(c, root)) return *region;
  if (auto region = first_active_crtc(c, root)) return *region;
  // The root window spans all monitors together, so it comes last, when neither lookup gave a
  // single one.
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
  if (!geometry) return Failure("GetGeometry(root) failed");
  log_line("[capture/x11] RandR unavailable — capturing whole root {}x{}", geometry->width, geometry->height);
  return CaptureRegion{0, 0, geometry->width, geometry->height};
}

// The X connection and the shared segment, released in one place whichever way the thread
// ends.
struct X11Capture {
  xcb_connection_t* connection = nullptr;
  void* segment = nullptr;
  xcb_shm_seg_t segment_id = 0;
  bool server_attached = false;

  // The order matters: the server is told to detach while the connection is still open, and the
  // check waits for its answer before the disconnect.
  ~X11Capture() {
    if (server_attached) {
      xcb_generic_error_t* ignored = xcb_request_check(connection, xcb_shm_detach_checked(connection, segment_id));
      std::free(ignored);
    }
    if (segment) ::shmdt(segment);
    if (connection) xcb_disconnect(connection);
  }
};

// A null error means that xcb had no error object to give, so the connection's state is asked
// instead. The error stays the caller's to free.
std::string x_error_text(xcb_generic_error_t* error, xcb_connection_t* c) {
  if (!error) return xcb_connection_has_error(c) ? "the connection to the X server broke" : "no reply";
  return fmt::format("X error {} (request {}.{}, resource 0x{:x})", error->error_code, error->major_code,
                     error->minor_code, error->resource_id);
}

std::expected<void, std::string> capture_screen(FrameSender& sender, const StopFlag& stop,
                                                capture::CaptureLimits limits) {
  X11Capture x;
  int preferred = 0;
  // xcb_connect() does not return null on failure but a connection in an error state, which must
  // still be passed to xcb_disconnect(); storing it in x at once sees to that.
  x.connection = xcb_connect(nullptr, &preferred);
  const std::string connect_failure = "xcb connect (is $DISPLAY set / X server reachable?)";
  if (xcb_connection_has_error(x.connection)) return Failure(connect_failure);
  // Both queries are sent before either answer is awaited, which saves a round trip. The answers
  // belong to the connection and must not be freed.
  xcb_prefetch_extension_data(x.connection, &xcb_shm_id);
  xcb_prefetch_extension_data(x.connection, &xcb_randr_id);
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(x.connection, &xcb_shm_id);
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(x.connection, &xcb_randr_id);
  if (xcb_connection_has_error(x.connection)) return Failure(connect_failure);
  if (!shm || !shm->present) return Failure("the X server has no MIT-SHM extension");
  if (!randr || !randr->present) return Failure("the X server has no RandR extension");

  const xcb_setup_t* setup = xcb_get_setup(x.connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  // A display such as ":0.1" sets preferred to 1, so one step is taken. rem reaches 0 when the
  // server has fewer screens than that.
  for (int i = 0; i < preferred && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return Failure(fmt::format("no X screen {}", preferred));
  const xcb_screen_t* screen = screens.data;
  if (screen->root_depth != 24 && screen->root_depth != 32)
    return Failure(fmt::format("unsupported X root depth {} (need 24 or 32 for BGRx capture)", screen->root_depth));
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return Failure("big-endian X server image byte order is unsupported by the v1 X11 backend");

  auto region = choose_region(x.connection, screen->root);
  if (!region) return Failure(region.error());
  if (region->width == 0 || region->height == 0) return Failure("X11 capture region is zero-sized");

  // Counts 4 bytes a pixel, so 1920x1080 takes 8,294,400. Starting with size_t keeps the product
  // out of int, which 65535 x 65535 would overflow.
  const std::size_t bytes = std::size_t{region->width} * region->height * 4;
  int shm_id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shm_id < 0) return Failure(fmt::format("shmget({}) failed", bytes));
  void* attached = ::shmat(shm_id, nullptr, 0);
  // shmat() reports failure as -1, not null, so the result is tested before it goes into
  // x.segment, where non-null means attached.
  if (attached == reinterpret_cast<void*>(-1)) {
    ::shmctl(shm_id, IPC_RMID, nullptr);
    return Failure("shmat failed");
  }
  x.segment = attached;
  x.segment_id = xcb_generate_id(x.connection);
  // The last argument, 0, asks for a writable attachment, as the server writes the pictures. The
  // check waits for the server's answer, so the id is removed only after the attach has been dealt
  // with.
  xcb_generic_error_t* attach_error =
      xcb_request_check(x.connection, xcb_shm_attach_checked(x.connection, x.segment_id, shm_id, 0));
  // Removed now: the segment goes away once both sides have detached.
  ::shmctl(shm_id, IPC_RMID, nullptr);
  if (attach_error || xcb_connection_has_error(x.connection)) {
    std::free(attach_error);
    return Failure("shm::Attach (MIT-SHM not available?)");
  }
  x.server_attached = true;

  const std::uint32_t width = region->width;
  const std::uint32_t height = region->height;
  // The size goes out ahead of any frame; a refusal here ends the capture without an error.
  if (!sender.send(capture::Format{width, height})) return {};

  const auto interval = x11_frame_interval(limits.max_fps);
  const auto* pixels = static_cast<const std::uint8_t*>(x.segment);
  std::vector<std::uint8_t> kept;
  std::optional<std::chrono::steady_clock::time_point> last_send;
  while (!stop->requested()) {
    const auto t0 = std::chrono::steady_clock::now();
    xcb_generic_error_t* error = nullptr;
    // Waiting for the reply is what makes the segment readable: the server has written the picture
    // by then, and the comparison and copy below depend on it.
    Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
        x.connection,
        xcb_shm_get_image(x.connection, screen->root, region->x, region->y, region->width, region->height, 0xFFFFFFFF,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, x.segment_id, 0),
        &error));
    if (!image) {
      std::string text = x_error_text(error, x.connection);
      std::free(error);
      return Failure("shm::GetImage failed: " + text);
    }
    const std::int64_t timestamp = capture::now_us();
    // kept starts empty, so the size test makes the first picture count as changed and keeps
    // memcmp() from reading past it.
    const bool unchanged = kept.size() == bytes && std::memcmp(kept.data(), pixels, bytes) == 0;
    const auto now = std::chrono::steady_clock::now();
    // An unchanged picture goes out again once a second, so the parent sees the screen is alive.
    if (!(last_send && unchanged && now - *last_send < std::chrono::seconds(1))) {
      // The next request overwrites the segment, so the frame needs its own bytes. They are moved
      // away below, which is why kept takes a second copy first.
      std::vector<std::uint8_t> copy(pixels, pixels + bytes);
      if (!unchanged) kept = copy;
      last_send = now;
      if (sender.offer(capture::Frame{width, height, width * 4, timestamp, std::move(copy)}) == Offer::Closed) return {};
    }
    // Capture time counts towards the interval: at 16.6 ms a frame, 5 ms of work leaves 11.6 ms of
    // waiting. A pass slower than the interval is followed by the next at once, with no catching
    // up.
    const auto spent = std::chrono::steady_clock::now() - t0;
    // The pace is kept waiting on the stop signal, so a stop never waits out a slow rate.
    if (spent < interval && stop->wait_for(interval - spent)) break;
  }
  return {};
}

}  // namespace

void run_x11(FrameSender sender, StopFlag stop, capture::CaptureLimits limits) {
  const CaptureThreadTexts texts{"[capture/x11]", "thread entered", "thread exiting", "x11: "};
  const CaptureBody body = [&] { return capture_screen(sender, stop, limits); };
  run_capture_thread(texts, sender, body);
}

}  // namespace venlox::capture_helper
