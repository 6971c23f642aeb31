// What the page was being sent when the account is put away: a lock, the auto-lock's lock
// and a sign-out each close the answer a stalled page was reading and the frame socket it
// had open, at once, so that nothing more of the plaintext reaches it, and the job that
// decrypted the answer's chunks lets its reader go.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../../support/key_file_session.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/media_server/frame_hub.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/engine/account/sign_out.hpp"
#include "venlox/engine/pin/auto_lock.hpp"
#include "venlox/engine/pin/lock.hpp"
#include "venlox/engine/pin/unlock.hpp"
#include "condition_wait.hpp"

namespace venlox::engine {
namespace media_at_lock_cases {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

constexpr std::size_t kFileBytes = 30'000'316;
constexpr std::size_t kReadBeforeStall = 65'852;
const std::string kMediaHash(64, 'e');
const std::string kToken(64, '7');

// The ways an account is put away while the page is showing its media; the sign-out last,
// as it empties the media cache.
struct WayOut {
  const char* name;
  std::function<asio::awaitable<void>(std::shared_ptr<core::AppState>)> put_away;
};
const WayOut kWaysOut[] = {
    {"lock", [](std::shared_ptr<core::AppState> state) { return lock(std::move(state)); }},
    // The hooks live in the coroutine's frame: autolock_lock_now keeps a reference to them.
    {"auto-lock",
     [](std::shared_ptr<core::AppState> state) -> asio::awaitable<void> {
       const AutoLockHooks hooks{std::move(state)};
       auto call = autolock_lock_now(hooks);
       co_await std::move(call);
     }},
    {"sign-out", [](std::shared_ptr<core::AppState> state) { return logout(std::move(state), false); }},
};

// Open descriptors of this process on `path` (a removed file still counts until closed).
int descriptors_on(const std::filesystem::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error && target.string().starts_with(path.string())) ++n;
  }
  return n;
}

// How often `line` appears in `text`: each way out logs its own line.
std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

using venlox::testing::wait_until;

class MediaAtLock : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override {
    auto process = std::make_shared<core::ProcessContext>(runtime_);
    open_session(core::AppConfig{}, process);
    std::filesystem::create_directories(dir_ / "logs");
    ASSERT_TRUE(core::open_diagnostics_log(dir_ / "logs"));
    core::set_media_cache_dir(process->startup(), dir_ / "media-cache");
    core::set_media_cache_user(process->startup(), "u-media");
    run(state().unlocked_keys().set(core::UnlockedKeys{"u-media", crypto::SecretBytes(crypto::ByteView(db_key_)),
                                                       crypto::SecretBytes(32)}));
    run(state().account().media_token.set(kToken));
    auto started = run(core::start_media_server(handle()));
    ASSERT_TRUE(started);
    port_ = *run(core::media_server_slots(state())->port.get());
    auto folder = core::media_cache_user_dir(process->startup());
    ASSERT_TRUE(folder);
    cache_file_ = *folder / (kMediaHash + ".mp4.enc");
    crypto::Bytes plain(kFileBytes);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    ASSERT_TRUE(core::write_cache_file(cache_file_, plain, db_key_, kMediaHash));
  }
  void TearDown() override {
    if (session_) core::stop_media_server(state());
    KeyFileSessionTest::TearDown();
  }

  // What an unlock gives back that a lock took: the keys, the cache's user and a token.
  void unlock_again() {
    run(state().unlocked_keys().set(core::UnlockedKeys{"u-media", crypto::SecretBytes(crypto::ByteView(db_key_)),
                                                       crypto::SecretBytes(32)}));
    core::set_media_cache_user(state().process().startup(), "u-media");
    run(state().account().media_token.set(kToken));
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // A client that takes little into its own buffers, as a page that stopped reading.
  tcp::socket small_window_client() {
    tcp::socket socket(client_io_);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    // A guard against a read that would otherwise never end; no test waits for it.
    const timeval guard{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }
  unsigned status_of_fresh_request() {
    auto socket = small_window_client();
    const std::string request = "GET /" + kToken + "/" + kMediaHash + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    asio::streambuf head;
    boost::system::error_code error;
    asio::read_until(socket, head, "\r\n", error);
    std::string line(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    return line.starts_with("HTTP/1.1 ") ? static_cast<unsigned>(std::stoi(line.substr(9, 3))) : 0;
  }

  asio::io_context client_io_;
  crypto::Bytes db_key_ = crypto::Bytes(32, 0x3C);
  std::filesystem::path cache_file_;
  std::uint16_t port_ = 0;
};

TEST_F(MediaAtLock, AStalledAnswerIsCutOffAndItsReaderLetGo) {
  std::size_t ways_taken = 0;
  for (const WayOut& way : kWaysOut) {
    SCOPED_TRACE(way.name);
    auto socket = small_window_client();
    const std::string request = "GET /" + kToken + "/" + kMediaHash + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    asio::streambuf received;
    boost::system::error_code broken;
    const std::size_t head_end = asio::read_until(socket, received, "\r\n\r\n", broken);
    ASSERT_FALSE(broken) << broken.message();
    std::size_t body = received.size() - head_end;
    while (body < kReadBeforeStall && !broken) {
      std::array<char, 4096> piece{};
      body += socket.read_some(asio::buffer(piece.data(), std::min(piece.size(), kReadBeforeStall - body)), broken);
    }
    ASSERT_FALSE(broken) << broken.message();
    ASSERT_EQ(descriptors_on(cache_file_), 1) << "the region job reads the cache file";

    run(way.put_away(handle()));
    // The page still reads nothing: the job must end on its own, not because the answer
    // was taken.
    EXPECT_TRUE(wait_until([&] { return descriptors_on(cache_file_) == 0; })) << "the region job still holds its reader";

    int receive_buffer = 0;
    socklen_t length = sizeof receive_buffer;
    ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, &length);
    std::size_t after = 0;
    boost::system::error_code ended;
    std::array<char, 65536> piece{};
    while (!ended && body + after < kFileBytes) after += socket.read_some(asio::buffer(piece), ended);
    EXPECT_TRUE(ended) << "the connection stayed open";
    EXPECT_LE(after, static_cast<std::size_t>(receive_buffer))
        << "bytes beyond what the page's own buffer held when it stopped reading";
    EXPECT_EQ(status_of_fresh_request(), 403u);
    EXPECT_EQ(occurrences(log_text(), "[media_server] the unlock ended: 1 answer in flight and 0 frame sockets closed"),
              ++ways_taken)
        << log_text();
    unlock_again();
  }
}

TEST_F(MediaAtLock, AnOpenFrameSocketIsClosed) {
  const auto hub = core::media_server_slots(state())->video_sinks;
  std::size_t ways_taken = 0;
  for (const WayOut& way : kWaysOut) {
    SCOPED_TRACE(way.name);
    websocket::stream<tcp::socket> socket(small_window_client());
    boost::system::error_code error;
    socket.handshake(host(), "/ws/screenshare/" + kToken, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(wait_until([&] { return hub->subscribers().size() == 1; }));

    run(way.put_away(handle()));
    EXPECT_TRUE(wait_until([&] { return hub->subscribers().empty(); })) << "the socket's pump outlived the lock";
    const crypto::Bytes y{1, 2, 3, 4}, u{5}, v{6};
    core::publish_frame(*hub, std::make_shared<const std::vector<std::uint8_t>>(core::encode_video_frame(
                                  "remote", 2, 2, 1, core::I420Planes{y, u, v, 2, 1, 1})));
    boost::beast::flat_buffer frame;
    boost::system::error_code closed;
    socket.read(frame, closed);
    EXPECT_TRUE(closed) << "a frame arrived after the lock";
    EXPECT_EQ(occurrences(log_text(), "[media_server] the unlock ended: 0 answers in flight and 1 frame socket closed"),
              ++ways_taken)
        << log_text();
    unlock_again();
  }
}

// Emptying the media cache waits on the disk: a sign-out, a wipe of the local data and an
// unlock each empty it from the blocking pool, never from a task thread, and each ends only
// once the folder is empty. The clear is held to show both.
TEST_F(MediaAtLock, TheCacheIsEmptiedOnTheBlockingPoolBeforeTheCallEnds) {
  struct Clearing {
    const char* name;
    std::function<asio::awaitable<void>(std::shared_ptr<core::AppState>)> run;
    bool whole_cache;
  };
  const Clearing clearings[] = {
      // No account is recorded as the last active one here: the sign-out empties the whole cache.
      {"sign-out", [](std::shared_ptr<core::AppState> state) { return logout(std::move(state), false); }, true},
      {"unlock",
       [this](std::shared_ptr<core::AppState> state) -> asio::awaitable<void> {
         auto keys = core::UnlockedKeys{"u-media", crypto::SecretBytes(crypto::ByteView(db_key_)), crypto::SecretBytes(32)};
         auto call = install_unlocked_session(std::move(state), std::move(keys));
         co_await std::move(call);
       },
       false},
      {"wipe", [](std::shared_ptr<core::AppState> state) { return wipe_local_data(std::move(state)); }, true},
  };
  struct Clears {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::filesystem::path> folders;
    int on_task_threads = 0;
    bool released = false;
  };
  auto& io = state().runtime().io();
  auto& startup = state().process().startup();
  const auto root = dir_ / "media-cache";
  for (const Clearing& clearing : clearings) {
    SCOPED_TRACE(clearing.name);
    auto folder = core::media_cache_user_dir(startup);
    ASSERT_TRUE(folder);
    if (!std::filesystem::exists(cache_file_)) {
      ASSERT_TRUE(core::write_cache_file(cache_file_, crypto::Bytes(1000, 0x42), db_key_, kMediaHash));
    }
    auto clears = std::make_shared<Clears>();
    {
      std::lock_guard lock(startup.media_lock);
      startup.media_scan_watch = [clears, &io](const std::filesystem::path& listed) {
        std::unique_lock lock(clears->mutex);
        clears->folders.push_back(listed);
        if (io.get_executor().running_in_this_thread()) ++clears->on_task_threads;
        clears->changed.notify_all();
        clears->changed.wait(lock, [&] { return clears->released; });
      };
    }
    auto release = [&] {
      std::lock_guard lock(clears->mutex);
      clears->released = true;
      clears->changed.notify_all();
    };
    auto call = asio::co_spawn(state().executor(), clearing.run(handle()), asio::use_future);
    bool reached = false;
    {
      std::unique_lock lock(clears->mutex);
      reached = clears->changed.wait_for(lock, std::chrono::seconds(30), [&] { return !clears->folders.empty(); });
    }
    // While the clear is held, the task threads still serve others.
    auto other = asio::co_spawn(state().executor(), core::media_server_slots(state())->port.get(), asio::use_future);
    const bool other_done = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool call_waits = call.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    release();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    call.get();
    {
      std::lock_guard lock(startup.media_lock);
      startup.media_scan_watch = nullptr;
    }
    EXPECT_TRUE(reached) << "the cache was never cleared";
    EXPECT_TRUE(other_done) << "a held clear kept a task thread from serving another call";
    EXPECT_TRUE(call_waits) << "the call ended before its clear was done";
    EXPECT_FALSE(std::filesystem::exists(cache_file_)) << "media of the account left behind";
    std::lock_guard lock(clears->mutex);
    EXPECT_EQ(clears->on_task_threads, 0);
    ASSERT_FALSE(clears->folders.empty());
    EXPECT_EQ(clears->folders.front(), clearing.whole_cache ? root : *folder);
    unlock_again();
  }
}

}  // namespace media_at_lock_cases
}  // namespace venlox::engine
