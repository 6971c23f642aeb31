/*
 * Runs both ends of a history transfer inside one test, with the testbed server between them.
 * SetUp adds the receiver to the device the base fixture already holds. open_transfer then writes
 * both devices' rows and fills the request, acceptance and key members, which fix_source_plan and
 * post_acceptance build on, so it comes first. run_on drives either device, while row_of,
 * ds_status and history_calls read back what the devices stored and the server saw.
 */
#pragma once
// Two devices of one account in one process against the in-process testbed: the source
// u1/d1 and the receiver u1/d2. `open_transfer` makes both rows the way the request and the
// approval leave them: the receiver's row awaiting approval with its key-agreement secret and
// the request posted; the source's row transferring with the transfer key, the request and
// its signed-to-be acceptance (not yet posted: the source role offers it).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/welcome_member_fixture.hpp"
#include "driven_transfer_clock.hpp"
#include "transfer_pair.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/history_transfer/chunk_format.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"

namespace venlox::engine::history_transfer::test_support {

using core::db::SqlValue;

inline const std::string kPairReceiverDevice = "d2";
// One fixed id serves every helper here, so a test built on them holds a single transfer.
inline constexpr std::string_view kPairTransferId = "01JTWODEVICETRANSFER000000";

class TwoDeviceTransferTest : public engine::testing::WelcomeMemberTest {
 protected:
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the receiver would be opened on a half-built fixture.
    if (HasFatalFailure()) return;
    open_peer(receiver_, engine::testing::kMlsUser, kPairReceiverDevice, engine::testing::kMlsAccountSeed, 9);
  }
  void TearDown() override {
    // Dropped before the base teardown; as a plain member it would otherwise last until the
    // fixture is destroyed, after that teardown has run.
    receiver_ = Peer{};
    WelcomeMemberTest::TearDown();
  }
  std::shared_ptr<core::AppState> source() { return handle(); }
  std::shared_ptr<core::AppState> receiver() { return receiver_.handle(); }
  core::db::Connection& source_db() { return *state().db()->connection; }
  core::db::Connection& receiver_db() { return receiver_.db(); }

  void drive_clock() {
    clock_ = std::make_shared<DrivenClock>();
    // Only the source's runs get this clock; the receiver's are left as they are. clock_ is null
    // until drive_clock is called.
    transfer_runs(state()).set_clock(clock_);
  }

  void open_transfer(std::vector<ReqConversation> conversations, std::string via = "link") {
    auto pair = make_transfer_pair([&](auto task) { return run(std::move(task)); },
                                   TransferDevice{source(), &source_db(), engine::testing::kMlsDevice},
                                   TransferDevice{receiver(), &receiver_db(), kPairReceiverDevice}, engine::testing::kMlsUser,
                                   std::string(kPairTransferId), std::move(conversations), via);
    // A failure returns from open_transfer alone and leaves the members below unfilled; the
    // calling test goes on unless it checks for a fatal failure.
    ASSERT_TRUE(pair) << pair.error();
    req_ = std::move(pair->req);
    req_bytes_ = std::move(pair->req_bytes);
    acc_bytes_ = std::move(pair->acc_bytes);
    key_ = std::move(pair->key);
  }
  // The source's plan, fixed as the role would (the estimate left out).
  void fix_source_plan(const std::string& plan_json) {
    // An UPDATE inserts nothing, so open_transfer must have made the row already.
    ASSERT_TRUE(source_db().execute("UPDATE history_transfer_local SET plan = ?1 WHERE transfer_id = ?2",
                                    {SqlValue(std::string_view(plan_json)), SqlValue(kPairTransferId)}));
  }
  // Posts the stored acceptance as the source role would.
  void post_acceptance() {
    // The signature covers the raw acceptance bytes; base64 is applied afterwards, just for
    // sending, to the same bytes that were signed.
    auto sig = run(sign_as_device(source(), engine::testing::kMlsUser, engine::testing::kMlsDevice, kAccLabel, acc_bytes_));
    ASSERT_TRUE(sig);
    auto accepted = run(core::ds_accept_transfer(source(), std::string(kPairTransferId), api::base64_encode(acc_bytes_),
                                                 api::base64_encode(*sig)));
    ASSERT_TRUE(accepted && std::holds_alternative<core::AcceptTransferResponse>(*accepted));
  }

  TransferLocalRow row_of(core::db::Connection& db) {
    auto row = load_transfer_local(db, kPairTransferId);
    // Two layers are checked: whether the load succeeded, then whether it found a row.
    EXPECT_TRUE(row && *row);
    return std::move(**row);
  }
  core::TransferStatusResponse ds_status() {
    auto status = run(core::ds_transfer_status(source(), std::string(kPairTransferId)));
    EXPECT_TRUE(status && std::holds_alternative<core::TransferStatusResponse>(*status));
    return std::get<core::TransferStatusResponse>(*status);
  }
  std::string status_text(const core::TransferStatusResponse& status) {
    return *api::to_json_text(api::to_wire_json(status));
  }
  // The paths the testbed saw, oldest first, with the chunk index of a chunk call.
  std::vector<std::string> history_calls() {
    std::vector<std::string> out;
    // The lambda fills `out` by reference and `out` is returned straight after, so this relies on
    // the call coming back only once the lambda has run.
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) {
        std::string path = entry["path"].get<std::string>();
        if (!path.starts_with("/v1/history-transfer/")) continue;
        path = path.substr(std::string_view("/v1/history-transfer/").size());
        if (path.starts_with("chunk/")) {
          // With exceptions off, a body that is not JSON parses to a discarded value, which is no
          // object, so its path is listed without an index. A body of {"idx":3} adds " 3" to the
          // path.
          auto body = nlohmann::json::parse(entry["body"].get<std::string>(), nullptr, false);
          if (body.is_object() && body.contains("idx")) path += " " + std::to_string(body["idx"].get<long>());
        }
        out.push_back(path);
      }
    });
    return out;
  }
  void override_answer(std::string_view path, unsigned status, std::string body, std::optional<unsigned> uses) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      // The path is passed on as given, without the prefix that history_calls strips from its
      // results.
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = std::string(path),
                                              .uses_left = uses,
                                              .status = status,
                                              .body = std::move(body)});
    });
  }
  void clear_overrides() {
    // Removes every control on the server, not just those added by override_answer.
    testbed_.on_server_thread([&](testbed::Server& s) { s.state().controls.clear(); });
  }
  core::CoreResult<TransferView> run_on(const std::shared_ptr<core::AppState>& device) {
    // Waits for the run's result, so two calls in a row run the devices one after the other, not
    // side by side.
    return run(run_transfer(device, std::string(kPairTransferId), ignoring_sink()));
  }

  Peer receiver_;
  std::shared_ptr<DrivenClock> clock_;
  Req req_;
  crypto::Bytes req_bytes_;
  crypto::Bytes acc_bytes_;
  crypto::Bytes key_;
};

}  // namespace venlox::engine::history_transfer::test_support
