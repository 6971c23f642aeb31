// Joining groups by Welcome against the in-process testbed: a member of another account
// adds this device through /v1/commits and both hold the same epoch's secrets; a Welcome
// whose tree holds a leaf its account never certified is refused and reported; a poll with
// the database closed touches nothing; a malformed welcome among good ones is acknowledged
// without holding up the others; and an apply that fails leaves the key package in place.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <grovekit/group.hpp>

#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "venlox/engine/pin/unlock.hpp"
#include "../support/welcome_member_fixture.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kMemberUser;
using testing::kMlsDevice;
using testing::kMlsUser;

// Tests act in turn as the other member, who adds this device, and as this device, which polls.
// Assertions then compare the local store, the service's queue of waiting welcomes and the log.
class WelcomeIntake : public testing::WelcomeMemberTest {
 protected:
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the rotation would run on a half-built session.
    if (HasFatalFailure()) return;
    // Key packages have to be published before a test starts, because the member's add uses one of
    // them.
    ASSERT_TRUE(run(rotate_key_packages(handle(), kMlsUser, kMlsDevice, std::nullopt)));
  }
  // The default context means neither inside a catch-up pass nor beside a running poll, so this
  // poll does its work instead of being put off.
  core::CoreResult<void> poll() {
    return run(poll_welcomes_with_rerun(handle(), kMlsUser, kMlsDevice, WelcomePollContext{}));
  }
  std::optional<grovekit::MlsGroup> local_group(const std::string& conversation_id) {
    return stored_group(state(), conversation_id);
  }
  // The two dereferences open the query's result and then its optional value. Neither is checked,
  // so the connection must be open; count(*) itself yields a row even when nothing matches.
  std::int64_t bundle_rows() {
    return **state().db()->connection->query_optional_integer(
        "SELECT count(*) FROM mls_kv WHERE typeof(scope) = 'blob' AND key LIKE 'KeyPackage%'");
  }
  std::vector<nlohmann::ordered_json> security_events() {
    std::vector<nlohmann::ordered_json> out;
    // The events are copied out on the server's thread, so the assertions never read the world
    // while the server may be changing it.
    on_world([&](testbed::DsWorld& world) { out = world.security_events; });
    return out;
  }
};

TEST_F(WelcomeIntake, AMemberAddsThisDeviceAndBothExportTheSameSecret) {
  seed_conversation("conv1");
  grovekit::MlsGroup group = member_group("conv1");
  const std::string welcome_text = add_u1(group, "conv1");
  ASSERT_FALSE(welcome_text.empty());
  ASSERT_EQ(waiting_welcome_ids().size(), 1u);

  ASSERT_TRUE(poll());
  auto joined = local_group("conv1");
  ASSERT_TRUE(joined);
  // The join ends with this device's update of its own leaf; the member takes it in.
  EXPECT_EQ(joined->epoch(), 2u);
  // The add took the group from epoch 0 to 1, and this device's own update took it from 1 to 2.
  // The member's copy is still at 1 until it takes in that second commit.
  member_takes_logged_commit(group, "conv1", 1);
  EXPECT_EQ(joined->epoch(), group.epoch());
  const crypto::Bytes ours = exported(*joined);
  // Checking the length first keeps two empty exports from passing as equal. The comparison itself
  // proves more than matching epoch numbers, since the secrets depend on the whole group state.
  EXPECT_EQ(ours.size(), 32u);
  EXPECT_EQ(ours, exported(group));
  EXPECT_TRUE(waiting_welcome_ids().empty());
  EXPECT_NE(log_text().find("[mls] poll_mls_welcomes: applied welcome "), std::string::npos);
  // The ordinary package the Welcome used is gone: the same Welcome finds no bundle now.
  auto bytes = api::base64_decode(welcome_text);
  // Calling apply_welcome directly goes round the service's queue, where the welcome is no longer
  // waiting, so the refusal comes from the local store.
  auto again = apply_welcome(*state().db()->connection, crypto::Bytes(bytes->begin(), bytes->end()), "conv1");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("process welcome: "), std::string::npos) << again.error().display();
  // The add used one package and left 4, so one more is published to bring the stock back to 5.
  EXPECT_NE(log_text().find("[mls] replenish: 4 unclaimed KPs, publishing 1 more"), std::string::npos);
}

TEST_F(WelcomeIntake, AResetDeliversTheAcknowledgedWelcomesAgain) {
  seed_conversation("conv1");
  grovekit::MlsGroup group = member_group("conv1");
  ASSERT_FALSE(add_u1(group, "conv1").empty());
  const std::vector<std::string> queued = waiting_welcome_ids();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_TRUE(poll());
  ASSERT_TRUE(waiting_welcome_ids().empty());

  // The reset is given only the user, yet its request also names the device, so the device id is
  // settled first.
  ASSERT_TRUE(run(load_or_create_device_id(handle(), kMlsUser, kMlsDevice)));
  run(reset_welcome_delivery(handle(), kMlsUser));
  // The same ids must come back in the same order: a reset queues the old welcomes again and makes
  // no new ones.
  EXPECT_EQ(waiting_welcome_ids(), queued) << log_text();
  const auto bodies = bodies_sent_to(core::kWelcomeResetPath);
  ASSERT_EQ(bodies.size(), 1u);
  // The body is compared as text, so the order of the two fields matters as well as their values.
  EXPECT_EQ(bodies[0], fmt::format(R"({{"device_id":"{}","user_id":"{}"}})", kMlsDevice, kMlsUser));
  // The reset hands back no result, so this log line is where a refusal by the service would show.
  EXPECT_EQ(log_text().find("reset_welcome_delivery: DS reset"), std::string::npos) << log_text();
}

TEST_F(WelcomeIntake, AResetNamingAnotherUserIsRefusedAndNothingIsDeliveredAgain) {
  seed_conversation("conv1");
  grovekit::MlsGroup group = member_group("conv1");
  ASSERT_FALSE(add_u1(group, "conv1").empty());
  ASSERT_TRUE(poll());

  // The session is signed in as u1, so a request naming the other user is turned down. The call
  // still returns normally, and the proof is the empty queue together with the log line.
  run(reset_welcome_delivery(handle(), kMemberUser));
  EXPECT_TRUE(waiting_welcome_ids().empty());
  EXPECT_NE(log_text().find("[mls] reset_welcome_delivery: DS reset"), std::string::npos) << log_text();
}

TEST_F(WelcomeIntake, ATreeLeafItsAccountNeverCertifiedIsRefusedAndReported) {
  seed_conversation("conv2");
  // Everything but the certificate is as in the successful join, so the missing certification
  // alone decides the refusal.
  grovekit::MlsGroup group = member_group("conv2", /*certified=*/false);
  ASSERT_FALSE(add_u1(group, "conv2").empty());

  // A refused welcome does not fail the poll. It is acknowledged too, which is why the queue is
  // empty below and later polls will not meet it again.
  ASSERT_TRUE(poll());
  EXPECT_FALSE(local_group("conv2"));
  EXPECT_TRUE(waiting_welcome_ids().empty());
  EXPECT_NE(log_text().find("its tree holds a leaf for u2:e1 not certified by that account"), std::string::npos)
      << log_text();
  const auto events = security_events();
  // The size is a fatal check because the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"]["kind"], "uncertified_mls_leaf");
  EXPECT_EQ(events[0]["event"]["device_id"], testing::kMemberDevice);
  EXPECT_NE(events[0]["event"]["metadata"].get<std::string>().find("conversation=conv2 user=u2 refused_welcome"),
            std::string::npos);
}

TEST_F(WelcomeIntake, WithTheDatabaseClosedThePollAnswersNotSignedInAndTheWelcomeStays) {
  seed_conversation("conv1");
  grovekit::MlsGroup group = member_group("conv1");
  ASSERT_FALSE(add_u1(group, "conv1").empty());
  // The connection is dropped under the database mutex, so no other holder of that mutex can be
  // using it. The state comes in as a parameter, which lives in the coroutine's frame, and not as
  // a capture, which would live in the temporary lambda.
  run([](core::AppState& s) -> asio::awaitable<void> {
    auto guard = co_await s.db()->mutex.lock();
    s.db()->connection.reset();
  }(state()));

  auto polled = poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().code(), core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(waiting_welcome_ids().size(), 1u);
  // No fetch may go out at all: the poll has to notice the closed database before it contacts the
  // service, not after it has welcomes it cannot store.
  EXPECT_TRUE(bodies_sent_to(core::kFetchWelcomesPath).empty());
  EXPECT_TRUE(bodies_sent_to(core::kAckWelcomesPath).empty());
}

TEST_F(WelcomeIntake, AMalformedWelcomeIsAcknowledgedAndTheGoodOnesAreJoined) {
  seed_conversation("conv1");
  seed_conversation("conv3");
  grovekit::MlsGroup group = member_group("conv1");
  // The broken one is queued first, so the good one comes after it.
  on_world([](testbed::DsWorld& world) {
    // The entry is put straight into the service's queue with no commit behind it, so this device
    // holds no group for conv3. The text fails at base64 decoding, before any MLS parsing.
    world.conversations["conv3"].welcomes.push_back(
        testbed::DsWelcome{.id = "broken", .user_id = kMlsUser, .device_id = kMlsDevice, .welcome = "%%% not base64"});
  });
  ASSERT_FALSE(add_u1(group, "conv1").empty());

  ASSERT_TRUE(poll());
  EXPECT_TRUE(local_group("conv1"));
  EXPECT_TRUE(waiting_welcome_ids().empty());
  const std::string log = log_text();
  EXPECT_NE(log.find("failed to apply welcome broken (filed under Some(\"conv3\")): welcome: invalid base64 from DS"),
            std::string::npos)
      << log;
  // With no usable Welcome and no stored group there is nothing to fall back on for conv3, and the
  // log has to say so.
  EXPECT_NE(log.find("conv3: Welcome unusable and no group held"), std::string::npos) << log;
}

// A welcome the service hands this device but that names none of its key packages (one
// made for another device) is left alone: nothing is joined and it is not acknowledged.
TEST_F(WelcomeIntake, AWelcomeForAnotherDevicesKeyPackageIsIgnoredAndNotAcknowledged) {
  seed_conversation("conv6");
  grovekit::MlsGroup group = member_group("conv6");
  const auto scheme = grovekit::signature_scheme(testing::kKpSuite);
  auto other_signer = grovekit::generate_signature_key_pair(scheme);
  // The package belongs to the same user but to device d9, with a signing key of its own, so only
  // its reference tells it apart from this device's packages.
  const std::string identity = kMlsUser + ":d9";
  grovekit::CredentialWithKey credential{grovekit::Credential::basic(grovekit::Bytes(identity.begin(), identity.end())),
                                         other_signer->public_key()};
  // The package's private part goes into the member's database. In this device's store it would
  // make the welcome one that the device can open.
  MlsKvStorage scratch(member_db());
  auto built = grovekit::build_key_package(testing::kKpSuite, *other_signer, credential, {}, scratch);
  ASSERT_TRUE(built) << built.error().message();
  grovekit::CommitOptions add;
  // The add is built by hand because the usual helper would add this device with one of its own
  // published packages.
  add.own_proposals.push_back(grovekit::AddProposal{std::move(built->key_package)});
  // The service files it for this device, whatever device the package belongs to.
  ASSERT_FALSE(submit_member_commit(group, "conv6", std::move(add), std::pair(kMlsUser, kMlsDevice)).empty());
  const auto waiting = waiting_welcome_ids();
  ASSERT_EQ(waiting.size(), 1u);

  ASSERT_TRUE(poll());
  EXPECT_FALSE(local_group("conv6"));
  // Comparing the ids, not just their number, shows that the very same welcome is still queued.
  EXPECT_EQ(waiting_welcome_ids(), waiting) << "not acknowledged";
  EXPECT_TRUE(bodies_sent_to(core::kAckWelcomesPath).empty());
  EXPECT_NE(log_text().find("[mls] poll_mls_welcomes: welcome " + waiting[0] +
                            " (filed under Some(\"conv6\")) is not addressed to this device \u2014 none of its key "
                            "package references is this device's; ignored, not acknowledged"),
            std::string::npos)
      << log_text();
}

TEST_F(WelcomeIntake, AWelcomeThatCannotBeAppliedLeavesTheKeyPackageInPlace) {
  // A group id naming another conversation is refused after the key package was looked up;
  // the savepoint gives the bundle back.
  seed_conversation("conv1");
  grovekit::MlsGroup group = member_group("conv1");
  const std::string welcome_text = add_u1(group, "conv1");
  ASSERT_FALSE(welcome_text.empty());
  // The count is taken after the add, so the only thing that could change it is the apply below.
  const std::int64_t before = bundle_rows();
  auto bytes = api::base64_decode(welcome_text);
  // The Welcome itself is sound and its package is on hand; only the conversation it is filed
  // under is wrong. The call therefore gets as far as reading the group id, conv1, and fails on
  // the mismatch.
  auto applied = apply_welcome(*state().db()->connection, crypto::Bytes(bytes->begin(), bytes->end()), "elsewhere");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), "welcome filed under elsewhere carries a group id for conv1 \u2014 refusing");
  // An equal count shows that the package used while opening the Welcome was restored when the
  // apply was undone.
  EXPECT_EQ(bundle_rows(), before);
  EXPECT_FALSE(local_group("conv1"));
}

TEST_F(WelcomeIntake, AJoinTheConversationDoesNotCorroborateIsDiscarded) {
  // u1 is not on the roster: the service does not authorize it for the conversation.
  seed({{"conversations",
         {{{"id", "conv4"},
           {"kind", "group"},
           {"roster", {{{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
  grovekit::MlsGroup group = member_group("conv4");
  ASSERT_FALSE(add_u1(group, "conv4").empty());

  // The conversation is asked about only after the group has been stored, so the check below
  // covers the removal of a group that did exist for a moment. The welcome is acknowledged all the
  // same.
  ASSERT_TRUE(poll());
  EXPECT_FALSE(local_group("conv4"));
  EXPECT_TRUE(waiting_welcome_ids().empty());
  EXPECT_NE(log_text().find("but the conversation does not corroborate it (authorized=false, is_member=Some(false), "
                            "log head=-1) \u2014 discarding the group it created"),
            std::string::npos)
      << log_text();
}

TEST_F(WelcomeIntake, AFailedAcknowledgementIsLoggedAndTheRunStillSucceeds) {
  seed_conversation("conv5");
  on_world([](testbed::DsWorld& world) {
    // "AAAA" is valid base64 for three zero bytes but no Welcome, so decoding passes and applying
    // fails, which leads to the acknowledgement this test needs.
    world.conversations["conv5"].welcomes.push_back(
        testbed::DsWelcome{.id = "w-bad", .user_id = kMlsUser, .device_id = kMlsDevice, .welcome = "AAAA"});
  });
  // The override is used up by one request, so just the first acknowledgement gets the 500.
  answer_once(core::kAckWelcomesPath, 500, "ack store down");
  ASSERT_TRUE(poll());
  EXPECT_NE(log_text().find("[mls] poll_mls_welcomes: DS ack 500: ack store down"), std::string::npos) << log_text();
  // Since the acknowledgement was not accepted, the welcome stays queued and a later poll will be
  // handed it again.
  EXPECT_EQ(waiting_welcome_ids(), std::vector<std::string>{"w-bad"});
}

TEST_F(WelcomeIntake, AskedForInsideACatchUpPassOrARunningPollThePollIsOwedAndNothingIsFetched) {
  // Each round turns on one of the two reasons for putting a poll off and leaves the other off, so
  // either must be enough alone. The flag is cleared in between so that the second round cannot
  // pass on the first one's result.
  for (const bool inside_pass : {true, false}) {
    WelcomePollContext context;
    context.catch_up.inside_pass = inside_pass;
    context.poll_active = !inside_pass;
    (void)state().welcomes().welcomes_owed.exchange(false);
    // Putting the poll off counts as success; the caller learns of it from the flag, not from an
    // error.
    ASSERT_TRUE(run(poll_welcomes_with_rerun(handle(), kMlsUser, kMlsDevice, context)));
    EXPECT_TRUE(state().welcomes().welcomes_owed.load()) << inside_pass;
  }
  EXPECT_TRUE(bodies_sent_to(core::kFetchWelcomesPath).empty());
  EXPECT_NE(log_text().find("[mls] poll_mls_welcomes: inside a catch-up pass; owed until it ends"), std::string::npos);
  // A plain poll clears the flag before it runs and leaves it clear.
  ASSERT_TRUE(poll());
  // The second round left the flag set, so finding it clear here shows that the plain poll took
  // over the owed work.
  EXPECT_FALSE(state().welcomes().welcomes_owed.load());
  EXPECT_EQ(bodies_sent_to(core::kFetchWelcomesPath).size(), 1u);
}

TEST(WelcomeReplacement, WhenAWelcomeMayReplaceAStoredGroup) {
  struct Case {
    bool unconfirmed;
    bool inactive;
    std::uint64_t welcome_epoch;
    std::uint64_t local_epoch;
    bool expected;
  };
  // At equal epochs, 7 and 7, a sound group is kept, and being unconfirmed or inactive lets the
  // Welcome in. A newer Welcome, 7 over 5, replaces even a sound group. An older one, 5 or 6
  // against 7, is refused whatever the flags say, so a replacement never moves a group back.
  const Case cases[] = {
      {false, false, 7, 7, false}, {false, true, 7, 7, true}, {true, false, 7, 7, true},
      {false, false, 7, 5, true},  {true, false, 5, 7, false}, {false, true, 6, 7, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(welcome_may_replace(c.unconfirmed, c.inactive, c.welcome_epoch, c.local_epoch), c.expected)
        << c.unconfirmed << c.inactive << " " << c.welcome_epoch << "/" << c.local_epoch;
  }
}

TEST(WelcomeCorroboration, WhatTheConversationStateSaysOfAJoin) {
  struct Case {
    bool authorized;
    std::optional<bool> is_member;
    std::int64_t head;
    std::optional<std::uint64_t> epoch;
    bool expected;
  };
  // Authorization is required, and an explicit false for membership refuses while an absent value
  // does not. The log head must also have reached the joined epoch: 9 is enough for 9, but 8 and
  // -1 are not. When the epoch is unknown the head is not compared, so the last row passes with
  // -1.
  const Case cases[] = {
      {true, std::nullopt, 9, 9, true}, {true, std::nullopt, 8, 9, false}, {true, std::nullopt, -1, 9, false},
      {true, false, 9, 9, false},       {false, true, 9, 9, false},        {true, true, -1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    core::ConversationState view;
    view.authorized = c.authorized;
    view.is_member = c.is_member;
    view.head = c.head;
    EXPECT_EQ(join_is_corroborated(view, c.epoch), c.expected) << c.authorized << " " << c.head;
  }
}

TEST(WelcomeIntakeLists, TheJoinedListKeepsTheHigherGenerationAndTheRejoinListHasNoDuplicates) {
  std::vector<JoinedGroup> joined;
  add_joined(joined, {"a", 1});
  add_joined(joined, {"b", 0});
  add_joined(joined, {"a", 3});
  // Generation 2 arrives after 3 and must not lower it. "a" also keeps its first place in the
  // list, because an update changes the entry where it stands.
  add_joined(joined, {"a", 2});
  EXPECT_EQ(joined, (std::vector<JoinedGroup>{{"a", 3}, {"b", 0}}));
  std::vector<std::string> rejoin;
  for (const char* c : {"x", "y", "x"}) add_unique(rejoin, c);
  EXPECT_EQ(rejoin, (std::vector<std::string>{"x", "y"}));
}


// The device process dies (kill -9) while the corroboration read of a join it has just
// stored is held up at the testbed: the group stays at the adder's epoch and the next
// poll, in the restarted process, ends with the welcome acknowledged.
class WelcomeCrash : public WelcomeIntake {
 protected:
  // The child: only the forking thread survives fork(), so it builds its own runtime and
  // session on the same data directory and runs one poll, which the parent kills.
  [[noreturn]] void poll_in_child() {
    // The parent's runtime was copied by fork() without its threads, so work posted to it in the
    // child would never run.
    core::Runtime runtime(2, 2);
    auto process = std::make_shared<core::ProcessContext>(runtime);
    core::net::install_server_trust(process->net(), core::net::build_server_verifier(testbed_.pin()));
    auto session = Session::open(state().config(), process, dir_);
    core::StateLock lock(session->state().paths().server_data_dir() / "state.lock");
    // The key bytes must equal those the fixture opened this database with, since both processes
    // work on the same file.
    auto conn = core::db::open_local_database(dir_, kMlsUser, std::vector<std::uint8_t>(32, 7), lock);
    // Leaving by _exit skips destructors and exit handlers and keeps the child from running on
    // into the rest of the test program. An exit code also makes the parent's check for death by
    // signal fail.
    if (!conn) ::_exit(2);
    auto& child = session->state();
    child.db()->connection.emplace(std::move(*conn));
    child.db_generation().fetch_add(1);
    // The state is taken as a shared pointer by value, so the coroutine keeps it alive. Each step
    // is awaited in turn, because the poll needs the device id, the signed-in user and the
    // unlocked keys in place.
    auto setup = [](std::shared_ptr<core::AppState> s) -> asio::awaitable<void> {
      auto device_call = s->ds().device_id.set(kMlsDevice);
      co_await std::move(device_call);
      const core::SignedInSession session{kMlsUser};
      auto user_call = s->ds().signed_in_user.set(session);
      co_await std::move(user_call);
      auto keys_call = s->unlocked_keys().set(core::new_unlocked_keys(kMlsUser, testing::kMlsAccountSeed));
      co_await std::move(keys_call);
      auto poll_call = poll_welcomes_with_rerun(s, kMlsUser, kMlsDevice, WelcomePollContext{});
      co_await std::move(poll_call);
    };
    // The call to get() blocks until the poll ends. In a passing run the kill comes first and the
    // exit below is not reached.
    asio::co_spawn(runtime.executor(), setup(session->state_handle()), asio::use_future).get();
    ::_exit(0);
  }
};

TEST_F(WelcomeCrash, AKillDuringTheCorroborationReadKeepsTheGroupAndTheWelcomeEndsAcknowledged) {
  seed_conversation("conv1");
  grovekit::MlsGroup group = member_group("conv1");
  ASSERT_FALSE(add_u1(group, "conv1").empty());
  // The delay is set before the fork and serves one request: the child's read uses it up, and the
  // parent's own poll later is not slowed.
  testbed_.on_server_thread([](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::delay,
                                            .path = std::string(core::kConversationStatePath),
                                            .uses_left = 1,
                                            .delay = std::chrono::milliseconds(5000)});
  });

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) poll_in_child();
  bool held_up = false;
  // The control stops being pending once a request has taken it, which tells the parent that the
  // child is waiting in the read. Up to 3000 tries with 20 ms sleeps give it about a minute, and
  // the 5 second delay leaves ample time for the kill.
  for (int i = 0; i < 3000 && !held_up; ++i) {
    testbed_.on_server_thread([&](testbed::Server& s) { held_up = !s.state().controls.pending(testbed::ControlKind::delay); });
    if (!held_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it is gone before the parent reads the database they share.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The assertions come after the kill and the wait, so a failure here cannot leave a child
  // process running.
  ASSERT_TRUE(held_up) << "the child never reached the corroboration read";
  ASSERT_TRUE(WIFSIGNALED(status));

  // The join was stored whole before the read; the welcome is still waiting.
  auto stored = local_group("conv1");
  ASSERT_TRUE(stored);
  // The member's copy stands at the epoch its add produced. Equality means that the child had
  // stored the join but had not yet committed the update of its own leaf.
  EXPECT_EQ(stored->epoch(), group.epoch());
  EXPECT_EQ(waiting_welcome_ids().size(), 1u);

  ASSERT_TRUE(poll());
  EXPECT_TRUE(waiting_welcome_ids().empty());
  auto after = local_group("conv1");
  ASSERT_TRUE(after);
  // The second poll settles the welcome with the group already stored and makes no further commit,
  // so the member can compare secrets without taking anything in first.
  EXPECT_EQ(after->epoch(), group.epoch());
  EXPECT_EQ(exported(*after), exported(group));
}
}  // namespace
}  // namespace venlox::engine::mls
