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
  std::optional<std::string> stored_value() {
    return *conn_->query_optional_text("SELECT value FROM ui_state WHERE key = 'link_previews_enabled'");
  }
  std::string updated_at() {
    return conn_->query_optional_text("SELECT updated_at FROM ui_state WHERE key = 'link_previews_enabled'")->value_or("");
  }
};

TEST_F(link_preview_switch, OnlyTheExactValueZeroIsOff) {
  EXPECT_EQ(read_link_previews_enabled(*conn_), true) << "no row";
  struct Case {
    const char* stored;
    bool enabled;
  } const cases[] = {{"0", false}, {"1", true}, {"00", true}, {"no", true}, {"false", true}, {"", true}, {" 0", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(conn_->execute("INSERT OR REPLACE INTO ui_state (key, value, updated_at) VALUES (?1, ?2, '2000-01-01 00:00:00')",
                               {std::string_view("link_previews_enabled"), std::string_view(c.stored)}));
    EXPECT_EQ(read_link_previews_enabled(*conn_), c.enabled) << "'" << c.stored << "'";
  }
}

TEST_F(link_preview_switch, WritesOneOrZeroAndRefreshesTheTime) {
  ASSERT_TRUE(write_link_previews_enabled(*conn_, false));
  EXPECT_EQ(stored_value(), "0");
  EXPECT_EQ(read_link_previews_enabled(*conn_), false);
  ASSERT_TRUE(conn_->execute("UPDATE ui_state SET updated_at = '2000-01-01 00:00:00' WHERE key = 'link_previews_enabled'"));
  ASSERT_TRUE(write_link_previews_enabled(*conn_, false));
  EXPECT_NE(updated_at(), "2000-01-01 00:00:00") << "a write of the same value still refreshes the time";
  ASSERT_TRUE(write_link_previews_enabled(*conn_, true));
  EXPECT_EQ(stored_value(), "1");
  EXPECT_EQ(read_link_previews_enabled(*conn_), true);
}

TEST_F(link_preview_switch, ADatabaseErrorIsReturned) {
  ASSERT_TRUE(conn_->exec("DROP TABLE ui_state"));
  EXPECT_FALSE(read_link_previews_enabled(*conn_));
  EXPECT_FALSE(write_link_previews_enabled(*conn_, true));
}

// The gates before any network work: strict overlay first, then the account, then the switch.
class link_preview_switch_gates : public ::testing::Test {
 protected:
  std::shared_ptr<core::AppState> make_state(core::OverlayMode mode) {
    dir_ = std::filesystem::temp_directory_path() / ("venlox-preview-gates-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    return core::AppState::create(core::AppConfig{.overlay_mode = mode}, std::make_shared<core::ProcessContext>(runtime_),
                                  std::make_shared<core::DataPaths>(dir_, true));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  // Any lookup at all fails the test: the gates come before the network.
  PreviewNetwork no_network() {
    PreviewNetwork network;
    network.resolve = [](const std::string& host, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
      ADD_FAILURE() << "looked up " << host;
      return std::unexpected(std::string("no"));
    };
    return network;
  }
  core::Runtime runtime_{2, 2};
  std::filesystem::path dir_;
};

TEST_F(link_preview_switch_gates, StrictOverlayAnswersNoneEvenWhileLocked) {
  auto strict = make_state(core::OverlayMode::Strict);
  const auto answer = run(fetch_link_preview(strict, "https://example.test/", no_network()));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  auto open = make_state(core::OverlayMode::Prefer);
  const auto locked = run(fetch_link_preview(open, "https://example.test/", no_network()));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(run(get_link_previews_enabled(open)).error().code(), core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(run(set_link_previews_enabled(open, true)).error().code(), core::CoreErrorCode::NotSignedIn);
}

TEST_F(link_preview_switch_gates, SwitchedOffAnswersNoneWithoutNetwork) {
  auto state = make_state(core::OverlayMode::Off);
  core::StateLock lock(dir_ / "state.lock");
  auto conn = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 3), lock);
  ASSERT_TRUE(conn) << conn.error().display();
  state->db()->connection.emplace(std::move(*conn));
  EXPECT_EQ(run(get_link_previews_enabled(state)), true);
  ASSERT_TRUE(run(set_link_previews_enabled(state, false)));
  EXPECT_EQ(run(get_link_previews_enabled(state)), false);
  const auto answer = run(fetch_link_preview(state, "https://example.test/", no_network()));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  state->db()->connection.reset();
}

}  // namespace
}  // namespace venlox::engine::link_preview
