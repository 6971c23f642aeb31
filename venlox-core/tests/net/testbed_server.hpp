/*
 * Runs a testbed server on a thread of its own, with its state in a scratch directory that goes
 * away with the object. The constructor starts the server before the thread begins to run the
 * io_context, so URLs and the pin can be read as soon as it returns. Server state is reached by
 * posting work to that thread.
 */
#pragma once
// An in-process testbed on its own thread for the transport tests.
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "venlox/core/net/server_trust.hpp"
#include "venlox/testbed/server.hpp"

namespace venlox::core::net::testing {

class TestbedServer {
 public:
  explicit TestbedServer(testbed::ServerOptions options = {}) {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("venlox-net-" + std::to_string(random()) + std::to_string(random()));
    options.state_dir = dir_ / "state";
    auto started = testbed::Server::start(io_, options);
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestbedServer() {
    // Stopping comes first so that the io_context's run can return; the join would otherwise wait
    // forever. The directory is removed once no server thread can write to it.
    server_->stop();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  testbed::Server& server() { return *server_; }
  // Runs `fn` on the server's thread (its state has no locks) and waits for it.
  template <class Fn>
  void on_server_thread(Fn fn) {
    std::promise<void> done;
    // Capturing by reference is sound because the caller waits below. Calling this from the
    // server's own thread would deadlock.
    boost::asio::post(io_, [&] {
      fn(*server_);
      done.set_value();
    });
    done.get_future().wait();
  }
  std::string https_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_->https_port()) + std::string(path);
  }
  std::string localhost_url(std::string_view path) const {
    return "https://localhost:" + std::to_string(server_->https_port()) + std::string(path);
  }
  CertificatePin pin() const {
    CertificatePin pin{};
    const auto& digest = server_->tls_identity().certificate_sha256;
    std::copy(digest.begin(), digest.end(), pin.begin());
    return pin;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  boost::asio::io_context io_{1};
  std::unique_ptr<testbed::Server> server_;
  std::thread thread_;
};

}  // namespace venlox::core::net::testing
