// A copy whose source or receiver dies at each of its crash points, in a second process on
// that device's own data directory (stopped as a crash stops it: no destructor runs, nothing
// is flushed): the next runs finish it with every message stored exactly once, no index
// sealed twice, and the service never offered other bytes at an index it held.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "history_rows_fixture.hpp"
#include "two_device_transfer_fixture.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_support;

constexpr int kCopyCrashExit = 86;
constexpr int kCrashCopyMessages = 24;  // two to a chunk: twelve chunks and the final one

class CopySteadyClock final : public TransferClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> wait(realtime::Notifier::Ticket& ticket, std::chrono::nanoseconds limit) override {
    auto wait_call = ticket.wait(limit);
    co_return co_await std::move(wait_call);
  }
};

class history_copy_crash : public TwoDeviceTransferTest {
 protected:
  void hold_groups() {
    seed_conversation("g1");
    for (auto* db : {&source_db(), &receiver_db()}) ASSERT_NO_FATAL_FAILURE(hold_group_in(*db, "g1"));
  }
  void arrange() {
    const std::string big(200'000, 'x');
    for (int i = 0; i < kCrashCopyMessages; ++i) {
      ASSERT_TRUE(source_db().execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) VALUES (?1, 'g1', 'u2', "
          "X'', ?2, ?3)",
          {SqlValue(std::string_view(message_id(static_cast<std::uint64_t>(i) + 1))), SqlValue(std::string_view(big)),
           SqlValue(std::string_view(fmt::format("2026-01-01T00:00:{:02}.000Z", i)))}));
    }
    ASSERT_NO_FATAL_FAILURE(open_transfer({ReqConversation{.conversation_id = "g1", .mls_group_id = "g1"}}));
  }

  // The device's second process: its own runtime and session on the device's directory, the
  // database opened as the unlock opens it, then one run, stopped at `point`.
  [[noreturn]] void run_in_child(const std::string& point, bool as_source, const std::string& api_url,
                                 const core::net::CertificatePin& pin) {
    ::setenv("VENLOX_CRASH_AT", point.c_str(), 1);
    core::Runtime runtime{2, 2};
    const std::filesystem::path dir = as_source ? dir_ : dir_ / ("peer-u1-" + kPairReceiverDevice);
    auto session = engine::testing::open_child_session(runtime, dir, api_url, pin);
    if (!session) ::_exit(2);
    auto state = session->state_handle();
    core::StateLock lock(dir / "child-state.lock");
    auto conn = core::db::open_local_database(dir, engine::testing::kMlsUser,
                                              std::vector<std::uint8_t>(32, as_source ? 7 : 9), lock);
    if (!conn) ::_exit(3);
    state->db()->connection.emplace(std::move(*conn));
    state->db_generation().fetch_add(1);
    auto run_call = [&]() -> asio::awaitable<core::CoreResult<TransferView>> {
      co_await state->ds().device_id.set(as_source ? engine::testing::kMlsDevice : kPairReceiverDevice);
      auto signing_in = state->ds().signed_in_user.set(core::SignedInSession{engine::testing::kMlsUser});
      co_await std::move(signing_in);
      // Unlocked as after the PIN: the receiver checks the acceptance against the account key.
      co_await state->unlocked_keys().set(
          core::new_unlocked_keys(engine::testing::kMlsUser, engine::testing::kMlsAccountSeed));
      auto transfer_call = run_transfer(state, std::string(kPairTransferId), ignoring_sink());
      co_return co_await std::move(transfer_call);
    };
    auto ran = boost::asio::co_spawn(runtime.executor(), run_call(), boost::asio::use_future).get();
    // The parent shows what stopped the run short of its crash point.
    if (!ran) std::fprintf(stderr, "child run: %s\n", ran.error().display().c_str());
    ::_exit(ran ? 4 : 5);
  }
  void crash_at(const std::string& point, bool as_source) {
    const pid_t child = ::fork();
    if (child == 0) run_in_child(point, as_source, testbed_.https_url(""), testbed_.pin());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCopyCrashExit)
        << "status " << status << " (exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")\n" << log_text();
  }
  // Both roles side by side on the steady clock until the receiver's run ends.
  void finish() {
    transfer_runs(state()).set_clock(std::make_shared<CopySteadyClock>());
    auto source_run = boost::asio::co_spawn(runtime_.executor(),
                                            run_transfer(source(), std::string(kPairTransferId), ignoring_sink()),
                                            boost::asio::use_future);
    auto received = run_on(receiver());
    ASSERT_TRUE(received) << received.error().display();
    EXPECT_EQ(received->state, "completed") << received->error.value_or("");
    auto sent = source_run.get();
    ASSERT_TRUE(sent) << sent.error().display();
  }
  // Every put of an index carried the same sealed bytes.
  void expect_one_sealing_per_index() {
    std::map<long, std::set<std::string>> sealed;
    for (const auto& body : bodies_sent_to(core::kHistoryChunkPutPath)) {
      auto json = nlohmann::json::parse(body, nullptr, false);
      ASSERT_TRUE(json.is_object());
      sealed[json["idx"].get<long>()].insert(json["sealed"].get<std::string>());
    }
    ASSERT_EQ(sealed.size(), static_cast<std::size_t>(kCrashCopyMessages / 2 + 1));
    for (const auto& [idx, bodies] : sealed) EXPECT_EQ(bodies.size(), 1u) << "index " << idx;
  }
};

TEST_F(history_copy_crash, ACopyStoppedAtAnyPointFinishesWithEveryMessageOnce) {
#ifndef VENLOX_TEST_HOOKS
  GTEST_SKIP() << "built without VENLOX_TEST_HOOKS: the child cannot stop at its crash point";
#endif
  ASSERT_NO_FATAL_FAILURE(hold_groups());
  struct Case {
    const char* point;
    bool in_source;
  };
  for (const Case c : {Case{"history_export:1", true}, Case{"history_export:2", true},
                       Case{"history_import:1", false}, Case{"history_import:2", false}}) {
    SCOPED_TRACE(c.point);
    drive_clock();
    ASSERT_NO_FATAL_FAILURE(arrange());
    if (!c.in_source) {
      // The source seals as far as its window lets it, so the receiver has chunks to take.
      auto sealed = run_on(source());
      ASSERT_TRUE(sealed) << sealed.error().display();
    }
    ASSERT_NO_FATAL_FAILURE(crash_at(c.point, c.in_source));
    ASSERT_NO_FATAL_FAILURE(finish());
    auto stored = receiver_db().query_optional_integer("SELECT COUNT(*) FROM message WHERE origin = 'transfer'");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, kCrashCopyMessages);
    EXPECT_EQ(row_of(receiver_db()).rows_done, static_cast<std::uint64_t>(kCrashCopyMessages)) << "no row counted twice";
    ASSERT_NO_FATAL_FAILURE(expect_one_sealing_per_index());

    // The next case starts from nothing.
    for (auto* db : {&source_db(), &receiver_db()}) {
      ASSERT_TRUE(db->execute("DELETE FROM history_transfer_local"));
      ASSERT_TRUE(db->execute("DELETE FROM history_transfer_outgoing"));
      ASSERT_TRUE(db->execute("DELETE FROM message"));
    }
    on_world([](testbed::DsWorld& world) { world.history_transfers.clear(); });
    testbed_.on_server_thread([](testbed::Server& s) { s.state().request_log.clear(); });
  }
}

}  // namespace
}  // namespace venlox::engine::history_transfer
