/*
 * Runs one capture session from the connection to the parent up to the joining of the capture
 * threads. run_async connects and then hands the socket to the screen or the camera session, which
 * settles the source, starts its threads and ends in drain_and_end. Frames travel from the threads
 * through one channel to drain_to_socket, the single writer while capture runs. The stop flag goes
 * the other way, from the session to the threads. Errors met before capture starts become the
 * session's result, while a parent that leaves during capture counts as a normal end.
 */
#include "session.hpp"

#include "camera_capture.hpp"
#include "capture_thread.hpp"
#include "cameras.hpp"
#include "log.hpp"
#include "portal.hpp"
#include "probe.hpp"
#include "pw_screen.hpp"
#include "system_audio.hpp"
#include "venlox/capture/stream.hpp"
#include "x11_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <system_error>

namespace venlox::capture_helper {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

asio::awaitable<std::expected<Socket, HelperError>> connect_to_parent(const std::string& path) {
  auto executor = co_await asio::this_coro::executor;
  // Holds path by reference, so the caller's string must live until this coroutine has finished.
  auto failed = [&path](std::error_code cause) { return std::unexpected(helper_error("connect to " + path, cause.message())); };
  // sun_path also needs room for the closing zero byte: with its 108 bytes on Linux, 107 is the
  // longest path.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return failed(std::make_error_code(std::errc::filename_too_long));
  // A zero byte inside the path would cut it short, and a leading one would name an abstract
  // socket instead of a file.
  if (path.find('\0') != std::string::npos) co_return failed(std::make_error_code(std::errc::invalid_argument));
  // CLOEXEC keeps programs started later from inheriting the connection, which would hold it open
  // after this process ends.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return failed(std::error_code(errno, std::generic_category()));
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  // The socket object owns the descriptor only once assign succeeds, so here it is closed by hand.
  if (ec) {
    ::close(fd);
    co_return failed(ec);
  }
  // as_tuple delivers the error as a value where use_awaitable alone would throw.
  auto [connect_error] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                                       asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return failed(connect_error);
  co_return std::move(socket);
}

// Watches the connection for the parent's hang-up without reading from it, so that a session
// whose capture has stopped producing (an idle screen, a stalled source) still ends when the
// parent goes, instead of at a next write that may never come.
asio::awaitable<void> watch_hangup(int fd, std::string prefix, std::shared_ptr<bool> draining, FrameReceiver* receiver) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (*draining) {
    tick.expires_after(kHangupCheckInterval);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    // The session may have ended during the wait, and its receiver and descriptor may be gone. The
    // flag is co-owned by this coroutine, so it can be read again before either is touched.
    if (!*draining) break;
    pollfd p{fd, POLLRDHUP, 0};
    // The zero timeout keeps the poll from blocking the executor. POLLHUP and POLLERR are reported
    // without being asked for, so only POLLRDHUP stands in the events.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      // The same line as a failed write: the socket can no longer be written, only sooner known.
      log_line("{} socket write error: the parent closed the socket — exiting", prefix);
      receiver->interrupt();
      break;
    }
  }
}

// The threads of one session. Declared before the channel they feed, so that however the
// session ends, the receiver closes first (waking a thread waiting to send) and the threads
// are joined after.
struct SessionThreads {
  // The screen or the camera thread; empty until it has started.
  std::optional<CaptureThread> capture;
  // Filled only by a screen session that was asked for sound.
  std::optional<CaptureThread> audio;
};

// The end shared by every capture path: drain, stop the threads and wait for them, so that
// the session's devices and streams are closed before the helper reports its end.
asio::awaitable<std::expected<void, HelperError>> drain_and_end(FrameReceiver& receiver, Socket& connection,
                                                                std::string_view prefix, const StopFlag& stop,
                                                                SessionThreads& threads) {
  // On the heap because the detached watcher can outlive this coroutine by up to one check
  // interval.
  auto draining = std::make_shared<bool>(true);
  // The prefix is copied into a string for the same reason: the view's text need not live that
  // long.
  asio::co_spawn(co_await asio::this_coro::executor,
                 watch_hangup(connection.native_handle(), std::string(prefix), draining, &receiver), asio::detached);
  co_await drain_to_socket(receiver, connection, prefix);
  *draining = false;
  // The stop request and the closed receiver must both precede the resets, which wait for the
  // threads; a thread still capturing or waiting to send would otherwise hold up the join.
  stop->request();
  receiver.close();
  threads.capture.reset();
  threads.audio.reset();
  // Success even after a failed write, since the parent's leaving is an ordinary way for a session
  // to end.
  co_return std::expected<void, HelperError>{};
}

std::expected<StopFlag, HelperError> make_stop_signal() {
  auto made = StopSignal::make();
  if (!made) return std::unexpected(helper_error("create the stop signal", made.error()));
  return std::move(*made);
}

// Tells the parent why there will be no capture. A failure to send is dropped so that it does not
// replace the result the session is about to return.
asio::awaitable<void> write_error_ignoring_failure(Socket& connection, const std::string& text) {
  capture::CaptureMsg error = capture::Error{text};
  auto ignored = co_await capture::write_msg(connection, error);
  (void)ignored;
}

asio::awaitable<std::expected<void, HelperError>> screen_session(Socket& connection, bool audio,
                                                                 capture::CaptureLimits limits) {
  log_line("[capture] probing session backend");
  SessionBackend backend = co_await probe_backend();
  // The parent gets the long text for its user, while the helper's own result carries a short one.
  if (backend == SessionBackend::Unsupported) {
    log_line("[capture] {}", kUnsupportedText);
    const std::string unsupported(kUnsupportedText);
    co_await write_error_ignoring_failure(connection, unsupported);
    co_return std::unexpected(helper_error("no ScreenCast portal backend"));
  }
  auto made_stop = make_stop_signal();
  if (!made_stop) co_return std::unexpected(std::move(made_stop.error()));
  const StopFlag stop = std::move(*made_stop);
  SessionThreads threads;
  auto executor = co_await asio::this_coro::executor;
  // With sound, two threads feed the same channel, and it is made with 16 instead of 2.
  FrameChannel channel = make_frame_channel(executor, audio ? 16 : 2);
  // Starts as an error because there is no thread yet; both branches below replace it.
  std::expected<CaptureThread, std::string> capture_thread = std::unexpected(std::string("not started"));
  if (backend == SessionBackend::Portal) {
    log_line("[capture] opening portal (waits for user picker)");
    PortalOutcome outcome = co_await open_portal();
    // Cancelling sends a "cancel: " message but returns success. A portal failure, below, sends a
    // "portal: " message and returns an error.
    if (std::holds_alternative<PortalCancelled>(outcome)) {
      log_line("[capture] portal cancelled by user");
      const std::string cancelled = "cancel: user dismissed picker";
      co_await write_error_ignoring_failure(connection, cancelled);
      co_return std::expected<void, HelperError>{};
    }
    if (const auto* failed = std::get_if<PortalFailed>(&outcome)) {
      log_line("[capture] portal error: {}", failed->text);
      const std::string text = "portal: " + failed->text;
      co_await write_error_ignoring_failure(connection, text);
      co_return std::unexpected(helper_error(failed->text));
    }
    // The other two outcomes have returned by now; std::get would throw on them.
    auto& granted = std::get<PortalStream>(outcome);
    log_line("[capture] portal returned node_id={}", granted.node_id);
    log_line("[capture] spawning pipewire video thread");
    // A thread that cannot start takes the descriptor with it: it closes with the lambda.
    capture_thread = start_capture_thread("venlox-capture-pw", stop,
                                          [sender = channel.sender, stop, max_fps = limits.max_fps,
                                           fd = std::move(granted.pipewire_fd), node = granted.node_id]() mutable {
                                            // The lambda is mutable so that the sender and the
                                            // descriptor can be moved out of it, which also means
                                            // that it can run only once.
                                            run_portal(std::move(sender), stop, max_fps, std::move(fd), node);
                                          });
    if (!capture_thread) co_return std::unexpected(helper_error("spawn pipewire thread", capture_thread.error()));
  } else {
    log_line("[capture] starting X11 (xcb/SHM/RandR) backend");
    capture_thread = start_capture_thread("venlox-capture-x11", stop, [sender = channel.sender, stop, limits]() mutable {
      run_x11(std::move(sender), stop, limits);
    });
    if (!capture_thread) co_return std::unexpected(helper_error("spawn x11 thread", capture_thread.error()));
  }
  threads.capture.emplace(std::move(*capture_thread));
  // The bool parameter does not hide the audio namespace here, because a name before :: is looked
  // up only among namespaces and types.
  if (audio) threads.audio = audio::spawn(channel.sender, stop);
  {
    // The session keeps no sending end: the channel closes when the threads let go of theirs.
    FrameSender released = std::move(channel.sender);
  }
  co_return co_await drain_and_end(channel.receiver, connection, "[capture]", stop, threads);
}

// Sends the list of cameras first, since the parent can only choose from what it has been told,
// then waits for one reply. Nothing is captured until that reply names a camera.
asio::awaitable<std::expected<void, HelperError>> camera_session(Socket& connection) {
  log_line("[capture/cam] enumerating V4L2 capture devices");
  std::vector<capture::CameraSource> cameras = list_cameras();
  log_line("[capture/cam] enumerated {} camera(s)", cameras.size());
  capture::CaptureMsg listing = capture::CameraList{std::move(cameras)};
  if (auto sent = co_await capture::write_msg(connection, listing); !sent)
    co_return std::unexpected(helper_error("send Cameras", sent.error().message()));

  // A fixed point in time, so a reply that arrives in pieces does not extend the wait of 300
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + kCameraSelectionWait;
  capture::TimedReadResult first = co_await capture::read_msg_until(connection, deadline);
  std::string camera_id;
  if (std::holds_alternative<capture::DeadlinePassed>(first))
    co_return std::unexpected(helper_error("timed out waiting for camera selection"));
  // A parent that leaves without choosing is a normal end, unlike a timeout or a broken read.
  if (std::holds_alternative<capture::EndOfStream>(first)) {
    log_line("[capture/cam] parent closed socket before SelectCamera — exiting");
    co_return std::expected<void, HelperError>{};
  }
  if (const auto* failed = std::get_if<capture::ReadError>(&first))
    co_return std::unexpected(helper_error("read SelectCamera: " + failed->message));
  // The three other results have returned above, so a message is what remains. msg and chosen both
  // point into first.
  const auto& msg = std::get<capture::CaptureMsg>(first);
  // Told apart from other unexpected messages only to give a clearer error.
  if (std::holds_alternative<capture::Selection>(msg))
    co_return std::unexpected(helper_error("received screen Select while in camera mode"));
  const auto* chosen = std::get_if<capture::CameraSelection>(&msg);
  if (!chosen)
    co_return std::unexpected(helper_error("unexpected message before SelectCamera: " + capture::debug_text(msg)));
  camera_id = chosen->id;

  log_line("[capture/cam] selected camera: {}", camera_id);
  auto made_stop = make_stop_signal();
  if (!made_stop) co_return std::unexpected(std::move(made_stop.error()));
  const StopFlag stop = std::move(*made_stop);
  SessionThreads threads;
  auto executor = co_await asio::this_coro::executor;
  FrameChannel channel = make_frame_channel(executor, 2);
  // The sender is moved in, not copied, so the thread holds the only sending end and the channel
  // closes when it lets go.
  auto camera = start_capture_thread("venlox-capture-cam", stop,
                                     [id = camera_id, sender = std::move(channel.sender), stop]() mutable {
                                       run_camera(std::move(id), std::move(sender), stop);
                                     });
  if (!camera) co_return std::unexpected(helper_error("spawn camera thread", camera.error()));
  threads.capture.emplace(std::move(*camera));
  co_return co_await drain_and_end(channel.receiver, connection, "[capture/cam]", stop, threads);
}

}  // namespace

asio::awaitable<void> drain_to_socket(FrameReceiver& receiver, Socket& connection, std::string_view prefix) {
  while (true) {
    std::optional<capture::CaptureMsg> next = co_await receiver.receive();
    // Nothing more will come: the channel is closed and its remaining messages have been written.
    if (!next) co_return;
    auto written = co_await capture::write_msg(connection, *next);
    // The failure is logged and not returned, so drain_and_end goes on to stop the threads in the
    // same way as after a closed channel.
    if (!written) {
      log_line("{} socket write error: {} — exiting", prefix, written.error().message());
      co_return;
    }
  }
}

// The path is taken by value so that the coroutine keeps its own copy across suspensions.
asio::awaitable<std::expected<void, HelperError>> run_async(std::string socket_path, Mode mode, bool audio,
                                                            capture::CaptureLimits limits) {
  log_line("[capture] connecting to parent socket {} (mode={})", socket_path, mode_log_name(mode));
  auto connected = co_await connect_to_parent(socket_path);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // Lives in this coroutine until the session has finished, which lets both sessions take it by
  // reference.
  Socket connection = std::move(*connected);
  log_line("[capture] connected");
  // Camera mode uses neither the audio flag nor the limits.
  if (mode == Mode::Camera) co_return co_await camera_session(connection);
  co_return co_await screen_session(connection, audio, limits);
}

}  // namespace venlox::capture_helper
