// Ending a transfer is all or nothing: a second process stopped at each point inside
// end_transfer_local (as a crash would stop it: no destructor runs, nothing is flushed) leaves
// the open row with its key and its stored chunks, or the ended row with neither.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../support/account_database_fixture.hpp"
#include "history_test_values.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_values;

using core::db::SqlValue;

// Has to equal the status the crash hook exits with. It differs from the child's own codes: 0 for
// an end that ran through, 3 for a database that did not open, 4 for an end that returned an
// error.
constexpr int kCrashExit = 86;

class history_end_crash : public testing::AccountDatabaseTest {
 protected:
  // Three chunks are stored so that the parent can tell a full set from a partly deleted one.
  void open_source_transfer_with_chunks() {
    NewTransferRow row{.transfer_id = "t1", .role = TransferRole::src, .peer_device_id = "d2", .via = "sibling",
                       .state = TransferState::transferring, .transfer_key = crypto::ByteView(kKey), .req = kReq};
    ASSERT_TRUE(insert_transfer_local(*conn_, row));
    for (std::int64_t idx = 0; idx < 3; ++idx) {
      const crypto::Bytes sealed(64, static_cast<std::uint8_t>(idx));
      ASSERT_TRUE(conn_->execute("INSERT INTO history_transfer_outgoing (transfer_id, idx, sealed) VALUES ('t1', ?1, ?2)",
                                 {SqlValue(idx), SqlValue(core::db::Blob{sealed})}));
    }
  }
  // Runs in the forked child and must not return into the test runner, so each path leaves through
  // _exit. The variable is set in the child's environment alone and has to be there before
  // end_transfer_local is called.
  [[noreturn]] void end_in_child(const std::string& point) {
    ::setenv("VENLOX_CRASH_AT", point.c_str(), 1);
    // The parent keeps its own lock across the fork and uses it again to reopen, so the child
    // locks a file of its own.
    core::StateLock lock(dir_ / "child-state.lock");
    auto conn = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 9), lock);
    if (!conn) ::_exit(3);
    auto ended = end_transfer_local(*conn, "t1", TransferState::cancelled, std::string("cancelled by the user"));
    ::_exit(ended ? 0 : 4);
  }
};

// The expected outcomes place the commit between points 2 and 3: a stop at 1 or 2 must show the
// untouched row with three chunks, a stop at 3 the cancelled row with no key and no chunks.
TEST_F(history_end_crash, AStopAtAnyPointLeavesTheWholeOpenRowOrTheWholeEndedOne) {
#ifndef VENLOX_TEST_HOOKS
  // GTEST_SKIP returns from the test body, so no child is forked in such a build.
  GTEST_SKIP() << "built without VENLOX_TEST_HOOKS: the child cannot stop at its crash point";
#endif
  struct Case {
    const char* point;
    bool ended;
  };
  for (const Case c : {Case{"history_end:1", false}, Case{"history_end:2", false}, Case{"history_end:3", true}}) {
    SCOPED_TRACE(c.point);
    ASSERT_NO_FATAL_FAILURE(open_source_transfer_with_chunks());
    // Closing before the fork also matters to SQLite, whose connections must not be carried into a
    // child process.
    conn_.reset();  // the child opens the database on its own
    const pid_t child = ::fork();
    if (child == 0) end_in_child(c.point);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by a signal fails here, and so does status 0, which would mean the child ran to its
    // end without reaching the point.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCrashExit) << "status " << status;

    // A new connection reads what is really on disk, after SQLite has rolled back any transaction
    // the child left unfinished.
    auto reopened = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 9), *lock_);
    ASSERT_TRUE(reopened) << reopened.error().display();
    conn_.emplace(std::move(*reopened));
    auto row = load_transfer_local(*conn_, "t1");
    ASSERT_TRUE(row && *row);
    auto chunks = load_outgoing_chunks(*conn_, "t1");
    ASSERT_TRUE(chunks);
    if (c.ended) {
      EXPECT_EQ((*row)->state, TransferState::cancelled);
      EXPECT_EQ((*row)->error, "cancelled by the user");
      EXPECT_FALSE((*row)->transfer_key);
      EXPECT_TRUE(chunks->empty());
    } else {
      EXPECT_EQ((*row)->state, TransferState::transferring);
      EXPECT_FALSE((*row)->error);
      ASSERT_TRUE((*row)->transfer_key);
      EXPECT_TRUE(crypto::ct_equal((*row)->transfer_key->view(), kKey));
      EXPECT_EQ(chunks->size(), 3u);
    }
    // Both tables are emptied so that the next case can insert "t1" and its chunks again.
    ASSERT_TRUE(conn_->execute("DELETE FROM history_transfer_local"));
    ASSERT_TRUE(conn_->execute("DELETE FROM history_transfer_outgoing"));
  }
}

}  // namespace
}  // namespace venlox::engine::history_transfer
