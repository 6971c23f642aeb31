// The account settings sign-in and unlock read from the account database, and putting the
// database away when an account is locked or switched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/account_database_fixture.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/engine/account/known_accounts.hpp"
#include "venlox/engine/account/notification_content.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine {
namespace {

using AccountDatabase = testing::AccountDatabaseTest;

// Writes values straight into the ui_state table to see how the notification setting reads them,
// then hands the fixture's open connection to a session to watch what closing it does. The two
// tests share only the fixture's database connection, which the second one takes over completely.
TEST_F(AccountDatabase, NotificationContentTable) {
  EXPECT_EQ(read_notification_content(*conn_), NotificationContent::full) << "no row";
  struct Case {
    const char* value_sql;
    NotificationContent expected;
  };
  // Only the exact lower-case text changes the setting. Other spellings, a blob and a number fall
  // back to full, the same answer as with no row.
  const std::vector<Case> cases = {
      {"'name'", NotificationContent::name}, {"'none'", NotificationContent::none},
      {"'full'", NotificationContent::full}, {"'Full'", NotificationContent::full},
      {"'None'", NotificationContent::full}, {"'nam'", NotificationContent::full},
      {"X'6e6f6e65'", NotificationContent::full},  // the bytes of "none", not text
      {"42", NotificationContent::full},
  };
  for (const auto& c : cases) {
    // The value is pasted in as an SQL literal, so each case controls its storage type: quoted
    // text, blob or integer. REPLACE lets every case overwrite the row before it.
    ASSERT_TRUE(conn_->exec(std::string("INSERT OR REPLACE INTO ui_state (key, value) VALUES ('notification_content', ") +
                            c.value_sql + ")"));
    EXPECT_EQ(read_notification_content(*conn_), c.expected) << c.value_sql;
  }
}

TEST_F(AccountDatabase, ClosingMovesTheGenerationOnAndUnscopesTheMediaCache) {
  // Declared before the process context and the session so that it outlives both.
  core::Runtime runtime{1, 1};
  auto process = std::make_shared<core::ProcessContext>(runtime);
  auto session = Session::open(core::AppConfig{}, process, dir_);
  auto& state = session->state();
  auto run = [&](auto task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  };
  // The media cache user is kept in the process context, outside the session, so closing has to
  // clear it there as well.
  core::set_media_cache_user(process->startup(), "u1");
  state.db()->connection.emplace(std::move(*conn_));
  // A moved-from optional still counts as filled; the reset leaves the fixture without a
  // connection, as the session now owns it.
  conn_.reset();
  // With a count of 5 here, the first close must give 6 and the second 7, so work that remembered
  // 5 can tell its database is gone.
  const auto before = state.db_generation().load();
  run(close_local_database(session->state_handle()));
  EXPECT_FALSE(state.db()->connection);
  EXPECT_EQ(state.db_generation().load(), before + 1);
  EXPECT_FALSE(core::media_cache_user(process->startup()));
  run(close_local_database(session->state_handle()));  // nothing open: still counted
  EXPECT_EQ(state.db_generation().load(), before + 2);
}

}  // namespace
}  // namespace venlox::engine
