#pragma once
// The open connections, so that stopping the server can cancel what each one awaits
// (a delay, a slow handler) and close its socket. Everything runs on the server's
// io_context thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include <boost/asio/cancellation_signal.hpp>

namespace venlox::testbed {

class ConnectionRegistry {
 public:
  struct Entry {
    boost::asio::cancellation_signal cancel;
    std::function<void()> close_socket;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // A new entry, or nothing once stopping has begun.
  EntryPtr open() {
    if (stopping_) return nullptr;
    entries_.push_back(std::make_shared<Entry>());
    return entries_.back();
  }
  void remove(const EntryPtr& entry) { entries_.remove(entry); }

  void stop_all() {
    stopping_ = true;
    const auto entries = entries_;  // closing may finish connections and remove entries
    for (const auto& entry : entries) {
      entry->cancel.emit(boost::asio::cancellation_type::terminal);
      if (entry->close_socket) entry->close_socket();
    }
  }

  bool stopping() const { return stopping_; }

  // How often an accept loop paused because accepting failed for want of resources.
  void note_accept_pause() { accept_pauses_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t accept_pauses() const { return accept_pauses_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> accept_pauses_{0};
  std::list<EntryPtr> entries_;
  bool stopping_ = false;
};

// Ties a connection's socket to its registry entry for the life of the connection.
class TrackedConnection {
 public:
  template <class Socket>
  TrackedConnection(std::shared_ptr<ConnectionRegistry> registry, ConnectionRegistry::EntryPtr entry, Socket& socket)
      : registry_(std::move(registry)), entry_(std::move(entry)) {
    follow(socket);
  }
  // The connection's socket is now this one (its stream was moved into another that wraps it).
  template <class Socket>
  void follow(Socket& socket) {
    entry_->close_socket = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
  }
  ~TrackedConnection() {
    entry_->close_socket = nullptr;
    registry_->remove(entry_);
  }
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
  ConnectionRegistry::EntryPtr entry_;
};

}  // namespace venlox::testbed
