// The group lock and the state lock of an account session, and forgetting a group under
// the state lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../../../venlox-core/tests/db_test_support.hpp"
#include "../../../venlox-core/tests/state_lock_holder.hpp"
#include "../support/key_file_session.hpp"
#include "mls_store_fixture.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/mls_kv.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"

namespace venlox::engine::mls {
namespace {

using Locked = std::optional<core::CoreResult<GroupLockGuard>>;

// The result leaves the runtime in an optional: a future needs a default value.
core::asio::awaitable<Locked> held(core::asio::awaitable<core::CoreResult<GroupLockGuard>> taking) {
  // The parameter is taken by value, so the lock attempt lives in this coroutine's frame until it
  // has finished.
  co_return co_await std::move(taking);
}

// The database is optional here: a test that only needs locks never calls open_database(), and the
// connection stays empty.
class MlsGroupLock : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override { open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_)); }
  void TearDown() override {
    // The connection was opened with the session's state lock, so it is closed while the session
    // still exists, before the base class tears down.
    if (state().db()->connection) state().db()->connection.reset();
    KeyFileSessionTest::TearDown();
  }

  // Starts the lock attempt on the runtime and returns at once. The caller can therefore hold one
  // guard and watch a second attempt that is still waiting; get() blocks until the attempt ends.
  std::future<Locked> lock(std::string conversation_id, core::LockWaitClock clock = core::steady_lock_wait_clock()) {
    return boost::asio::co_spawn(runtime_.executor(),
                                 held(with_group_lock(state(), std::move(conversation_id), std::move(clock))),
                                 boost::asio::use_future);
  }
  void open_database() {
    auto conn = core::db::open_local_database(state_data_dir(state()), "u1", dbtest::key_of(4), state().state_lock());
    ASSERT_TRUE(conn) << conn.error().display();
    state().db()->connection.emplace(std::move(*conn));
  }
  core::db::Connection& db() { return *state().db()->connection; }
  // The outer dereference takes the query's result and the inner one the integer, so the SQL must
  // succeed and yield a value. COUNT(*) does so even when no row matches.
  std::int64_t count(std::string_view sql) { return **db().query_optional_integer(sql); }
};

TEST_F(MlsGroupLock, OneConversationTakesTurnsAndOthersRunAlongside) {
  // Locked has two layers around the guard: the optional that the future needs, then the result.
  // *first is the result, so the assertion below tests whether the lock was granted.
  Locked first = lock("c1").get();
  ASSERT_TRUE(*first) << (*first).error().display();
  auto second = lock("c1");
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "a second task got the conversation while the first held it";
  Locked other = lock("c2").get();
  ASSERT_TRUE(*other) << "another conversation waited for c1";
  // The guards on c1 and c2 make up the two holders. The second c1 attempt is still waiting for
  // its turn and is not counted.
  EXPECT_EQ(state().state_lock().holders(), 2) << "the state lock is shared inside the process";
  // Emptying the optional destroys the guard and ends the turn on c1. Without this step the get()
  // below would wait forever.
  first.reset();
  Locked next = second.get();
  ASSERT_TRUE(*next);
  other.reset();
  next.reset();
  EXPECT_EQ(state().state_lock().holders(), 0);
}

TEST_F(MlsGroupLock, AFailedStateLockGivesTheConversationBack) {
  // The other holder must be in place on the same data folder before lock() runs, so that the
  // conversation's turn is free and only the state lock refuses.
  dbtest::OtherProcess other(state_data_dir(state()));
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  dbtest::LogCapture log("group-lock-state-held");
  Locked refused = lock("c1", dbtest::virtual_clock(now)).get();
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().display(), "the state lock is held by another process");
  EXPECT_FALSE(log.contains("[mls] waited")) << "a failed lock is not a wait";
  // The conversation's turn is free again.
  auto& locks = state().mls().group_locks;
  // The entry for c1 stays in the map after the failure, and try_lock() succeeds only if the
  // failed attempt gave its turn back.
  ASSERT_TRUE(locks.contains("c1"));
  EXPECT_TRUE(locks.at("c1")->try_lock());
}

TEST(MlsGroupLockWait, OnlyWaitsOfASecondOrMoreAreLogged) {
  using namespace std::chrono;
  // The limit of one second is inclusive: 999 ms gives no line, 1000 ms does.
  EXPECT_EQ(group_lock_wait_line(milliseconds(999), "c1"), std::nullopt);
  EXPECT_EQ(group_lock_wait_line(milliseconds(1000), "c1"), "[mls] waited 1000ms for the MLS lock on c1");
  // Part milliseconds are cut off, not rounded: 1250.9 ms is printed as 1250ms.
  EXPECT_EQ(group_lock_wait_line(milliseconds(1250) + microseconds(900), "c1"),
            "[mls] waited 1250ms for the MLS lock on c1");
}

TEST_F(MlsGroupLock, ForgettingAGroupKeepsItsKekAndMarkers) {
  // No database has been opened yet, so forgetting is refused with NotSignedIn before there is any
  // row to touch.
  auto not_open = run(forget_group(state(), "c1", 0));
  ASSERT_FALSE(not_open);
  EXPECT_EQ(not_open.error().code(), core::CoreErrorCode::NotSignedIn);

  open_database();
  core::SignerCache signers;
  grovekit::MlsGroup group = testing::create_test_group(db(), signers, "u1", "d1", "c1", 0);
  // The second group is the control: it must still load after c1 has been forgotten.
  testing::create_test_group(db(), signers, "u1", "d1", "c2", 0);
  record_join_marker(db(), "c1", 0, 0, JoinMarkerVerb::InsertOrIgnore);
  ASSERT_TRUE(db().exec("INSERT INTO mls_kv VALUES ('venlox_unconfirmed_join', CAST('c1' AS BLOB), zeroblob(8))"));
  // The empty BLOB scope selects the group library's rows only. Markers sit under TEXT scopes,
  // which SQLite never treats as equal to a BLOB, so removing a marker cannot lower this count.
  const std::int64_t library_rows = count("SELECT COUNT(*) FROM mls_kv WHERE scope = X''");

  auto forgotten = run(forget_group(state(), "c1", 0));
  ASSERT_TRUE(forgotten) << forgotten.error().display();
  EXPECT_TRUE(std::holds_alternative<GroupAbsent>(load_mls_group(db(), "c1", 0)));
  EXPECT_TRUE(std::holds_alternative<grovekit::MlsGroup>(load_mls_group(db(), "c2", 0)));
  // The count only has to drop, not reach zero, because the rows of c2 stay.
  EXPECT_LT(count("SELECT COUNT(*) FROM mls_kv WHERE scope = X''"), library_rows);
  EXPECT_TRUE(read_epoch_kek(db(), "c1", 0)) << "files wrapped at the last epoch would be lost";
  EXPECT_EQ(read_join_marker(db(), "c1", 0), 0u);
  // The two markers are treated differently: the join marker recorded above is still read back as
  // 0, while the unconfirmed-join marker goes with the group.
  EXPECT_FALSE(has_unconfirmed_join(db(), "c1", 0));
  EXPECT_EQ(state().state_lock().holders(), 0);

  // An absent group: only the unconfirmed-join marker goes.
  ASSERT_TRUE(db().exec("INSERT INTO mls_kv VALUES ('venlox_unconfirmed_join', CAST('c1' AS BLOB), zeroblob(8))"));
  // Forgetting a group that is already gone succeeds, so the call can be repeated.
  ASSERT_TRUE(run(forget_group(state(), "c1", 0)));
  EXPECT_FALSE(has_unconfirmed_join(db(), "c1", 0));
}

TEST_F(MlsGroupLock, AnUnreadableGroupIsNotForgotten) {
  open_database();
  core::SignerCache signers;
  testing::create_test_group(db(), signers, "u1", "d1", "c1", 0);
  // The numbers 99 and 49 are the ASCII codes of "c1", so this overwrites that group's tree row.
  // Its single byte 0x00 is what the log line below reports as the unknown layout.
  ASSERT_TRUE(core::db::mls_kv_library_put(
      db(), grovekit::mls_kv_key("Tree", testing::bytes_of(R"({"value":{"vec":[99,49]}})")), crypto::Bytes{0x00}));
  ASSERT_TRUE(db().exec("INSERT INTO mls_kv VALUES ('venlox_unconfirmed_join', CAST('c1' AS BLOB), zeroblob(8))"));
  // This counts every scope, unlike the count in the test above, so the unconfirmed-join marker
  // has to survive too.
  const std::int64_t rows = count("SELECT COUNT(*) FROM mls_kv");
  dbtest::LogCapture log("forget-unreadable");
  auto kept = run(forget_group(state(), "c1", 0));
  // Keeping an unreadable group still counts as success; the caller gets no error, and the log
  // line is what tells the two outcomes apart.
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM mls_kv"), rows);
  EXPECT_TRUE(log.contains(
      "[mls] forget: c1 generation 0 cannot be read (tree row: unknown layout 0x00) \u2014 keeping its rows"));
}

}  // namespace
}  // namespace venlox::engine::mls
