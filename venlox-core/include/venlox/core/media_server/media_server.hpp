#pragma once
// The loopback media server: a small HTTP server on 127.0.0.1, on a port the system chooses
// at each start, through which the page loads decrypted media by byte ranges
// ("/{token}/{hash}") and receives video frames ("/ws/screenshare/{token}"). One per
// account session; it answers only while the session is unlocked, with the token of that
// unlock, and only requests for its own address from the window's page (or from no page
// at all). When the unlock ends, everything it was still sending ends with it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds_state.hpp"
#include "venlox/core/media_server/frame_hub.hpp"
#include "venlox/core/notification.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

class AppState;

// The origin the window serves its page from. A request that names another origin (a page
// in a browser that learnt an address, say) is refused, and only this one is told it may
// read the answers.
inline constexpr std::string_view kWindowPageOrigin = "venlox-app://localhost";

// One connection's hold on the unlock it was accepted under. Taken before any token is
// looked at, so that an unlock that ends afterwards always finds it; ended with that unlock,
// when whatever the connection was sending stops at once. The connection marks it closed
// when it has let its socket go, so that the unlock's end can wait for that.
class MediaLease {
 public:
  enum class Use { idle, answering, frames };
  explicit MediaLease(asio::any_io_executor executor) : ended_(executor), closed_(executor) {}
  void end() { ended_.notify_all(); }
  bool ended() const { return ended_.notified(); }
  asio::awaitable<void> wait() { co_await ended_.wait(); }
  void mark_closed() { closed_.notify_all(); }
  bool closed() const { return closed_.notified(); }
  asio::awaitable<void> wait_closed() { co_await closed_.wait(); }
  void use_for(Use use) { use_.store(use); }
  Use use() const { return use_.load(); }

 private:
  Notification ended_;
  Notification closed_;
  std::atomic<Use> use_{Use::idle};
};

// What the session keeps of its media server: the port once it listens, the signal that
// stops it, the frame hub its sockets subscribe to, and the leases of its open connections.
struct MediaServerSlots {
  explicit MediaServerSlots(asio::any_io_executor executor)
      : port(executor), shutdown(executor), video_sinks(std::make_shared<FrameHub>()) {}
  AsyncSlot<std::uint16_t> port;
  Notification shutdown;
  std::shared_ptr<FrameHub> video_sinks;
  std::mutex leases_mutex;
  std::vector<std::weak_ptr<MediaLease>> leases;
};
std::shared_ptr<MediaServerSlots> media_server_slots(AppState& state);

// A new lease among the open ones (those of closed connections are forgotten here).
std::shared_ptr<MediaLease> take_media_lease(MediaServerSlots& slots, asio::any_io_executor executor);

// What ending the leases found in use, and the leases ended.
struct EndedLeases {
  std::size_t answers = 0;
  std::size_t frame_sockets = 0;
  std::vector<std::shared_ptr<MediaLease>> leases;
};
// Ends every open lease.
EndedLeases end_media_leases(MediaServerSlots& slots);

// The unlock's access to its media ends (a lock, the auto-lock, a sign-out): the token goes
// first, then every open connection is cut off, an answer in the middle of its body and a
// frame socket alike, dropping what the system had not sent yet; the jobs that decrypted
// their chunks stop before the next one. Returns once every connection cut off has let its
// socket go (waiting at most a second, so that nothing stuck elsewhere holds the lock up).
// Logs "[media_server] the unlock ended: <n> answer(s) in flight and <m> frame socket(s)
// closed", and how many connections were still closing if the wait ran out.
asio::awaitable<void> end_media_access(AppState& state);

// Binds 127.0.0.1 (or `address`, for tests) on a system-chosen port, starts the serve task
// on the runtime, then publishes the port. A failure to bind is logged ("[setup] failed to
// spawn media server: ...") and leaves the port empty. The handle reports when the serve
// task has ended.
asio::awaitable<std::optional<TaskHandle>> start_media_server(std::shared_ptr<AppState> state,
                                                              std::string address = "127.0.0.1");

// Stops accepting (the program is leaving): connections in the middle of an answer finish
// it, idle ones close.
void stop_media_server(AppState& state);

}  // namespace venlox::core
