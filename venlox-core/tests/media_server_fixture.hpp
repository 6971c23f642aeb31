/*
 * Runs a real media server in the background for a test and talks to it from the test thread with
 * blocking calls. SetUp builds the process context, the session state and the cache folder,
 * unlocks, then starts the server and keeps its port. Tests put encrypted files in the cache and
 * fetch them by a target built from the current token. Coroutines go to the runtime and are waited
 * for, so a state change is complete before the next request is sent.
 */
#pragma once
// One account session with its loopback media server listening, an unlocked session and a
// cache folder, and a plain blocking HTTP/WebSocket client to talk to it over TCP.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "db_test_support.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

class MediaServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    log_ = std::make_unique<dbtest::LogCapture>("media-server-" + name);
    data_ = dbtest::scratch("media-server-" + name);
    process_ = std::make_shared<ProcessContext>(runtime_);
    state_ = AppState::create(AppConfig{}, process_, std::make_shared<DataPaths>(data_, true));
    set_media_cache_dir(process_->startup(), data_ / "media-cache");
    set_media_cache_user(process_->startup(), "u1");
    unlock();
    auto started = run(start_media_server(state_));
    ASSERT_TRUE(started);
    server_task_ = *started;
    // The assertion above leaves SetUp on a failed start, so the port is read only after a
    // successful one. GoogleTest then skips the test body but still calls TearDown.
    port_ = *run(media_server_slots(*state_)->port.get());
  }
  void TearDown() override {
    // A test may already have stopped the server itself, so this can be a second stop. It comes
    // before the shutdown because the server's work runs on that runtime.
    if (state_) stop_media_server(*state_);
    runtime_.shutdown();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks until the coroutine ends and rethrows what it threw. Call it from the test thread,
    // since a runtime thread would wait on work it may have to run itself.
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }
  void run_void(asio::awaitable<void> task) { asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get(); }

  // What unlock leaves behind: keys in the session and a fresh token.
  void unlock() {
    // The first unlock gives 64 times '1', the second 64 times '2', so a target built before a
    // relock carries a stale token.
    token_ = std::string(64, static_cast<char>('0' + unlocks_++));
    // The same key bytes encrypt the files in cache(), so a file cached before a lock can still be
    // served after the next unlock.
    run_void(state_->unlocked_keys().set(UnlockedKeys{"u1", crypto::SecretBytes(crypto::ByteView(key_bytes_)), crypto::SecretBytes(32)}));
    run_void(state_->account().media_token.set(token_));
  }
  // What a lock does to the media: their access ends, then the keys go.
  void lock() {
    run_void(end_media_access(*state_));
    run_void(state_->unlocked_keys().set(std::nullopt));
  }

  std::filesystem::path user_folder() { return *media_cache_user_dir(process_->startup()); }
  // Caches `plain` for `hash` as a file of type `extension`.
  std::filesystem::path cache(const std::string& hash, const crypto::Bytes& plain, const std::string& extension = "png") {
    const auto path = user_folder() / (hash + "." + extension + ".enc");
    EXPECT_TRUE(write_cache_file(path, plain, key_bytes_, hash));
    return path;
  }

  tcp::socket connect() {
    asio::io_context& io = client_io_;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }
  http::response<http::string_body> request(tcp::socket& socket, const std::string& target,
                                            const std::vector<std::pair<http::field, std::string>>& headers = {},
                                            http::verb method = http::verb::get) {
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, host());
    // set replaces an existing field, so a caller's Host overrides the default one.
    for (const auto& [field, value] : headers) req.set(field, value);
    http::write(socket, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    // A HEAD answer announces a Content-Length but sends no body; without the skip the read would
    // wait for those bytes.
    if (method == http::verb::head) parser.skip(true);
    beast::error_code error;
    http::read(socket, buffer_, parser, error);
    // Kept instead of thrown, so a test can check both the error and the part of the body that
    // arrived.
    last_error_ = error;
    return parser.release();
  }
  http::response<http::string_body> get(const std::string& target,
                                        const std::vector<std::pair<http::field, std::string>>& headers = {},
                                        http::verb method = http::verb::get) {
    auto socket = connect();
    return request(socket, target, headers, method);
  }
  std::string media_target(const std::string& hash) { return "/" + token_ + "/" + hash; }
  // The Host a page sends for the server's addresses.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sends `bytes` as they are and reads the status of the answer's first line; 0 when the
  // connection ended without one.
  unsigned raw_status(const std::string& bytes) {
    auto socket = connect();
    const timeval guard{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    beast::error_code error;
    // A write error is not checked, because the server may answer before it has taken a large
    // body; the status is read regardless.
    boost::asio::write(socket, boost::asio::buffer(bytes), error);
    std::string line;
    char c = 0;
    while (line.size() < 64 && socket.read_some(boost::asio::buffer(&c, 1), error) == 1 && c != '\r') line.push_back(c);
    // In "HTTP/1.1 405 ..." the code sits at positions 9 to 11, hence the minimum of 12
    // characters.
    return line.starts_with("HTTP/1.1 ") && line.size() >= 12 ? static_cast<unsigned>(std::stoi(line.substr(9, 3))) : 0;
  }

  asio::io_context client_io_;
  beast::flat_buffer buffer_;
  beast::error_code last_error_;
  // Declared before the process context and the state, so it is destroyed after them.
  Runtime runtime_{2, 2};
  std::unique_ptr<dbtest::LogCapture> log_;
  std::filesystem::path data_;
  std::shared_ptr<ProcessContext> process_;
  std::shared_ptr<AppState> state_;
  crypto::Bytes key_bytes_ = crypto::Bytes(32, 0x5A);
  std::string token_;
  int unlocks_ = 1;
  TaskHandle server_task_;
  std::uint16_t port_ = 0;
};

}  // namespace venlox::core::testing
