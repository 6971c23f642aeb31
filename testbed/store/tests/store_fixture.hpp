#pragma once
// The store run in-process on its own io_context thread over a state folder that outlives
// it (so a test can stop it and start it again), and addresses presigned for it as the
// testbed presigns them.
#include <thread>

#include <fmt/format.h>

#include "testbed_fixture.hpp"
#include "venlox/core/files.hpp"
#include "venlox/store/store_server.hpp"
#include "venlox/testbed/object_store.hpp"

namespace venlox::store::testing {

class InProcessStore {
 public:
  explicit InProcessStore(const std::filesystem::path& state_dir) : InProcessStore(StoreOptions{.state_dir = state_dir}) {}
  explicit InProcessStore(StoreOptions options) {
    auto started = StoreServer::start(io_, std::move(options));
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InProcessStore() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  boost::asio::io_context io_{1};
  std::unique_ptr<StoreServer> server_;
  std::thread thread_;
};

struct Presign {
  std::string method = "GET";
  std::string key;
  std::optional<std::uint64_t> content_length;
  std::int64_t expires_in = 900;
};

inline std::string presigned_url(const std::filesystem::path& state_dir, std::uint16_t port, const Presign& ask) {
  const auto credentials = testbed::load_or_create_store_credentials(state_dir);
  if (!credentials) throw std::runtime_error(credentials.error());
  const std::string path = fmt::format("/{}/{}", testbed::kStoreBucket, ask.key);
  const testbed::PresignInput input{.method = ask.method,
                                    .host = fmt::format("127.0.0.1:{}", port),
                                    .path = path,
                                    .content_length = ask.content_length,
                                    .now = std::chrono::system_clock::now(),
                                    .expires_in = ask.expires_in};
  return fmt::format("https://127.0.0.1:{}{}?{}", port, path, testbed::presigned_query(*credentials, input));
}

inline std::string store_certificate(const std::filesystem::path& state_dir) {
  return core::read_file_text(state_dir / "cert.pem").value_or("");
}

}  // namespace venlox::store::testing
