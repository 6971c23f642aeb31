#include "session.hpp"

#include "camera_capture.hpp"
#include "cameras.hpp"
#include "log.hpp"
#include "probe.hpp"
#include "system_audio.hpp"
#include "venlox/capture/stream.hpp"
#include "x11_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace venlox::capture_helper {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// The kernel keeps 15 bytes of a thread's name, so the longer names are cut there.
template <class Body>
std::expected<std::thread, std::string> start_thread(const char* name, Body body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      ::prctl(PR_SET_NAME, name, 0, 0, 0);
      body();
    });
  } catch (const std::system_error& failed) {
    return std::unexpected(std::string(failed.code().message()));
  }
}

asio::awaitable<std::expected<Socket, HelperError>> connect_to_parent(const std::string& path) {
  auto executor = co_await asio::this_coro::executor;
  auto failed = [&path](std::error_code cause) { return std::unexpected(helper_error("connect to " + path, cause.message())); };
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return failed(std::make_error_code(std::errc::filename_too_long));
  if (path.find('\0') != std::string::npos) co_return failed(std::make_error_code(std::errc::invalid_argument));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return failed(std::error_code(errno, std::generic_category()));
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return failed(ec);
  }
  auto [connect_error] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                                       asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return failed(connect_error);
  co_return std::move(socket);
}

// The end shared by every capture path: drain, tell the threads to stop, let them go.
asio::awaitable<std::expected<void, HelperError>> drain_and_end(FrameReceiver& receiver, Socket& connection,
                                                                std::string_view prefix, StopFlag stop,
                                                                std::thread& capture_thread,
                                                                std::optional<std::thread>& audio_thread) {
  co_await drain_to_socket(receiver, connection, prefix);
  stop->store(true);
  capture_thread.detach();
  if (audio_thread) audio_thread->detach();
  receiver.close();
  co_return std::expected<void, HelperError>{};
}

asio::awaitable<void> write_error_ignoring_failure(Socket& connection, const std::string& text) {
  capture::CaptureMsg error = capture::Error{text};
  auto ignored = co_await capture::write_msg(connection, error);
  (void)ignored;
}

asio::awaitable<std::expected<void, HelperError>> screen_session(Socket& connection, bool audio,
                                                                 capture::CaptureLimits limits) {
  log_line("[capture] probing session backend");
  SessionBackend backend = co_await probe_backend();
  if (backend == SessionBackend::Unsupported) {
    log_line("[capture] {}", kUnsupportedText);
    const std::string unsupported(kUnsupportedText);
    co_await write_error_ignoring_failure(connection, unsupported);
    co_return std::unexpected(helper_error("no ScreenCast portal backend"));
  }
  if (backend == SessionBackend::Portal) {
    // The probe cannot pick the portal in this build; the portal session arrives with it.
    const std::string reason = "the ScreenCast portal session is not available in this build yet";
    log_line("[capture] portal error: {}", reason);
    const std::string text = "portal: " + reason;
    co_await write_error_ignoring_failure(connection, text);
    co_return std::unexpected(helper_error(reason));
  }
  log_line("[capture] starting X11 (xcb/SHM/RandR) backend");
  auto executor = co_await asio::this_coro::executor;
  FrameChannel channel = make_frame_channel(executor, audio ? 16 : 2);
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  auto x11 = start_thread("venlox-capture-x11", [sender = channel.sender, stop, limits]() mutable {
    run_x11(std::move(sender), stop, limits);
  });
  if (!x11) co_return std::unexpected(helper_error("spawn x11 thread", x11.error()));
  std::optional<std::thread> audio_thread;
  if (audio) audio_thread = audio::spawn(channel.sender, stop);
  {
    // The session keeps no sending end: the channel closes when the threads let go of theirs.
    FrameSender released = std::move(channel.sender);
  }
  co_return co_await drain_and_end(channel.receiver, connection, "[capture]", stop, *x11, audio_thread);
}

asio::awaitable<std::expected<void, HelperError>> camera_session(Socket& connection) {
  log_line("[capture/cam] enumerating V4L2 capture devices");
  std::vector<capture::CameraSource> cameras = list_cameras();
  log_line("[capture/cam] enumerated {} camera(s)", cameras.size());
  capture::CaptureMsg listing = capture::CameraList{std::move(cameras)};
  if (auto sent = co_await capture::write_msg(connection, listing); !sent)
    co_return std::unexpected(helper_error("send Cameras", sent.error().message()));

  auto deadline = std::chrono::steady_clock::now() + kCameraSelectionWait;
  capture::TimedReadResult first = co_await capture::read_msg_until(connection, deadline);
  std::string camera_id;
  if (std::holds_alternative<capture::DeadlinePassed>(first))
    co_return std::unexpected(helper_error("timed out waiting for camera selection"));
  if (std::holds_alternative<capture::EndOfStream>(first)) {
    log_line("[capture/cam] parent closed socket before SelectCamera — exiting");
    co_return std::expected<void, HelperError>{};
  }
  if (const auto* failed = std::get_if<capture::ReadError>(&first))
    co_return std::unexpected(helper_error("read SelectCamera: " + failed->message));
  const auto& msg = std::get<capture::CaptureMsg>(first);
  if (std::holds_alternative<capture::Selection>(msg))
    co_return std::unexpected(helper_error("received screen Select while in camera mode"));
  const auto* chosen = std::get_if<capture::CameraSelection>(&msg);
  if (!chosen)
    co_return std::unexpected(helper_error("unexpected message before SelectCamera: " + capture::debug_text(msg)));
  camera_id = chosen->id;

  log_line("[capture/cam] selected camera: {}", camera_id);
  auto executor = co_await asio::this_coro::executor;
  FrameChannel channel = make_frame_channel(executor, 2);
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  auto camera = start_thread("venlox-capture-cam", [id = camera_id, sender = std::move(channel.sender), stop]() mutable {
    run_camera(std::move(id), std::move(sender), stop);
  });
  if (!camera) co_return std::unexpected(helper_error("spawn camera thread", camera.error()));
  std::optional<std::thread> no_audio;
  co_return co_await drain_and_end(channel.receiver, connection, "[capture/cam]", stop, *camera, no_audio);
}

}  // namespace

asio::awaitable<void> drain_to_socket(FrameReceiver& receiver, Socket& connection, std::string_view prefix) {
  while (true) {
    std::optional<capture::CaptureMsg> next = co_await receiver.receive();
    if (!next) co_return;
    auto written = co_await capture::write_msg(connection, *next);
    if (!written) {
      log_line("{} socket write error: {} — exiting", prefix, written.error().message());
      co_return;
    }
  }
}

asio::awaitable<std::expected<void, HelperError>> run_async(std::string socket_path, Mode mode, bool audio,
                                                            capture::CaptureLimits limits) {
  log_line("[capture] connecting to parent socket {} (mode={})", socket_path, mode_log_name(mode));
  auto connected = co_await connect_to_parent(socket_path);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  Socket connection = std::move(*connected);
  log_line("[capture] connected");
  if (mode == Mode::Camera) co_return co_await camera_session(connection);
  co_return co_await screen_session(connection, audio, limits);
}

}  // namespace venlox::capture_helper
