/*
 * Tests the stored on/off value for link previews and the order in which a preview fetch is turned
 * away before it reaches the network. The first fixture works on a bare database connection; the
 * second builds whole app states, runs each call as a coroutine on its own runtime and blocks the
 * test on the result. Resolvers that fail every lookup take the place of DNS, so a test can tell
 * how far a fetch got while nothing is contacted. A test that signs in empties the connection slot
 * itself before it ends, while the fixture still holds the lock.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/account_database_fixture.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/link_preview/link_preview.hpp"

namespace venlox::engine::link_preview {
namespace {

class link_preview_switch : public testing::AccountDatabaseTest {
 protected:
  // Reads the row with plain SQL, so the writer is checked without going through the reader. The
  // outer result is dereferenced unchecked: call it only while ui_state exists.
  std::optional<std::string> stored_value() {
    return *conn_->query_optional_text("SELECT value FROM ui_state WHERE key = 'link_previews_enabled'");
  }
  std::string updated_at() {
    return conn_->query_optional_text("SELECT updated_at FROM ui_state WHERE key = 'link_previews_enabled'")->value_or("");
  }
};

TEST_F(link_preview_switch, OnlyTheExactValueZeroIsOff) {
  // Having no row counts as on. The comparison with true also needs the read to have succeeded, so
  // an error can't pass for the default.
  EXPECT_EQ(read_link_previews_enabled(*conn_), true) << "no row";
  struct Case {
    const char* stored;
    // The match is on exact text, not on a number: "00" and " 0" would both parse as zero, yet
    // both leave previews on.
    bool enabled;
  } const cases[] = {{"0", false}, {"1", true}, {"00", true}, {"no", true}, {"false", true}, {"", true}, {" 0", true}};
  for (const auto& c : cases) {
    // OR REPLACE lets each case take over the row the one before left under the same key, which
    // relies on key being unique in ui_state.
    ASSERT_TRUE(conn_->execute("INSERT OR REPLACE INTO ui_state (key, value, updated_at) VALUES (?1, ?2, '2000-01-01 00:00:00')",
                               {std::string_view("link_previews_enabled"), std::string_view(c.stored)}));
    EXPECT_EQ(read_link_previews_enabled(*conn_), c.enabled) << "'" << c.stored << "'";
  }
}

TEST_F(link_preview_switch, WritesOneOrZeroAndRefreshesTheTime) {
  ASSERT_TRUE(write_link_previews_enabled(*conn_, false));
  EXPECT_EQ(stored_value(), "0");
  EXPECT_EQ(read_link_previews_enabled(*conn_), false);
  // Backdating gives the next write something to differ from. Two writes within the same second
  // could otherwise carry the same time, and the check below could not tell a refresh from none.
  ASSERT_TRUE(conn_->execute("UPDATE ui_state SET updated_at = '2000-01-01 00:00:00' WHERE key = 'link_previews_enabled'"));
  ASSERT_TRUE(write_link_previews_enabled(*conn_, false));
  EXPECT_NE(updated_at(), "2000-01-01 00:00:00") << "a write of the same value still refreshes the time";
  ASSERT_TRUE(write_link_previews_enabled(*conn_, true));
  EXPECT_EQ(stored_value(), "1");
  EXPECT_EQ(read_link_previews_enabled(*conn_), true);
}

TEST_F(link_preview_switch, ADatabaseErrorIsReturned) {
  // Unlike a missing row, a missing table is an error and must not read as the default. The two
  // checks below look at whether the calls succeeded, not at the value of the switch.
  ASSERT_TRUE(conn_->exec("DROP TABLE ui_state"));
  EXPECT_FALSE(read_link_previews_enabled(*conn_));
  EXPECT_FALSE(write_link_previews_enabled(*conn_, true));
}

// The gates before any network work: strict overlay first, then the account, then the switch.
class link_preview_switch_gates : public ::testing::Test {
 protected:
  // A session configured with `configured`, running the overlay in `running` (no route for off).
  std::shared_ptr<core::AppState> make_state(core::OverlayMode configured, core::OverlayMode running,
                                             std::string_view name = "state") {
    // The process id keeps test processes running side by side out of each other's folders, and
    // `name` separates the states within one test.
    dir_ = std::filesystem::temp_directory_path() / ("venlox-preview-gates-" + std::to_string(::getpid()));
    const auto own = dir_ / name;
    std::filesystem::create_directories(own);
    auto state = core::AppState::create(core::AppConfig{.overlay_mode = configured},
                                        std::make_shared<core::ProcessContext>(runtime_),
                                        std::make_shared<core::DataPaths>(own, true));
    if (running != core::OverlayMode::Off) {
      // The route shares ownership of this cell, so the mode outlives this function.
      auto cell = std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(running));
      core::store_overlay_route(*state, std::make_shared<const core::OverlayRoute>(
                                            core::OverlayRoute{.local_addr = "127.0.0.1:9", .mode_cell = cell}));
    }
    return state;
  }
  // Puts an open database into the state's connection slot; `at` must be the folder make_state
  // made for that state. A failed ASSERT leaves only this helper, so the calling test runs on,
  // marked as failed.
  void sign_in(core::AppState& state, const std::filesystem::path& at) {
    // Each lock is its own heap object, so its address holds when the vector grows at a later
    // sign-in.
    locks_.push_back(std::make_unique<core::StateLock>(at / "state.lock"));
    auto conn = core::db::open_local_database(at, "u1", std::vector<std::uint8_t>(32, 3), *locks_.back());
    ASSERT_TRUE(conn) << conn.error().display();
    state.db()->connection.emplace(std::move(*conn));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // get() blocks the test thread and rethrows what the coroutine threw. Don't call this from a
    // runtime thread, which could end up waiting for work it has to do itself.
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  // Any lookup at all fails the test: the gates come before the network.
  PreviewNetwork no_network() {
    PreviewNetwork network;
    network.resolve = [](const std::string& host, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
      // ADD_FAILURE is used because FAIL and ASSERT return without a value and would not compile
      // in a lambda that returns one.
      ADD_FAILURE() << "looked up " << host;
      return std::unexpected(std::string("no"));
    };
    return network;
  }
  // Counts the lookups a fetch makes and answers none, so nothing leaves the machine.
  PreviewNetwork counted_network(std::shared_ptr<std::atomic<int>> lookups) {
    PreviewNetwork network;
    network.resolve = [lookups](const std::string&, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
      ++*lookups;
      return std::unexpected(std::string("no"));
    };
    return network;
  }
  core::Runtime runtime_{2, 2};
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<core::StateLock>> locks_;
};

TEST_F(link_preview_switch_gates, StrictOverlayAnswersNoneEvenWhileLocked) {
  // Neither state in this test is signed in. Strict still gives a success holding no preview; if
  // the account were checked first, it would give NotSignedIn, as the second state does.
  auto strict = make_state(core::OverlayMode::Off, core::OverlayMode::Strict, "strict");
  const auto answer = run(fetch_link_preview(strict, "https://example.test/", no_network()));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  auto open = make_state(core::OverlayMode::Prefer, core::OverlayMode::Prefer, "open");
  const auto locked = run(fetch_link_preview(open, "https://example.test/", no_network()));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(run(get_link_previews_enabled(open)).error().code(), core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(run(set_link_previews_enabled(open, true)).error().code(), core::CoreErrorCode::NotSignedIn);
}

// The mode in force is the running route's: the mode configured at start neither blocks a
// preview once the overlay is off nor lets one out once strict runs.
TEST_F(link_preview_switch_gates, TheRunningRouteDecidesNotTheConfiguredMode) {
  const struct {
    const char* why;
    core::OverlayMode configured;
    core::OverlayMode running;
    bool goes_out;
  } cases[] = {
      {"configured strict, nothing running", core::OverlayMode::Strict, core::OverlayMode::Off, true},
      {"prefer running", core::OverlayMode::Strict, core::OverlayMode::Prefer, true},
      {"configured off, strict running", core::OverlayMode::Off, core::OverlayMode::Strict, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Locks of earlier cases stay in locks_ until the test is over, so each case needs a folder of
    // its own.
    const std::string name = "case-" + std::to_string(index++);
    auto state = make_state(c.configured, c.running, name);
    sign_in(*state, dir_ / name);
    auto lookups = std::make_shared<std::atomic<int>>(0);
    const auto answer = run(fetch_link_preview(state, "https://example.test/", counted_network(lookups)));
    ASSERT_TRUE(answer) << c.why << ": " << answer.error().display();
    // The answer is an empty success in all three cases, because the counting resolver fails each
    // lookup. Only the count below tells a fetch that went out from one that was stopped.
    EXPECT_FALSE(*answer) << c.why;
    EXPECT_EQ(*lookups > 0, c.goes_out) << c.why << ": " << *lookups << " lookups";
    // The connection was opened with a lock that locks_ owns, so it is closed while that lock
    // still exists.
    state->db()->connection.reset();
  }
}

TEST_F(link_preview_switch_gates, SwitchedOffAnswersNoneWithoutNetwork) {
  auto state = make_state(core::OverlayMode::Off, core::OverlayMode::Off);
  sign_in(*state, dir_ / "state");
  EXPECT_EQ(run(get_link_previews_enabled(state)), true);
  ASSERT_TRUE(run(set_link_previews_enabled(state, false)));
  EXPECT_EQ(run(get_link_previews_enabled(state)), false);
  // With the overlay off and the account open, the stored switch is the one gate left to stop this
  // fetch.
  const auto answer = run(fetch_link_preview(state, "https://example.test/", no_network()));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  state->db()->connection.reset();
}

}  // namespace
}  // namespace venlox::engine::link_preview
