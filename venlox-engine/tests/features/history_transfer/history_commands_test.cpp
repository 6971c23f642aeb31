// The history-copy commands of both devices against the in-process testbed: the receiver d2
// requests a copy from the source d1, the source lists, approves or declines it, either side
// cancels; each refusal, each answer of the service and the rows each leaves behind.
#include <gtest/gtest.h>

#include <thread>

#include "condition_wait.hpp"
#include "history_rows_fixture.hpp"
#include "two_device_transfer_fixture.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/history_transfer/approval.hpp"
#include "venlox/engine/history_transfer/cancel.hpp"
#include "venlox/engine/history_transfer/pending_requests.hpp"
#include "venlox/engine/history_transfer/sources_and_request.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using engine::testing::kMlsDevice;
using engine::testing::kMlsUser;

// An owned string that lives as long as the program, since a case table further down keeps its
// c_str().
const std::string kUnconfirmed(kUnconfirmedText);

// Turns a result into comparable text. A success becomes "<success>", so a test that expects a
// refusal fails with a readable difference.
template <class T>
std::string error_text(const core::CoreResult<T>& result) {
  return result ? std::string("<success>") : core::core_error_to_string(result.error());
}

// The source d1 and the receiver d2 each have their own state and database; commands run to
// completion through run(), but may leave a background run behind. Tests therefore read rows under
// the database lock and wait for effects that a run brings about later.
class history_commands : public TwoDeviceTransferTest {
 protected:
  // A fatal failure in the base set-up returns from that method only, so it must be looked for
  // here before the clock is driven.
  void SetUp() override {
    TwoDeviceTransferTest::SetUp();
    if (HasFatalFailure()) return;
    drive_clock();
  }
  void TearDown() override {
    // A background run started by a command must be over before the devices close.
    for (const auto& [device, state] : {std::pair{kMlsDevice, source()}, std::pair{kPairReceiverDevice, receiver()}}) {
      for (const auto& id : transfer_ids(*state)) {
        EXPECT_TRUE(venlox::testing::wait_until([&] { return !is_run_active(*state, device, id); }))
            << "a run of " << id << " ended";
      }
    }
    TwoDeviceTransferTest::TearDown();
  }
  // A failed read gives the same empty list as an empty table. The lock is needed because a
  // background run may be using the same connection.
  static std::vector<std::string> transfer_ids(core::AppState& device) {
    return under_db_lock(device, [](core::db::Connection& db) {
      std::vector<std::string> ids;
      auto rows = list_transfer_local(db);
      if (rows) for (const auto& row : *rows) ids.push_back(row.transfer_id);
      return ids;
    });
  }
  // Counts matches that do not overlap, as the search resumes behind the last one. The needle must
  // not be empty, or the search would not move on.
  std::size_t log_count(std::string_view needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Counts calls to every path, not just the history ones. The log belongs to the server, so it is
  // read on the server's thread.
  std::size_t calls_seen() {
    std::size_t n = 0;
    testbed_.on_server_thread([&](testbed::Server& s) { n = s.state().request_log.entries_since(0).size(); });
    return n;
  }
  std::size_t calls_to(std::string_view name) {
    auto calls = history_calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
  }
  // The call gets no answer, as with a lost connection. Tests lift this again with
  // clear_overrides.
  void drop_calls(std::string_view path) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::drop, .path = std::string(path)});
    });
  }
  core::CoreResult<TransferView> request(const std::string& via = "link") {
    return run(request_history_transfer(receiver(), kMlsDevice, via));
  }
  // An empty result means no such row or a failed read; the latter is also recorded as a test
  // failure.
  std::optional<TransferLocalRow> row_in(core::AppState& device, const std::string& id) {
    return under_db_lock(device, [&](core::db::Connection& db) {
      auto row = load_transfer_local(db, id);
      EXPECT_TRUE(row) << row.error().display();
      return row ? std::move(*row) : std::nullopt;
    });
  }
  // Writes the approval time straight into the source's memory, measured on the fixture's clock,
  // so that 599 s and 600 s can be told apart exactly. An earlier entry for the receiver is
  // replaced.
  void link_approved_ago(std::chrono::seconds age) {
    const auto at = clock_->now() - age;
    // State and time are passed as parameters, not captured: parameters are kept in the
    // coroutine's frame, while captures live in the temporary lambda and could be gone when it
    // resumes.
    run([](std::shared_ptr<core::AppState> state, std::chrono::steady_clock::time_point at) -> asio::awaitable<void> {
      auto& recent = state->account().recent_link_approvals;
      auto guard = co_await recent.mutex.lock();
      recent.entries.insert_or_assign(kPairReceiverDevice, at);
    }(source(), at));
  }
  // Tells whether the entry is still stored, not whether it is recent enough to count.
  bool grace_entry_left() {
    return run([](std::shared_ptr<core::AppState> state) -> asio::awaitable<bool> {
      auto& recent = state->account().recent_link_approvals;
      auto guard = co_await recent.mutex.lock();
      co_return recent.entries.contains(kPairReceiverDevice);
    }(source()));
  }
  // No PIN and an empty PIN are different inputs: the first relies on the grace, the second is
  // checked and refused.
  core::CoreResult<TransferView> approve(const std::string& id, std::optional<std::string> pin = std::nullopt) {
    std::optional<core::SecretText> secret;
    if (pin) secret.emplace(*pin);
    return run(approve_history_transfer(source(), id, std::move(secret)));
  }
  // The receiver's request, confirmed by the service.
  std::string requested(const std::string& via = "link") {
    // On failure the id is empty, so the test goes on and its later checks fail too.
    auto view = request(via);
    EXPECT_TRUE(view) << error_text(view);
    return view ? view->transfer_id : std::string();
  }
  // Stores an open request on the receiver alone; the service hears nothing of it, so the two
  // disagree about the transfer.
  void insert_receiving_row(const std::string& id) {
    ASSERT_TRUE(insert_transfer_local(receiver_db(), NewTransferRow{.transfer_id = id,
                                                                    .role = TransferRole::dst,
                                                                    .peer_device_id = kMlsDevice,
                                                                    .via = "link",
                                                                    .state = TransferState::awaiting_approval,
                                                                    .kem_sk = crypto::ByteView(test_values::kKemSk),
                                                                    .req = crypto::ByteView(test_values::kReq)}));
  }
};

TEST_F(history_commands, ARequestIsRefusedBeforeAnyCallForABadViaOrItsOwnDevice) {
  // Compared with the count afterwards instead of with zero, as setting up the devices may already
  // have made calls.
  const std::size_t before = calls_seen();
  // The text is matched exactly: a capital letter or a trailing blank is enough for a refusal.
  for (const std::string via : {"Link", "sibling ", "", "LINK"}) {
    EXPECT_EQ(error_text(request(via)), "via must be link or sibling") << via;
  }
  EXPECT_EQ(error_text(run(request_history_transfer(receiver(), kPairReceiverDevice, "link"))),
            "core_error:history_self_copy: A device can't copy history from itself.");
  EXPECT_EQ(calls_seen(), before) << "nothing was read or sent";
  EXPECT_TRUE(transfer_ids(receiver_.state()).empty());
}

TEST_F(history_commands, ARevokedSourceIsRefusedAndLogged) {
  // The device is revoked at the service, not in the receiver's database, so the command has to
  // learn it from the service while it runs.
  on_world([](testbed::DsWorld& world) {
    auto& device = world.devices.at({kMlsUser, kMlsDevice});
    device.revoked = true;
    device.revoked_at = "2026-01-01T00:00:00+00:00";
  });
  EXPECT_EQ(error_text(request()), "core_error:history_device_unverified: That device can't be verified as one of yours.");
  // The caller gets a general text; the precise reason goes to the log alone.
  EXPECT_EQ(log_count("[history-transfer] sibling d1 not usable: revoked"), 1u) << log_text();
  EXPECT_EQ(calls_to("request"), 0u);
  EXPECT_TRUE(transfer_ids(receiver_.state()).empty());
}

// An open row blocks a new request as long as the service still knows its transfer. The case after
// this one has the same kind of row without the service's knowledge.
TEST_F(history_commands, AnOpenReceivingTransferTheServiceStillCarriesRefusesANewOne) {
  ASSERT_NO_FATAL_FAILURE(open_transfer({}));
  ASSERT_NO_FATAL_FAILURE(post_acceptance());
  const std::size_t requests_before = calls_to("request");
  EXPECT_EQ(error_text(request()), "core_error:history_already_copying: History is already being copied to this device.");
  EXPECT_EQ(calls_to("request"), requests_before) << "no request was sent";
  EXPECT_EQ(transfer_ids(receiver_.state()), std::vector<std::string>{std::string(kPairTransferId)});
  // Although the acceptance is already posted, the refused command leaves the open row as it was
  // and does not move it on.
  EXPECT_EQ(row_of(receiver_db()).state, TransferState::awaiting_approval);
}

TEST_F(history_commands, AnOpenReceivingTransferTheServiceDoesNotKnowEndsExpired) {
  ASSERT_NO_FATAL_FAILURE(insert_receiving_row("01JUNKNOWNTOTHESERVICE0000"));
  auto view = request();
  ASSERT_TRUE(view) << error_text(view);
  auto old = row_in(receiver_.state(), "01JUNKNOWNTOTHESERVICE0000");
  ASSERT_TRUE(old);
  // A row the service does not know would otherwise block the device for good. It ends without an
  // error text and its private key is erased, then the new request goes ahead in the same call.
  EXPECT_EQ(old->state, TransferState::expired);
  EXPECT_FALSE(old->error);
  EXPECT_FALSE(old->kem_sk);
  EXPECT_EQ(view->state, "awaiting_approval");
  EXPECT_EQ(view->role, "receiver");
}

TEST_F(history_commands, TheRequestAsksForEveryConversationWhoseGroupThisDeviceHolds) {
  for (const char* id : {"g1", "g2"}) seed_conversation(id);
  for (const char* id : {"dm1", "dm2", "dm3"}) {
    seed({{"conversations",
           {{{"id", id},
             {"kind", "dm"},
             {"roster",
              {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
               {{"user_id", engine::testing::kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
  }
  // The last argument sets the group's epoch: g1 stands at 2, dm3 at 1 and dm1 at the default 0.
  // With three of five conversations held, two are left to be deferred.
  ASSERT_NO_FATAL_FAILURE(hold_group_in(receiver_db(), "g1", 2));
  ASSERT_NO_FATAL_FAILURE(hold_group_in(receiver_db(), "dm3", 1));
  ASSERT_NO_FATAL_FAILURE(hold_group_in(receiver_db(), "dm1"));
  // Records that the device joined g1 at epoch 1. This takes precedence over the current epoch 2;
  // dm3 and dm1 have no marker, so their current epochs 1 and 0 are used.
  mls::record_join_marker(receiver_db(), "g1", 0, 1, mls::JoinMarkerVerb::InsertOrReplace);
  ASSERT_TRUE(receiver_db().execute("INSERT INTO ui_state (key, value, updated_at) VALUES ('message_retention_days', "
                                    "' 90 ', datetime('now'))"));
  auto view = request();
  ASSERT_TRUE(view) << error_text(view);
  EXPECT_EQ(view->deferred_conversations, 2u) << "g2 and dm2 have no group here";
  auto row = row_in(receiver_.state(), view->transfer_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_deferred, 2u);
  EXPECT_EQ(row->peer_device_name, "Linux desktop");
  // Parsed from the stored bytes, so the checks below cover what was saved for the transfer and
  // not just what the command returned.
  auto req = parse_stored_request(row->req);
  ASSERT_TRUE(req);
  const std::vector<ReqConversation> expected = {
      {.conversation_id = "dm1", .mls_group_id = "dm1", .join_generation = 0, .join_epoch = 0, .is_dm = true},
      {.conversation_id = "dm3", .mls_group_id = "dm3", .join_generation = 0, .join_epoch = 1, .is_dm = true},
      {.conversation_id = "g1", .mls_group_id = "g1", .join_generation = 0, .join_epoch = 1, .is_dm = false}};
  EXPECT_EQ(req->conversations, expected) << "sorted by id; g1 at its first join, not its current epoch 2";
  EXPECT_EQ(req->retention_days, 90);
  EXPECT_EQ(req->via, "link");
  EXPECT_EQ(req->dst_device_id, kPairReceiverDevice);
  EXPECT_EQ(req->transfer_id.size(), 26u);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The creation time comes from the system clock, not from the clock the fixture drives, hence
  // the tolerance of a minute.
  EXPECT_LE(std::abs(req->created_at - now), 60);
}

TEST_F(history_commands, TheRetentionSettingIsReadFromItsText) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t days;
  };
  for (const auto& c : std::vector<Case>{{"30", 30}, {" 90 ", 90}, {std::nullopt, 0}, {"x", 0}}) {
    // Removes the setting first, so that the case without a text really finds no row and gets 0.
    ASSERT_TRUE(receiver_db().execute("DELETE FROM ui_state WHERE key = 'message_retention_days'"));
    if (c.text) {
      ASSERT_TRUE(receiver_db().execute("INSERT INTO ui_state (key, value, updated_at) VALUES ('message_retention_days', "
                                        "?1, datetime('now'))",
                                        {SqlValue(std::string_view(*c.text))}));
    }
    auto days = read_retention_days(receiver_db());
    ASSERT_TRUE(days) << days.error().display();
    EXPECT_EQ(*days, c.days) << c.text.value_or("<none>");
  }
}

TEST_F(history_commands, TheServicesAnswersToTheRequestEndOrKeepTheRow) {
  // 409: refused, the row ends with the service's text and a cancel goes out.
  override_answer(core::kHistoryRequestPath, 409, "duplicate", 1);
  // The service's word "duplicate" is kept out of the answer to the caller and appears in the
  // row's error instead.
  EXPECT_EQ(error_text(request()), "core_error:history_refused: The request was refused.");
  auto ids = transfer_ids(receiver_.state());
  ASSERT_EQ(ids.size(), 1u);
  auto refused = row_in(receiver_.state(), ids[0]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->state, TransferState::failed);
  EXPECT_EQ(refused->error, "The request was refused: duplicate");
  // A refused request can't be completed any more, so its private key is not kept.
  EXPECT_FALSE(refused->kem_sk);
  EXPECT_EQ(calls_to("cancel"), 1u);

  // 404: the device is gone.
  override_answer(core::kHistoryRequestPath, 404, "{}", 1);
  EXPECT_EQ(error_text(request()), "core_error:history_device_gone: That device is no longer available.");

  // 429 and a dropped connection: the row is kept and a background run takes it up; it learns
  // from the service that the request never arrived.
  for (const bool dropped : {false, true}) {
    // Earlier rounds leave ended rows behind; the new request is found as the id that was not
    // there before.
    const auto ids_before = transfer_ids(receiver_.state());
    if (dropped) drop_calls(core::kHistoryRequestPath);
    else override_answer(core::kHistoryRequestPath, 429, "slow down", 1);
    EXPECT_EQ(error_text(request()), kUnconfirmed) << dropped;
    // Must come before the wait: the background run has to reach the service's own answer, not the
    // override or the drop.
    clear_overrides();
    std::string kept;
    for (const auto& id : transfer_ids(receiver_.state())) {
      if (std::find(ids_before.begin(), ids_before.end(), id) == ids_before.end()) kept = id;
    }
    ASSERT_FALSE(kept.empty()) << "the unconfirmed request's row stays";
    // After a 429 or a dropped call the sender can't tell whether the request arrived, so both
    // take this path: the run asks, finds the request unknown and ends the row with this error.
    EXPECT_TRUE(venlox::testing::wait_until([&] {
      auto row = row_in(receiver_.state(), kept);
      return row && row->error == "The request expired before it was approved.";
    })) << "the background run asked the service about it";
  }
}

TEST_F(history_commands, PendingRequestsShowWhetherThePinIsNeeded) {
  const std::string sibling = requested("sibling");
  // The grace is in force here, which shows that it does not help a sibling request.
  link_approved_ago(1s);
  auto listed = run(list_pending_history_transfer_requests(source()));
  ASSERT_TRUE(listed) << error_text(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].transfer_id, sibling);
  EXPECT_EQ((*listed)[0].requester_device_id, kPairReceiverDevice);
  EXPECT_EQ((*listed)[0].requester_device_name, "Linux desktop");
  EXPECT_TRUE((*listed)[0].requester_added_at);
  EXPECT_TRUE((*listed)[0].pin_required) << "a sibling request always needs the PIN";
  EXPECT_EQ(error_text(approve(sibling)), "core_error:history_pin_required: Enter your PIN to approve.");
  EXPECT_TRUE(grace_entry_left()) << "a refusal before the consent does not spend the grace";
  // Closes the sibling request, so that the receiver may ask again and the next listing holds a
  // single entry.
  ASSERT_TRUE(run(cancel_history_transfer(receiver(), sibling)));

  const std::string linked = requested("link");
  // The same request is listed twice and its answer changes with the age of the approval: whether
  // the PIN is needed is worked out at listing time, not stored with the request.
  for (const auto& [age, pin_required] : {std::pair{599s, false}, std::pair{600s, true}}) {
    link_approved_ago(age);
    auto again = run(list_pending_history_transfer_requests(source()));
    ASSERT_TRUE(again && again->size() == 1u);
    EXPECT_EQ((*again)[0].pin_required, pin_required) << age.count();
  }
  EXPECT_EQ(error_text(approve(linked)), "core_error:history_pin_required: Enter your PIN to approve.")
      << "600 s after the link";
  // The loop left an approval 600 s old, which was just refused; a fresh entry one second inside
  // the limit lets the same request through without a PIN.
  link_approved_ago(599s);
  auto approved = approve(linked);
  ASSERT_TRUE(approved) << error_text(approved);
  EXPECT_EQ(approved->state, "transferring");
  EXPECT_EQ(approved->role, "source");
  EXPECT_FALSE(grace_entry_left()) << "the approval spent the grace";
  auto source_row = row_in(state(), linked);
  ASSERT_TRUE(source_row);
  // The source saves the content key and its acceptance with the row, so that the acceptance can
  // be offered again if its delivery stays unconfirmed.
  EXPECT_TRUE(source_row->transfer_key && source_row->acc);
  EXPECT_EQ(error_text(approve(linked)),
            "core_error:history_not_waiting: This request is no longer waiting for approval.");
  auto after = run(list_pending_history_transfer_requests(source()));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty()) << "an answered request is not offered again";
  std::size_t approvals = 0;
  // The approval must leave one security event at the service. It names the receiving device, not
  // the approving one, and how the request was made.
  on_world([&](testbed::DsWorld& world) {
    for (const auto& entry : world.security_events) {
      const auto& event = entry.at("event");
      if (event.value("kind", "") != "history_transfer_approved") continue;
      ++approvals;
      EXPECT_EQ(event.value("metadata", ""), "via=link");
      EXPECT_EQ(event.value("device_id", ""), kPairReceiverDevice);
    }
  });
  EXPECT_EQ(approvals, 1u);
  // Both sides are ended, each in its own database: the receiver's open row would refuse the next
  // request, and the source's run would go on.
  ASSERT_TRUE(run(cancel_history_transfer(receiver(), linked)));
  ASSERT_TRUE(run(cancel_history_transfer(source(), linked)));

  // The grace is gone: the device's next request needs the PIN again.
  const std::string next = requested("link");
  EXPECT_EQ(error_text(approve(next)), "core_error:history_pin_required: Enter your PIN to approve.");
}

TEST_F(history_commands, AGivenPinIsAlwaysCheckedAndTheGraceStaysOnAFailure) {
  const std::string id = requested("link");
  // With the grace in force an approval without a PIN would succeed, so the refusals below come
  // from the PINs themselves: empty, with a letter, and one digit too long.
  link_approved_ago(1s);
  const std::size_t accepts = calls_to("accept");
  for (const std::string pin : {"", "12a4", "12345"}) {
    EXPECT_NE(error_text(approve(id, pin)).find("PIN must be 4 digits"), std::string::npos) << "'" << pin << "'";
  }
  EXPECT_TRUE(grace_entry_left());
  // A bad PIN stops the approval before anything is sent or stored, so the user can try again on
  // the same request.
  EXPECT_EQ(calls_to("accept"), accepts);
  EXPECT_FALSE(row_in(state(), id));
}

TEST_F(history_commands, TheServicesAnswersToTheAcceptanceEndOrKeepTheSourcesRow) {
  struct Case {
    unsigned status;
    const char* reply;
    TransferState state;
    std::optional<std::string> error;
  };
  // The answer decides what becomes of the source's row: 404 ends it as expired, 409 as failed,
  // while 429 leaves the outcome open and the row in transferring.
  const std::vector<Case> cases = {
      {404, "core_error:history_expired: This request expired.", TransferState::expired, "This request expired."},
      {409, "The request can no longer be approved.", TransferState::failed, "The request can no longer be approved."},
      {429, kUnconfirmed.c_str(), TransferState::transferring, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string id = requested("link");
    link_approved_ago(1s);
    const std::size_t cancels = calls_to("cancel");
    const std::size_t accepts = calls_to("accept");
    // The override is used up by one call, so a repeated offer gets the service's own answer.
    override_answer(core::kHistoryAcceptPath, c.status, "no", 1);
    EXPECT_EQ(error_text(approve(id)), c.reply) << c.status;
    auto row = row_in(state(), id);
    ASSERT_TRUE(row) << c.status;
    EXPECT_EQ(row->state, c.state) << c.status;
    EXPECT_EQ(row->error, c.error) << c.status;
    if (c.state == TransferState::transferring) {
      EXPECT_TRUE(row->acc && row->transfer_key) << "the acceptance stays to be offered again";
      // One call beyond the earlier count is the one answered with 429; a second can only be the
      // repeated offer.
      EXPECT_TRUE(venlox::testing::wait_until([&] { return calls_to("accept") > accepts + 1; }))
          << "the background run offers it again";
      // Waits for the run to finish before the transfer is cancelled on both sides below.
      EXPECT_TRUE(venlox::testing::wait_until([&] { return !is_run_active(state(), kMlsDevice, id); }));
    } else {
      // An ended transfer keeps no content key, and one cancel tells the service that it is over.
      EXPECT_FALSE(row->transfer_key) << c.status;
      EXPECT_EQ(calls_to("cancel"), cancels + 1) << c.status;
    }
    // Frees both devices for the next case; an open row on the receiver would refuse its request.
    ASSERT_TRUE(run(cancel_history_transfer(receiver(), id)));
    ASSERT_TRUE(run(cancel_history_transfer(source(), id)));
  }
}

TEST_F(history_commands, ADeclineIsRecordedOnlyOnceTheServiceTookIt) {
  struct Case {
    std::optional<unsigned> status;  // none: the service's own answer
    std::string body;
    std::string reply;  // empty: success
  };
  // A 404 counts as success, since a request the service no longer has needs no declining. A 200
  // whose body does not decode counts as a failure, because it does not confirm that the decline
  // was taken.
  const std::vector<Case> cases = {
      {409, "already accepted", "Could not decline: already accepted"},
      {500, "down", "/v1/history-transfer/decline failed (500 Internal Server Error): down"},
      {429, "", "core_error:history_too_many: Too many requests \u2014 try again."},
      {200, "{}", "ds_post /v1/history-transfer/decline decode: "},
      {404, "", ""},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const std::string id = requested("sibling");
    if (c.status) override_answer(core::kHistoryDeclinePath, *c.status, c.body, 1);
    auto declined = run(decline_history_transfer(source(), id));
    if (c.reply.empty()) {
      ASSERT_TRUE(declined) << error_text(declined);
      auto row = row_in(state(), id);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->state, TransferState::declined);
      EXPECT_EQ(row->peer_device_id, kPairReceiverDevice);
      EXPECT_FALSE(row->acc);
      // A PIN is given so that the refusal can't be about a missing one: the declined row alone
      // shuts the request.
      EXPECT_EQ(error_text(approve(id, "1234")),
                "core_error:history_not_waiting: This request is no longer waiting for approval.");
    } else {
      // Matched by its start, as the decoding error goes on with the parser's own words.
      EXPECT_TRUE(error_text(declined).starts_with(c.reply)) << error_text(declined);
      // Without a row the request stays undecided on the source, so the user can decline or
      // approve it again.
      EXPECT_FALSE(row_in(state(), id)) << c.reply;
    }
    clear_overrides();
    ASSERT_TRUE(run(cancel_history_transfer(receiver(), id)));
  }
  // An id the service never listed is still declined there, and nothing is stored.
  EXPECT_TRUE(run(decline_history_transfer(source(), "01JNEVERLISTED000000000000")));
  EXPECT_FALSE(row_in(state(), "01JNEVERLISTED000000000000"));
}

TEST_F(history_commands, CancellingEndsAnOpenTransferAndLeavesAnEndedOne) {
  const std::size_t before = calls_to("cancel");
  EXPECT_EQ(error_text(run(cancel_history_transfer(receiver(), "01JNOSUCHTRANSFER000000000"))),
            "core_error:history_not_found: No such transfer.");
  EXPECT_EQ(calls_to("cancel"), before) << "nothing was sent for a missing transfer";

  const std::string open = requested("link");
  ASSERT_TRUE(run(cancel_history_transfer(receiver(), open)));
  auto cancelled = row_in(receiver_.state(), open);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, TransferState::cancelled);
  EXPECT_FALSE(cancelled->kem_sk);
  EXPECT_EQ(calls_to("cancel"), before + 1);
  EXPECT_EQ(log_count("DS not told"), 0u);

  // The row starts as transferring and is then ended as completed with a text of its own, so a
  // cancel that overwrote state or error would show.
  ASSERT_TRUE(insert_transfer_local(receiver_db(), NewTransferRow{.transfer_id = "01JCOMPLETEDALREADY0000000",
                                                                  .role = TransferRole::dst,
                                                                  .peer_device_id = kMlsDevice,
                                                                  .via = "link",
                                                                  .state = TransferState::transferring,
                                                                  .req = crypto::ByteView(test_values::kReq)}));
  ASSERT_TRUE(end_transfer_local(receiver_db(), "01JCOMPLETEDALREADY0000000", TransferState::completed, "kept"));
  const std::string stamp = row_in(receiver_.state(), "01JCOMPLETEDALREADY0000000")->updated_at;
  // For an ended transfer the command succeeds and still tells the service, but state and error
  // stay; just the time of change moves on.
  ASSERT_TRUE(run(cancel_history_transfer(receiver(), "01JCOMPLETEDALREADY0000000")));
  auto completed = row_in(receiver_.state(), "01JCOMPLETEDALREADY0000000");
  EXPECT_EQ(completed->state, TransferState::completed);
  EXPECT_EQ(completed->error, "kept");
  // Compared as text, which works because the stamps sort in the order of time.
  EXPECT_GT(completed->updated_at, stamp);
  EXPECT_EQ(calls_to("cancel"), before + 2) << "the cancel is still sent";

  // The service unreachable: ended here all the same, with one line in the log.
  const std::string unheard = requested("link");
  drop_calls(core::kHistoryCancelPath);
  // The command reports success although the service can't be reached: the user's wish to stop
  // takes effect here without waiting for the service.
  ASSERT_TRUE(run(cancel_history_transfer(receiver(), unheard)));
  clear_overrides();
  EXPECT_EQ(row_in(receiver_.state(), unheard)->state, TransferState::cancelled);
  EXPECT_EQ(log_count(fmt::format("[history-transfer] cancel {}: DS not told (", unheard)), 1u) << log_text();
  // The log line is checked in two pieces because the reason between them depends on how the
  // connection failed.
  EXPECT_EQ(log_count("); ended locally"), 1u);

  auto listed = run(list_history_transfers(receiver()));
  ASSERT_TRUE(listed) << error_text(listed);
  // The three rows are the cancelled one, the completed one and the one the service did not hear
  // about; the missing id from the start left none.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].transfer_id, unheard) << "the latest change first";
  EXPECT_EQ((*listed)[0].role, "receiver");
}

TEST_F(history_commands, SourcesListTheOtherCertifiedDevicesWithTheApproverFirst) {
  // The approver is read from this stored id, not from the service; once it is deleted below, the
  // same device is listed without the mark.
  ASSERT_TRUE(receiver_db().execute("INSERT INTO kv (key, value) VALUES ('enrollment_approver_device_id', 'd1')"));
  auto sources = run(list_history_transfer_sources(receiver()));
  ASSERT_TRUE(sources) << error_text(sources);
  ASSERT_EQ(sources->size(), 1u) << "this device is not its own source";
  EXPECT_EQ((*sources)[0].device_id, kMlsDevice);
  EXPECT_EQ((*sources)[0].device_name, "Linux desktop");
  EXPECT_TRUE((*sources)[0].approved_this_device);
  // Unset rather than false: whether the other device supports the copy is not known at this
  // point, and the listing writes it as null.
  EXPECT_FALSE((*sources)[0].supports_transfer);
  ASSERT_TRUE(receiver_db().execute("DELETE FROM kv WHERE key = 'enrollment_approver_device_id'"));
  auto without = run(list_history_transfer_sources(receiver()));
  ASSERT_TRUE(without && without->size() == 1u);
  EXPECT_FALSE((*without)[0].approved_this_device);
}

}  // namespace
}  // namespace venlox::engine::history_transfer
