// The loopback media server as the program's start-up leaves it: listening on 127.0.0.1
// with a port of its own per start, serving a cached entry of an unlocked account to a plain
// HTTP client (curl), refusing after a lock and after the next unlock, and stopping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/engine/pin/lock.hpp"
#include "venlox/engine/pin/unlock.hpp"
#include "venlox/host/host.hpp"

// Named, not anonymous: the test program compiles its sources in units.
namespace host_media_server_test_cases {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace venlox;
using namespace std::chrono_literals;

class QuietHost : public commands::ShellHost {
 public:
  std::string app_version() const override { return "1.0.0"; }
  commands::PackageFormat package_format() const override { return commands::PackageFormat::None; }
  std::expected<void, std::string> hide_window(const commands::WindowRef&) override { return {}; }
  std::expected<commands::EventChannel, std::string> open_channel(const commands::ordered_json&) override {
    return commands::EventChannel([](const commands::ordered_json&) {});
  }
};

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// One GET with curl, the way any HTTP client would send it.
CurlAnswer curl_get(const fs::path& scratch, const std::string& url, const std::string& range = {}) {
  const fs::path body_file = scratch / "curl-body";
  std::string command = "curl -s -o '" + body_file.string() + "' -w '%{http_code}'";
  if (!range.empty()) command += " -H 'Range: " + range + "'";
  command += " '" + url + "'";
  CurlAnswer answer;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char status[8] = {};
    if (std::fgets(status, sizeof status, pipe)) answer.status = std::atoi(status);
    ::pclose(pipe);
  }
  std::ifstream in(body_file, std::ios::binary);
  answer.body.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(body_file);
  return answer;
}

template <class T>
T run(host::Host& host, asio::awaitable<T> task) {
  return asio::co_spawn(host.runtime().executor(), std::move(task), asio::use_future).get();
}

class host_media_server : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    data_dir_ = fs::temp_directory_path() / ("venlox-host-media-" + std::to_string(::getpid()));
    fs::remove_all(data_dir_);
    fs::create_directories(data_dir_);
    ::setenv("VENLOX_DATA_DIR", data_dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VENLOX_DATA_DIR");
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
  fs::path data_dir_;
  QuietHost shell_host_;
};

TEST_F(host_media_server, AnUnlockedAccountsEntryIsServedByRangeUntilTheNextLockOrUnlock) {
  host::Host host(shell_host_, {.workers = 2, .blocking = 2});
  core::set_media_cache_dir(host.process().startup(), data_dir_ / "media-cache");
  auto state = host.start(core::AppConfig{}, std::nullopt);
  const auto port = run(host, core::media_server_slots(*state)->port.get());
  ASSERT_TRUE(port);

  // What unlock does for the media cache: the session's keys, a fresh token, the user's
  // folder emptied and then in use.
  const crypto::Bytes db_key(32, 0x33);
  auto keys = [&] { return core::UnlockedKeys{"u-media", crypto::SecretBytes(crypto::ByteView(db_key)), crypto::SecretBytes(32)}; };
  (void)run(host, engine::install_unlocked_session(state, keys()));
  core::set_media_cache_user(host.process().startup(), "u-media");
  const auto token = run(host, state->account().media_token.get());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);

  const std::string hash = "v2-" + std::string(64, '7');
  crypto::Bytes plain(400'000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 253);
  const auto folder = core::media_cache_user_dir(host.process().startup());
  ASSERT_TRUE(folder);
  ASSERT_TRUE(core::write_cache_file(*folder / (hash + ".jpg.enc"), plain, db_key, hash));

  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/" + *token + "/" + hash;
  auto ranged = curl_get(data_dir_, url, "bytes=262000-262299");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, std::string(plain.begin() + 262'000, plain.begin() + 262'300));
  auto whole = curl_get(data_dir_, url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), plain.size());

  run(host, engine::lock(state));
  EXPECT_EQ(curl_get(data_dir_, url).status, 403);

  (void)run(host, engine::install_unlocked_session(state, keys()));
  core::set_media_cache_user(host.process().startup(), "u-media");
  EXPECT_EQ(curl_get(data_dir_, url).status, 403);
  const auto fresh = run(host, state->account().media_token.get());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *token);
  EXPECT_TRUE(fs::is_empty(*folder));
  EXPECT_EQ(curl_get(data_dir_, "http://127.0.0.1:" + std::to_string(*port) + "/" + *fresh + "/" + hash).status, 404);

  EXPECT_TRUE(host.stop_media_server(10s));
  EXPECT_EQ(curl_get(data_dir_, url).status, 0);  // nobody listens any more
}

TEST_F(host_media_server, EachStartListensOnItsOwnPortAndTwoAccountsInOneProcessHaveTwoServers) {
  host::Host first(shell_host_, {.workers = 2, .blocking = 1});
  auto state = first.start(core::AppConfig{}, std::nullopt);
  const auto port = run(first, core::media_server_slots(*state)->port.get());
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  // A second session of the same process starts a server of its own.
  auto second_state = core::AppState::create(core::AppConfig{}, state->process_handle(),
                                             std::make_shared<core::DataPaths>(data_dir_ / "second", true));
  auto second = run(first, core::start_media_server(second_state));
  ASSERT_TRUE(second);
  const auto second_port = run(first, core::media_server_slots(*second_state)->port.get());
  ASSERT_TRUE(second_port);
  EXPECT_NE(*second_port, *port);
  // Both answer (403: nobody is unlocked), each on its own port.
  EXPECT_EQ(curl_get(data_dir_, "http://127.0.0.1:" + std::to_string(*port) + "/x/" + std::string(64, 'a')).status, 403);
  EXPECT_EQ(curl_get(data_dir_, "http://127.0.0.1:" + std::to_string(*second_port) + "/x/" + std::string(64, 'a')).status, 403);
  core::stop_media_server(*second_state);
}

}  // namespace host_media_server_test_cases
