// The made-up welcome poll: nothing without a debt or inside a pass or poll, and two
// made-up polls for one debt poll once.
#include <gtest/gtest.h>

#include "../support/mls_testbed_fixture.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/engine/mls/owed_welcome_poll.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kMlsDevice;

// The debt is a flag in the shared state, and a poll is visible as a request to the fetch path.
// The tests set the one and count the other.
class OwedWelcomePoll : public testing::MlsTestbedTest {
 protected:
  std::size_t polls() { return bodies_sent_to(core::kFetchWelcomesPath).size(); }
  void owe() { state().welcomes().welcomes_owed.store(true); }
};

TEST_F(OwedWelcomePoll, NothingIsPolledWithoutADebtOrFromInsideAPassOrPoll) {
  run(run_owed_welcome_poll(handle(), kMlsDevice, {}));
  EXPECT_EQ(polls(), 0u);
  owe();
  // Each of the two context flags is tried alone, since either is enough to hold the poll back.
  run(run_owed_welcome_poll(handle(), kMlsDevice, WelcomePollContext{.catch_up = {.inside_pass = true}}));
  run(run_owed_welcome_poll(handle(), kMlsDevice, WelcomePollContext{.poll_active = true}));
  EXPECT_EQ(polls(), 0u);
  EXPECT_TRUE(state().welcomes().welcomes_owed.load()) << "the debt stays for a later poll";
}

TEST_F(OwedWelcomePoll, TwoMadeUpPollsForOneDebtPollOnce) {
  owe();
  // Both polls are started before either is waited for, so the second can begin while the first is
  // still under way. Waiting in between would test only one after the other.
  auto first = boost::asio::co_spawn(runtime_.executor(), run_owed_welcome_poll(handle(), kMlsDevice, {}),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_.executor(), run_owed_welcome_poll(handle(), kMlsDevice, {}),
                                      boost::asio::use_future);
  first.get();
  second.get();
  EXPECT_EQ(polls(), 1u);
  EXPECT_FALSE(state().welcomes().welcomes_owed.load());
}

// With neither a session nor a recorded account there is no user to poll for, so the debt alone
// sends nothing.
TEST_F(OwedWelcomePoll, NoSignedInUserMeansNothingToPoll) {
  owe();
  run(state().ds().signed_in_user.set(std::nullopt));
  run(run_owed_welcome_poll(handle(), kMlsDevice, {}));
  EXPECT_EQ(polls(), 0u);
}

// After a restart the unlock records no session: the debt is paid for the last active
// account, the user the poll's requests are signed as.
TEST_F(OwedWelcomePoll, WithoutARecordedSessionTheLastActiveAccountPolls) {
  owe();
  run(state().ds().signed_in_user.set(std::nullopt));
  // Has to be in place before the poll, which finds its user here once the session is cleared.
  ASSERT_TRUE(core::record_signed_in_account_in(state().paths().server_data_dir(), state().process().accounts_index_lock(),
                                                testing::kMlsUser, "first"));
  run(run_owed_welcome_poll(handle(), kMlsDevice, {}));
  EXPECT_EQ(polls(), 1u);
  EXPECT_FALSE(state().welcomes().welcomes_owed.load());
  // The prefix belongs to the failure message, so its absence shows that the poll went through as
  // well as being sent.
  EXPECT_EQ(log_text().find("[mls] owed welcome poll: "), std::string::npos) << log_text();
}

// The failure does not reach the caller: the run ends normally, and the log line is what the test
// can observe.
TEST_F(OwedWelcomePoll, AFailedPollIsLoggedAndDropped) {
  owe();
  answer_once(core::kFetchWelcomesPath, 500, "no welcomes today");
  run(run_owed_welcome_poll(handle(), kMlsDevice, {}));
  EXPECT_NE(log_text().find("[mls] owed welcome poll: "), std::string::npos) << log_text();
}

}  // namespace
}  // namespace venlox::engine::mls
