#pragma once
// What WebRTC's observers of a connection hold of it: a way to post work to the connection's
// executor that shuts for good when the connection closes. Observers run on WebRTC's own
// threads and may fire after the close (a late description, the close's own state change),
// when the executor may be on its way out; once `close` has returned, nothing more is posted,
// and work posted before it but not yet run does nothing when its turn comes.
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace venlox::livekit {

class PostGate {
 public:
  explicit PostGate(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

  // From any thread. A dropped `work` is destroyed at once, with whatever it owns.
  template <class F>
  void post(F work) const {
    std::lock_guard guard(state_->lock);
    if (state_->closed) return;
    boost::asio::post(state_->executor, [state = state_, work = std::move(work)]() mutable {
      if (!state->closed) work();
    });
  }
  // Waits for a post under way on another thread, so none can follow.
  void close() const {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
  }
  bool closed() const { return state_->closed; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor e) : executor(std::move(e)) {}
    boost::asio::any_io_executor executor;
    std::mutex lock;
    std::atomic<bool> closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace venlox::livekit
