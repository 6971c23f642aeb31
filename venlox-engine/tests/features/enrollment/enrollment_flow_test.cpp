// Adding a device by request and approval against the testbed: u1's signed-in device d1
// approves the request of a new device d2 of the same account, which then holds the
// account identity. The approval checks every step before anything is posted; rejections
// and expiries reach the waiting device; both decisions are in the security log.
#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/engine/account/security_events.hpp"
#include "venlox/engine/enrollment/enrollment_flow.hpp"
#include "venlox/engine/pin/set_pin.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine::testing {
namespace {

namespace flow = enrollment;

// These two values stand on both sides: SetUp gives the service a session under kNewSession and
// registers kNewDevice with it, then writes the same pair into the new device's own state.
const std::string kNewDevice = "d2";
const std::string kNewSession = "session-d2";

// Runs both devices in one process against one testbed service. handle() and state() of the base
// fixture are the approving device d1, fresh() and fresh_state() are the new device d2; passing
// the wrong one to a flow call tests the wrong side of the exchange.
class enrollment_flow_test : public MlsTestbedTest {
 protected:
  // The order matters: the base creates the directory, config and process handle used below, and
  // the session has to be seeded before registration presents it. A fatal failure in the base only
  // returns from the base's SetUp, so it is checked here before its results are used.
  void SetUp() override {
    MlsTestbedTest::SetUp();
    if (HasFatalFailure()) return;
    const auto dir = dir_ / "new-device";
    std::filesystem::create_directories(dir);
    // The second session shares config and process handle with the first but gets a directory of
    // its own, so the two devices do not write to the same files.
    new_device_ = Session::open(state().config(), state().process_handle(), dir);
    seed({{"sessions", {{kNewSession, kMlsUser}}}});
    auto registered = run(core::ds_register_device(fresh(), core::SecretText(kNewSession),
                                                   core::RegisterDeviceRequest{kNewDevice, "Linux desktop"}));
    ASSERT_TRUE(registered) << registered.error().display();
    // The state a device has after signing in but before it holds the account identity. The device
    // id and the session are both required to start an enrollment; a test further down removes
    // each in turn and expects a refusal.
    run(fresh_state().ds().device_id.set(kNewDevice));
    run(fresh_state().ds().device_flow_session.set(core::SecretText(kNewSession)));
    run(fresh_state().ds().signed_in_user.set(core::SignedInSession{kMlsUser}));
    core::AccountsIndex index;
    index.accounts.push_back(core::AccountInfo{kMlsUser, "u1", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z"});
    index.last_active_user = kMlsUser;
    ASSERT_TRUE(core::save_accounts_index(fresh_state().paths(), index));
    // What sign-in recorded of the account's published key, which the installed seed must match.
    auto stored = run(fresh_state().keystore().store_for_user(std::string(core::kAccountIdPubEntry), kMlsUser,
                                                              crypto::SecretBytes(public_key_of(kMlsAccountSeed))));
    ASSERT_TRUE(stored) << stored.error().display();
  }
  // The new session goes first because it was opened with the base session's config and process
  // handle, and its directory lies inside the one the base owns.
  void TearDown() override {
    new_device_.reset();
    MlsTestbedTest::TearDown();
  }

  std::shared_ptr<core::AppState> fresh() { return new_device_->state_handle(); }
  core::AppState& fresh_state() { return new_device_->state(); }

  // Starts a request on d2. A failure is recorded without ending the test, as a fatal assertion
  // cannot be used in a function that returns a value; the caller then gets an empty
  // EnrollmentStart.
  flow::EnrollmentStart start() {
    auto started = run(flow::start_device_enrollment(fresh(), kMlsUser));
    EXPECT_TRUE(started) << started.error().display();
    return started ? *started : flow::EnrollmentStart{};
  }
  // Approves on d1 and folds the outcome into one string, "ok" or the error's text, so that a test
  // can compare success and each refusal in the same way.
  std::string approve(const std::string& id, const std::string& code) {
    auto done = run(flow::approve_device_enrollment(handle(), id, code));
    return done ? "ok" : done.error().display();
  }
  // Waits on d2 with an empty deadline, so a request that is still pending comes back at once as
  // expired. A decision already made is still reported, which is why the tests call this after
  // approving or rejecting.
  std::string wait(const std::string& id) {
    auto answer = run(flow::await_enrollment_approval(fresh(), id, flow::EnrollmentWaitPolicy{.deadline = {}}));
    return answer ? flow::enrollment_approval_json(*answer).dump() : answer.error().display();
  }
  // Overwrites chosen fields of the service's stored row by taking it through its wire JSON and
  // back, so a null clears an optional field. Only the row changes: expires_at_unix, kept beside
  // it in the world's entry, stays as it was. An unknown id throws from at().
  void edit(const std::string& id, nlohmann::json set) {
    on_world([&](testbed::DsWorld& world) {
      auto& row = world.enrollments.at(id).row;
      nlohmann::ordered_json json = api::to_wire_json(row);
      for (auto& [key, value] : set.items()) json[key] = nlohmann::ordered_json::parse(value.dump());
      row = api::read_wire_text<core::EnrollmentRequestRow>(json.dump()).value();
    });
  }
  // Reads the approver from the kv table while holding the database slot's lock until the
  // coroutine returns. No open connection, a failed query and a missing row all give nullopt, so
  // an empty answer alone does not tell which of them it was.
  static boost::asio::awaitable<std::optional<std::string>> read_approver(core::AppState& state) {
    auto& slot = *state.db();
    auto guard = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::nullopt;
    auto value = slot.connection->query_optional_text("SELECT value FROM kv WHERE key = 'enrollment_approver_device_id'");
    co_return value ? *value : std::nullopt;
  }
  std::optional<std::string> unlocked_user_of_new_device() { return run(unlocked_user(fresh_state())); }
  // Gives the user whose keys are unlocked, or nullopt when there are none. The tests use it to
  // tell whether a wait has installed the identity on the new device.
  static boost::asio::awaitable<std::optional<std::string>> unlocked_user(core::AppState& state) {
    auto& slot = state.unlocked_keys();
    auto guard = co_await slot.mutex.lock();
    if (!slot.value) co_return std::nullopt;
    co_return slot.value->user_id;
  }

  std::shared_ptr<Session> new_device_;
};

// Follows one request through its whole life: start on d2, listing and approval on d1, the wait on
// d2 that installs the identity, then finalizing once without and once with an open database. Each
// step depends on state left by the one before, so the blocks cannot be reordered.
TEST_F(enrollment_flow_test, AnApprovedRequestHandsTheIdentityToTheNewDevice) {
  const auto started = start();
  ASSERT_EQ(started.request_id.size(), 55u);
  // The marker fills positions 26 to 30 of the id, which leaves 24 of the 55 characters after it.
  EXPECT_EQ(started.request_id.substr(26, 5), "-PQ1-");
  ASSERT_EQ(started.verification_code.size(), 8u);

  auto pending = run(flow::list_pending_enrollment_requests(handle(), kMlsUser));
  ASSERT_TRUE(pending) << pending.error().display();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].request_id, started.request_id);
  EXPECT_EQ((*pending)[0].new_device_id, kNewDevice);
  EXPECT_EQ((*pending)[0].expires_at, started.expires_at);

  // Changes only the first character, and picks B when the code already starts with A, so the
  // result differs from the real code whatever was drawn.
  std::string wrong = started.verification_code;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(approve(started.request_id, wrong), "verification code does not match");
  // The code shown is upper case (a random one may hold no letter at all); its letters typed
  // in lower case are another code. A code of letters shows it every time.
  EXPECT_FALSE(flow::codes_match("7k3m9pqr", "7K3M9PQR"));
  EXPECT_TRUE(flow::codes_match("7K3M9PQR", "7K3M9PQR"));
  // The first seven of eight matching characters are not enough: the code has to match over its
  // full length.
  EXPECT_EQ(approve(started.request_id, started.verification_code.substr(0, 7)), "verification code does not match");
  EXPECT_TRUE(bodies_sent_to("/v1/enrollment/approve").empty());

  EXPECT_EQ(approve(started.request_id, started.verification_code), "ok");
  // One body after three calls to approve: the two with a wrong code ended before the post and
  // left the request open for the right one.
  const auto approvals = bodies_sent_to("/v1/enrollment/approve");
  ASSERT_EQ(approvals.size(), 1u);
  const auto approval = nlohmann::json::parse(approvals[0]);
  EXPECT_EQ(api::base64_decode(approval["wrapped_account_key"].get<std::string>())->size(), 1181u);

  // The wait does more than report the status: after it the user's keys are unlocked on d2 and the
  // approver's id sits in enrollment_approver_slot, where finalizing picks it up.
  EXPECT_EQ(wait(started.request_id), R"({"status":"approved","approved_by_device_id":"d1"})");
  EXPECT_EQ(unlocked_user_of_new_device(), kMlsUser);
  EXPECT_EQ(run(fresh_state().account().enrollment_approver_slot.get()), std::optional<std::string>("d1"));
  // The secret went with the approval: a second wait cannot open the wrap again.
  EXPECT_EQ(wait(started.request_id),
            "no in-memory ephemeral key for request " + started.request_id +
                " \u2014 did the app restart during enrollment?");
  EXPECT_EQ(approve(started.request_id, started.verification_code),
            "enrollment request " + started.request_id + " is not pending (status=approved)");

  // Before a PIN no database is open: finalizing stops before reading the conversations.
  auto early = run(flow::finalize_device_enrollment(fresh(), kMlsUser));
  ASSERT_TRUE(early) << early.error().display();
  EXPECT_TRUE(bodies_sent_to("/v1/directory/conversations").empty());
  // Finalizing empties the slot even when it stops early without a database, so the test has to
  // put d1 back before the second run.
  EXPECT_EQ(run(fresh_state().account().enrollment_approver_slot.get()), std::nullopt);

  // After the PIN: the certificate is published and the conversations are read.
  run(fresh_state().account().enrollment_approver_slot.set(std::string("d1")));
  // The first PIN has no old one to give, hence the nullopt. Setting it opens the database that
  // finalizing and read_approver both need.
  auto pin = run(set_pin(fresh(), std::nullopt, core::SecretText("1234")));
  ASSERT_TRUE(pin) << pin.error().display();
  auto finalized = run(flow::finalize_device_enrollment(fresh(), kMlsUser));
  ASSERT_TRUE(finalized) << finalized.error().display();
  on_world([&](testbed::DsWorld& world) { EXPECT_TRUE(world.devices.at({kMlsUser, kNewDevice}).cert.has_value()); });
  EXPECT_EQ(bodies_sent_to("/v1/directory/conversations").size(), 1u);
  // The approver has now reached the kv table, from the value put back into the slot before the
  // PIN was set.
  auto approver = run(read_approver(fresh_state()));
  EXPECT_EQ(approver, std::optional<std::string>("d1"));
}

// Uses a single request for all the cases. That works because a refused approval changes nothing
// at the service, so restoring the edited row is enough to begin again.
TEST_F(enrollment_flow_test, ApprovalChecksEachStepBeforeAnythingIsPosted) {
  const auto started = start();
  const std::string& id = started.request_id;
  const std::string prefix = "enrollment request " + id;
  // The set member holds just the fields to overwrite. In the first case "Pending" differs from
  // the real status by its capital alone and is still refused, so the comparison is exact. In the
  // second the status stays pending and the date in the past causes the refusal.
  struct Case {
    std::string what;
    nlohmann::json set;
    std::string expected;
  } cases[] = {
      {"not pending", {{"status", "Pending"}}, prefix + " is not pending (status=Pending)"},
      {"expired", {{"expires_at", "2020-01-01T00:00:00+00:00"}}, prefix + " has expired"},
      {"missing stored code", {{"verification_code", nullptr}},
       prefix + ": the stored verification code does not match the one derived from the published ephemeral key "
                "\u2014 the request was altered in transit"},
      {"no post-quantum key", {{"new_device_kem_pub", nullptr}},
       prefix + ": the request advertises a post-quantum key but none was served: the request was "
                "altered in transit"},
      {"no ephemeral key", {{"new_device_ephemeral_pub", nullptr}}, prefix + " has no ephemeral key"},
  };
  // A copy of the complete row rather than of single fields, so that one edit undoes whichever
  // case ran before.
  nlohmann::json original;
  on_world([&](testbed::DsWorld& world) {
    original = nlohmann::json::parse(api::to_wire_json(world.enrollments.at(id).row).dump());
  });
  // The typed code is the right one in every pass, so each refusal comes from the edited field.
  // Without the restore at the end, the next case would carry two faults and could report the
  // earlier one.
  for (const auto& c : cases) {
    edit(id, c.set);
    EXPECT_EQ(approve(id, started.verification_code), c.expected) << c.what;
    edit(id, original);
  }
  // A typed code checked before the stored one: a wrong code wins over a missing stored code.
  edit(id, {{"verification_code", nullptr}});
  EXPECT_EQ(approve(id, "00000000"), "verification code does not match");
  EXPECT_TRUE(bodies_sent_to("/v1/enrollment/approve").empty());
  on_world([&](testbed::DsWorld& world) { EXPECT_EQ(world.enrollments.at(id).row.status, "pending"); });
}

// Covers the ways a request ends without an approval, and checks that a refused or unanswered
// request never leads to a posted approval.
TEST_F(enrollment_flow_test, RejectionsAndExpiriesReachTheWaitingDevice) {
  const auto rejected = start();
  auto rejection = run(flow::reject_device_enrollment(handle(), rejected.request_id));
  ASSERT_TRUE(rejection) << rejection.error().display();
  EXPECT_EQ(wait(rejected.request_id), R"({"status":"rejected"})");
  // A rejection ends the wait normally, as an answer and not as an error, but leaves no keys
  // unlocked on the new device.
  EXPECT_EQ(unlocked_user_of_new_device(), std::nullopt);

  const auto pending = start();
  EXPECT_EQ(wait(pending.request_id), R"({"status":"expired"})");  // the wait's own deadline
  // The service's own expiry, whatever the row's text says.
  on_world([&](testbed::DsWorld& world) { world.enrollments.at(pending.request_id).expires_at_unix = 0; });
  // The message quotes the status instead of saying "has expired" as in the previous test. There
  // only the row's date text was changed and the status stayed pending; here the service's own
  // time has passed and it serves the status as expired.
  EXPECT_EQ(approve(pending.request_id, pending.verification_code),
            "enrollment request " + pending.request_id + " is not pending (status=expired)");
  EXPECT_EQ(wait(pending.request_id), R"({"status":"expired"})");
  EXPECT_TRUE(bodies_sent_to("/v1/enrollment/approve").empty());

  // A refused read is named by the read; a null row is a missing request.
  answer_once("/v1/read/enrollment", 404, R"({"error":"gone"})");
  EXPECT_EQ(wait(pending.request_id), R"(read/enrollment 404 Not Found: {"error":"gone"})");
  auto missing = run(flow::reject_device_enrollment(handle(), "01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "enrollment request 01ARZ3NDEKTSV4RRFFQ69G5FAV not found");
}

// Takes away one requirement at a time and puts the session back before going on, so each refusal
// has a single cause.
TEST_F(enrollment_flow_test, StartNeedsTheDeviceAndItsSessionAndKeepsNothingOnARefusal) {
  run(fresh_state().ds().device_flow_session.set(std::nullopt));
  auto no_session = run(flow::start_device_enrollment(fresh(), kMlsUser));
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().display(), "Your sign-in session expired. Please sign in again to enroll this device.");
  run(fresh_state().ds().device_flow_session.set(core::SecretText(kNewSession)));
  answer_once("/v1/auth/enrollment-request", 409, "taken");
  auto refused = run(flow::start_device_enrollment(fresh(), kMlsUser));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "ds_post_session /v1/auth/enrollment-request 409 Conflict: taken");
  // The refused post must leave no entry behind: a secret kept here would belong to a request the
  // service never accepted.
  EXPECT_TRUE(fresh_state().account().pending_enrollment_secrets.entries.empty());
  run(fresh_state().ds().device_id.set(std::nullopt));
  auto no_device = run(flow::start_device_enrollment(fresh(), kMlsUser));
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().display(), "device_id not set \u2014 login incomplete");
  EXPECT_EQ(bodies_sent_to("/v1/auth/enrollment-request").size(), 1u);  // only the refused one
}

// The security log, read on the approving device after its decisions.
class security_events_test : public enrollment_flow_test {};

// Makes one approval and then one rejection, so newest first puts the rejection at index 0. The
// same two events are then read as a whole, in pages of one, and through a filter that matches
// neither.
TEST_F(security_events_test, TheLogListsTheDecisionsNewestFirstInPages) {
  const auto approved = start();
  ASSERT_EQ(approve(approved.request_id, approved.verification_code), "ok");
  const auto rejected = start();
  ASSERT_TRUE(run(flow::reject_device_enrollment(handle(), rejected.request_id)));

  auto page = run(list_security_events(handle(), kMlsUser, 25, std::nullopt, std::nullopt));
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->events.size(), 2u);
  EXPECT_EQ(page->events[0].kind, "device_rejected");
  EXPECT_EQ(page->events[0].metadata, std::nullopt);
  EXPECT_EQ(page->events[1].kind, "device_enrolled");
  EXPECT_EQ(page->events[1].device_id, kNewDevice);
  EXPECT_EQ(page->events[1].metadata, "via=approval,approver=d1");
  // Two events fit into a page of 25, so there is no cursor to continue from.
  EXPECT_EQ(page->next_cursor, std::nullopt);

  // Two edge cases in one call: a limit of 0 is raised to 1, and an empty list of kinds means no
  // filter instead of matching nothing. The body checks below confirm both.
  auto first = run(list_security_events(handle(), kMlsUser, 0, std::nullopt, std::vector<std::string>{}));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->events.size(), 1u);
  ASSERT_TRUE(first->next_cursor);
  // This page is full as well, one event for a limit of 1, yet it has no cursor: a full page by
  // itself does not mean that more events follow.
  auto second = run(list_security_events(handle(), kMlsUser, 1, first->next_cursor, std::nullopt));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].kind, "device_enrolled");
  EXPECT_EQ(second->next_cursor, std::nullopt);

  auto other_kind = run(list_security_events(handle(), kMlsUser, 25, std::nullopt,
                                             std::vector<std::string>{"email_changed"}));
  ASSERT_TRUE(other_kind);
  EXPECT_TRUE(other_kind->events.empty());

  // The bodies are in call order: the whole page, the two pages of one, the filtered read. The
  // exact text of the first shows that an unset cursor and filter are left out of the request and
  // not sent as null.
  const auto sent = bodies_sent_to("/v1/read/security-events");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"({"user_id":"u1","limit":25})");
  EXPECT_EQ(nlohmann::json::parse(sent[1])["limit"], 1);
  EXPECT_FALSE(nlohmann::json::parse(sent[1]).contains("kinds"));
  EXPECT_TRUE(nlohmann::json::parse(sent[2]).contains("before"));
}

TEST_F(security_events_test, PageSizesAreClamped) {
  // A missing limit gets the default of 100; a given one is held between 1 and 500. So -5 becomes
  // 1, 500 passes unchanged and 501 becomes 500.
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {std::nullopt, 100}, {0, 1}, {-5, 1}, {25, 25}, {500, 500}, {501, 500}, {100000, 500}};
  for (const auto& [asked, sent] : cases) EXPECT_EQ(effective_security_event_limit(asked), sent);
}

}  // namespace
}  // namespace venlox::engine::testing
