#pragma once
// venlox-testbed-store: the testbed's stand-in for the S3-compatible object store. One
// HTTPS port on 127.0.0.1 with the testbed's certificate, path-style addresses
// (/<bucket>/<key>), requests authenticated only by Signature Version 4 query parameters
// (presigned addresses; the store holds its credentials, the testbed presigns), whole
// objects written through a temporary file and a rename, and test controls under
// /_test/store/.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace venlox::store {

// S3's own limit on one PUT.
inline constexpr std::uint64_t kMaxObjectBytes = 5ull << 30;

struct StoreOptions {
  // The testbed's state folder: its certificate and clock, the store's credentials, kept
  // port and objects.
  std::filesystem::path state_dir;
  // 0: the port kept from the first start, where the system chose it.
  std::uint16_t port = 0;
  // How long a connection may go without any progress while it sends a body or reads an
  // answer. It bounds silence, not the whole transfer: a large object on a slow link
  // takes as long as it takes.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(60);
};

class StoreServer {
 public:
  static std::expected<std::unique_ptr<StoreServer>, std::string> start(boost::asio::io_context& io,
                                                                       StoreOptions options);
  ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  std::uint16_t port() const;
  // {"port": N, "origin": "https://127.0.0.1:N"}
  nlohmann::ordered_json startup_record() const;
  // Closes the listener and every connection; the io_context then runs out of work. Safe
  // from any thread.
  void stop();

  struct Impl;

 private:
  explicit StoreServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace venlox::store
