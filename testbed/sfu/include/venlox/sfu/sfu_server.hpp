#pragma once
// venlox-testbed-sfu: the testbed's stand-in room server. One HTTPS port on 127.0.0.1 with
// the testbed's certificate: the signalling WebSocket (/rtc), token validation, the admin
// calls the testbed makes with the shared key, and test controls (/_test/sfu/...). Rooms
// carry data only: each participant has a subscriber connection the server offers and a
// publisher connection the participant offers, with a reliable and a lossy data channel.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "venlox/sfu/room_book.hpp"

namespace venlox::sfu {

struct SfuOptions {
  // The testbed's state folder: its certificate, the shared room key, the kept port.
  std::filesystem::path state_dir;
  // 0: the port kept from the first start, where the system chose it.
  std::uint16_t port = 0;
  PingSettings ping;
};

class SfuServer {
 public:
  // Runs on `io` (one thread); WebRTC runs on threads of its own and posts back to it.
  static std::expected<std::unique_ptr<SfuServer>, std::string> start(boost::asio::io_context& io, SfuOptions options);
  ~SfuServer();
  SfuServer(const SfuServer&) = delete;
  SfuServer& operator=(const SfuServer&) = delete;

  std::uint16_t port() const;
  // {"port": N, "url": "wss://127.0.0.1:N"}
  nlohmann::ordered_json startup_record() const;
  // Closes the listener and every connection; the io_context then runs out of work.
  // Safe to call from any thread.
  void stop();

  struct Impl;

 private:
  explicit SfuServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace venlox::sfu
