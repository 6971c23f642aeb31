// The process context's records made on first use: their initial values, one record for
// callers on many threads, the relay stats' re-apply callback, the import client's rules
// (a redirect answered as it came, "http" refused before connecting, the total limit) and the
// media per-key locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/engine/import/import_http_client.hpp"
#include "venlox/engine/media/media_in_flight.hpp"
#include "venlox/engine/peer/peer_engine.hpp"
#include "testbed_fixture.hpp"
#include "condition_wait.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;

class first_use_records : public ::venlox::engine::testing::LoggedStateTest {};

TEST_F(first_use_records, InitialValues) {
  core::ProcessContext& process = state().process();
  core::AutoLockRecord& lock = process.auto_lock();
  {
    // The timeout is guarded by settings_lock; the block lets go of it before the remaining
    // checks, and generation is atomic and read without it.
    std::lock_guard guard(lock.settings_lock);
    EXPECT_FALSE(lock.timeout) << "auto-lock off";
  }
  EXPECT_EQ(lock.generation.load(), 0u);
  EXPECT_FALSE(lock.voice_busy_probe);
  EXPECT_FALSE(core::auto_lock_notifier(process.startup()));

  auto engine = peer::ensure_peer_engine(process);
  EXPECT_EQ(engine->state.config, (peer::RelayServingConfig{.enabled = false, .wifi_only = true, .power_only = true}));
  EXPECT_FALSE(engine->state.node);
  EXPECT_FALSE(engine->state.reachability);
  EXPECT_FALSE(engine->reachable.load());
  EXPECT_FALSE(engine->status_notifier);
  EXPECT_FALSE(engine->last_status);
  EXPECT_FALSE(engine->directory_source);
  // The engine refers to itself weakly; a strong self reference would keep it alive after the last
  // outside owner let go.
  EXPECT_EQ(engine->self_ref.lock(), engine);
  EXPECT_EQ(engine->stats->bytes_forwarded.load(), 0u);
  EXPECT_EQ(engine->stats->active_circuits.load(), 0u);
  EXPECT_TRUE(engine->stats->on_change) << "the re-apply is installed";

  auto map = media::media_in_flight_map(process);
  EXPECT_TRUE(map->locks.empty());
  EXPECT_EQ(media::media_in_flight_map(process), map);
}

TEST_F(first_use_records, ManyThreadsGetOneEngineWithOneRefresh) {
  core::ProcessContext& process = state().process();
  std::vector<std::shared_ptr<peer::PeerEngine>> seen(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Threads spin until go is set, so that the first-use calls overlap as closely as possible.
    // Each writes its own element of a vector that is already at full size, and the results are
    // read after the joins, so no lock is needed.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = peer::ensure_peer_engine(process);
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  for (const auto& engine : seen) EXPECT_EQ(engine, seen[0]);
  // The callback holds the engine only weakly: the slot's reference is the only one besides ours.
  EXPECT_EQ(seen[0].use_count(), static_cast<long>(seen.size()) + 1);
}

TEST_F(first_use_records, EachRefreshRequestStartsItsOwnTaskOnTheRuntimeOnly) {
  auto engine = peer::ensure_peer_engine(state().process());
  const std::weak_ptr<peer::PeerEngine> weak = engine;
  // Asks on the runtime's thread and hands back what each request started.
  const auto requested_on_runtime = [&](std::weak_ptr<peer::PeerEngine> of, int times) {
    // The coroutine reads its captures from this lambda object, so asking must stay alive until
    // the coroutine ends. answer.get() ensures that: the 30 second check merely records a failure,
    // and get() still waits for the result.
    auto asking = [of, times]() -> asio::awaitable<std::vector<std::optional<core::TaskHandle>>> {
      std::vector<std::optional<core::TaskHandle>> started;
      for (int i = 0; i < times; ++i) started.push_back(peer::request_apply(of));
      co_return started;
    };
    auto answer = asio::co_spawn(runtime_.executor(), asking(), asio::use_future);
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return answer.get();
  };
  // From a thread outside the runtime: nothing starts.
  EXPECT_FALSE(peer::request_apply(weak));
  // Five requests from the runtime: five tasks of their own, each of which runs to its end.
  const auto five = requested_on_runtime(weak, 5);
  // This check and the next are fatal because the wait below dereferences each handle.
  ASSERT_EQ(five.size(), 5u);
  for (const auto& task : five) ASSERT_TRUE(task);
  ASSERT_TRUE(venlox::testing::wait_until(
      [&] { return std::all_of(five.begin(), five.end(), [](const auto& task) { return task->is_finished(); }); }))
      << "a re-apply did not end";
  // A refresh asked for after the engine went does nothing.
  auto gone = peer::new_peer_engine(runtime_.executor());
  const std::weak_ptr<peer::PeerEngine> gone_weak = gone;
  // new_peer_engine hands its engine to this caller without a process slot, so dropping gone
  // destroys it; the one from ensure_peer_engine would live on in its slot.
  gone.reset();
  const auto none = requested_on_runtime(gone_weak, 1);
  ASSERT_EQ(none.size(), 1u);
  // The request was made on the runtime's thread, so the expired reference is what kept a task
  // from starting.
  EXPECT_FALSE(none[0]);
}

TEST_F(first_use_records, OneLockPerMediaKey) {
  auto map = media::media_in_flight_map(state().process());
  auto first = media::media_key_lock(*map, "r2/a");
  EXPECT_EQ(media::media_key_lock(*map, "r2/a"), first);
  auto other = media::media_key_lock(*map, "r2/b");
  EXPECT_NE(other, first);
  auto held = first->try_lock();
  ASSERT_TRUE(held);
  // Looks the key up again while held is in scope, which shows that two callers meet at one lock
  // through the map.
  EXPECT_FALSE(media::media_key_lock(*map, "r2/a")->try_lock()) << "a second request for the key waits";
  EXPECT_TRUE(other->try_lock()) << "another key goes on";
}

TEST(first_use_import_client, TheProcessKeepsOneClient) {
  core::Runtime runtime(1, 1);
  // Uses the runtime, so it is declared after it and destroyed before it.
  core::ProcessContext process(runtime);
  auto client = import::import_http_client(process);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->settings.total_timeout, std::chrono::seconds(120));
  EXPECT_FALSE(client->settings.trusted_certificate_pem);
  EXPECT_EQ(import::import_http_client(process), client);
}

class first_use_import_requests : public ::testing::Test {
 protected:
  void SetUp() override { tb_.run(); }
  std::string site(std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(tb_.server().web_port()) + std::string(path);
  }
  nlohmann::json site_log() { return testbed::testing::get(tb_.http_url("/_test/web/requests")).json(); }
  // Builds a client of its own, apart from the one the process keeps, so a test can accept the
  // testbed's certificate and shorten the limit. The default equals the 120 seconds of the process
  // client.
  std::shared_ptr<const import::ImportHttpClient> client(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return import::build_import_http_client(
        {.total_timeout = limit, .trusted_certificate_pem = tb_.server().tls_identity().certificate_pem});
  }
  testbed::testing::InProcessTestbed tb_;
};

TEST_F(first_use_import_requests, ARedirectComesBackUnchanged) {
  const auto set = testbed::testing::post_json(
      tb_.http_url("/_test/web/pages"),
      {{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", site("/elsewhere")}}}});
  ASSERT_EQ(set.status, 200) << set.body;
  auto answer = import::import_http_get(*client(), site("/moved"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 302);
  // Header names come back in lower case: the page was set up with "Location" and is found as
  // "location".
  const auto location = std::find_if(answer->headers.begin(), answer->headers.end(),
                                     [](const auto& header) { return header.first == "location"; });
  ASSERT_NE(location, answer->headers.end());
  EXPECT_EQ(location->second, site("/elsewhere"));
  for (const auto& entry : site_log()) EXPECT_NE(entry["path"], "/elsewhere") << "the redirect was not followed";
}

TEST_F(first_use_import_requests, PlainHttpIsRefusedBeforeConnecting) {
  // A listener that would see any connection.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The listener already queues connections at this point, so one made during the request would be
  // waiting for the accept below. Non-blocking mode makes that accept return would_block at once
  // when there is none, instead of waiting forever.
  listener.non_blocking(true);
  const auto port = listener.local_endpoint().port();
  auto answer = import::import_http_get(*client(), "http://127.0.0.1:" + std::to_string(port) + "/history");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "import request failed: Unsupported protocol");
  boost::system::error_code nothing;
  asio::ip::tcp::socket accepted(io);
  listener.accept(accepted, nothing);
  EXPECT_EQ(nothing, asio::error::would_block) << "nothing connected";
}

TEST_F(first_use_import_requests, ARequestStillRunningAtTheLimitTimesOut) {
  // Accepts and never answers, not even the TLS greeting.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  // Declared outside the thread so the accepted connection stays open; closing it would end the
  // request with a connection error before the 300 ms limit.
  asio::ip::tcp::socket held(io);
  std::thread accept([&] {
    boost::system::error_code ignored;
    listener.accept(held, ignored);
  });
  auto answer = import::import_http_get(*client(std::chrono::milliseconds(300)), "https://127.0.0.1:" + std::to_string(port) + "/slow");
  // Joined before the fatal check: an early return from ASSERT_FALSE would destroy a joinable
  // thread, which ends the program.
  accept.join();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Timeout was reached"), std::string::npos) << answer.error();
}

}  // namespace
}  // namespace venlox::engine
