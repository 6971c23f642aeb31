// The work an unlock sets going: the engine's list starts the features in the order its header
// writes down, a session's set-up fills it once, and a session never set up starts nothing and
// says so (nothing it owes would be sent).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/logged_state_fixture.hpp"
#include "venlox/engine/pin/unlock_tasks.hpp"
#include "venlox/engine/session.hpp"
#include "venlox/engine/unlock_task_list.hpp"

namespace venlox::engine {
namespace {

using Names = std::vector<std::string>;

Names names_of(const std::vector<pin::UnlockTask>& tasks) {
  Names out;
  for (const auto& task : tasks) out.push_back(task.name);
  return out;
}

TEST(EngineUnlockTasks, StartInTheWrittenOrder) {
  EXPECT_EQ(names_of(engine_unlock_tasks()),
            (Names{"attachment references", "outbox", "group creations", "history transfers"}));
}

class UnlockTasksTest : public testing::LoggedStateTest {
 protected:
  std::shared_ptr<core::AppState> bare_state() {
    std::filesystem::create_directories(dir_ / "bare");
    return core::AppState::create(core::AppConfig{}, state_->process_handle(),
                                  std::make_shared<core::DataPaths>(dir_ / "bare", true));
  }
};

TEST_F(UnlockTasksTest, StartOneAfterTheOtherWithTheUser) {
  auto state = bare_state();
  auto seen = std::make_shared<Names>();
  auto noting = [seen](std::string name) {
    return pin::UnlockTask{name, [seen, name](const std::shared_ptr<core::AppState>&, const std::string& user_id) {
                             seen->push_back(name + " for " + user_id);
                           }};
  };
  ASSERT_TRUE(pin::unlock_tasks(*state)->install({noting("first"), noting("second")}));
  pin::start_unlock_tasks(state, "u1");
  EXPECT_EQ(*seen, (Names{"first for u1", "second for u1"}));
  // A second list, the engine's own set-up among them, changes nothing.
  EXPECT_FALSE(pin::unlock_tasks(*state)->install({noting("refused")}));
  install_unlock_tasks(*state);
  EXPECT_EQ(names_of(pin::unlock_tasks(*state)->tasks()), (Names{"first", "second"}));
}

TEST_F(UnlockTasksTest, ASessionSetUpHasTheEngineList) {
  auto state = bare_state();
  set_up_session(*state);
  EXPECT_EQ(names_of(pin::unlock_tasks(*state)->tasks()), names_of(engine_unlock_tasks()));
}

TEST_F(UnlockTasksTest, ASessionNeverSetUpStartsNothingAndSaysSo) {
  auto state = bare_state();
  pin::start_unlock_tasks(state, "u1");
  EXPECT_NE(log_text().find("[unlock] the unlock tasks are not set up for this session"), std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace venlox::engine
