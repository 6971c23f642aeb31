// The catch-up pass in flight: waiters wake when it ends, passes run one after the other,
// and work inside a pass never waits for its own pass.
#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "../support/key_file_session.hpp"
#include "venlox/engine/catch_up_pass.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;

// Runs passes on a real runtime. The steps and waiters hold references to the fixture and to test
// locals, so each test waits for the state's tasks before it returns.
class CatchUpPassTest : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override { open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_)); }

  // A pass that holds until `release` is sent, counting how often it ran and whether it
  // saw a pass to wait on from inside.
  CatchUpSteps held_steps(std::shared_ptr<core::MlsCatchUpPass> release) {
    // The release object is a pass used as a plain latch: the steps wait on it until the test
    // calls finish. The look from inside happens before the wait and the count after it, so a
    // count of 0 means the steps are still held or have not begun.
    return [this, release](CatchUpMarker marker) -> asio::awaitable<void> {
      inside_saw_pass_ = current_catch_up_pass(state(), marker) != nullptr;
      co_await release->wait();
      runs_.fetch_add(1);
    };
  }

  std::atomic<int> runs_{0};
  // Starts as true, so reading false later proves that the steps ran and found no pass to wait on.
  std::atomic<bool> inside_saw_pass_{true};
};

TEST_F(CatchUpPassTest, EveryWaiterWakesOnceThePassEndsAndLaterAsksGetNone) {
  EXPECT_EQ(current_catch_up_pass(state()), nullptr) << "no pass yet";
  auto release = std::make_shared<core::MlsCatchUpPass>(state().executor());
  start_catch_up_pass(handle(), held_steps(release));
  auto pass = current_catch_up_pass(state());
  ASSERT_NE(pass, nullptr);
  // The pass is in flight, yet a caller marked as inside it gets none; waiting on it from there
  // would never end.
  EXPECT_EQ(current_catch_up_pass(state(), CatchUpMarker{.inside_pass = true}), nullptr);

  std::atomic<int> woken{0};
  for (int i = 0; i < 10; ++i) {
    state().spawn([pass, &woken]() -> asio::awaitable<void> {
      co_await pass->wait();
      woken.fetch_add(1);
    });
  }
  // The latch is still closed, so the pass cannot have ended and no waiter may be awake.
  EXPECT_EQ(woken.load(), 0);
  release->finish();
  ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(10)));
  EXPECT_EQ(woken.load(), 10);
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_FALSE(inside_saw_pass_.load()) << "the pass's own work must not wait for it";
  EXPECT_EQ(current_catch_up_pass(state()), nullptr) << "a finished pass is nothing to wait on";
}

TEST_F(CatchUpPassTest, ASecondPassStartsOnlyAfterTheFirstHasEnded) {
  auto first_release = std::make_shared<core::MlsCatchUpPass>(state().executor());
  start_catch_up_pass(handle(), held_steps(first_release));
  auto first = current_catch_up_pass(state());
  std::atomic<bool> second_ran_early{false};
  auto second_steps = [this, first, &second_ran_early](CatchUpMarker) -> asio::awaitable<void> {
    // Looks at the first pass at the moment the second one's steps begin, which catches an overlap
    // that the final count of 2 would not show.
    second_ran_early = !first->finished();
    runs_.fetch_add(1);
    co_return;
  };
  start_catch_up_pass(handle(), second_steps);
  auto second = current_catch_up_pass(state());
  ASSERT_NE(second, first);
  // Leaves 50 ms in which a second pass that did not wait would run and raise the count above 0.
  boost::asio::steady_timer settle(runtime_.executor(), std::chrono::milliseconds(50));
  run(settle.async_wait(boost::asio::use_awaitable));
  EXPECT_EQ(runs_.load(), 0) << "the second pass waits for the first";
  first_release->finish();
  ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(10)));
  EXPECT_EQ(runs_.load(), 2);
  EXPECT_FALSE(second_ran_early.load());
}

// An empty answer stands for a snapshot whose read brought nothing back; the snapshot object
// itself still exists.
std::shared_ptr<CatchUpPassSnapshot> snapshot_of(std::string key, std::optional<core::CatchUpResponse> answer) {
  auto shared = std::make_shared<core::CatchUpSnapshot>();
  shared->conversation_key = std::move(key);
  shared->answer = std::move(answer);
  auto snapshot = std::make_shared<CatchUpPassSnapshot>();
  snapshot->shared = std::move(shared);
  snapshot->counter = 7;
  return snapshot;
}

// The group id "c1#g1" differs from the snapshot key "c1", so the cases can match by either one
// separately. The envelope makes the equality check cover the list too.
core::CatchUpResponse answer_of(bool authorized, bool with_head) {
  core::CatchUpResponse answer{.authorized = authorized, .kind = "group", .mls_group_id = "c1#g1"};
  if (with_head) answer.head = core::CatchUpHead{.generation = 1, .epoch = 4};
  answer.envelopes.push_back(nlohmann::json{{"id", "e1"}});
  return answer;
}

TEST(CatchUpSnapshotTake, AnIngestTakesTheAnswerOnceAndOnlyForItsConversation) {
  struct Case {
    const char* name;
    bool inside_pass;
    std::optional<core::CatchUpResponse> answer;
    const char* asked_for;
    bool taken;
  };
  // A missing log head blocks the take only for an authorized answer; an unauthorized one is
  // handed over without it.
  const Case cases[] = {
      {"its own conversation", true, answer_of(true, true), "c1", true},
      {"by the answer's group id", true, answer_of(true, true), "c1#g1", true},
      {"another conversation", true, answer_of(true, true), "c2", false},
      {"an authorized answer without the log head", true, answer_of(true, false), "c1", false},
      {"an unauthorized answer without the log head", true, answer_of(false, false), "c1", true},
      {"no answer", true, std::nullopt, "c1", false},
      {"outside a pass", false, answer_of(true, true), "c1", false},
  };
  for (const auto& c : cases) {
    // Each case builds its own snapshot, so a take in one case cannot empty the next.
    const CatchUpMarker marker{.inside_pass = c.inside_pass, .tasks = nullptr, .snapshot = snapshot_of("c1", c.answer)};
    auto first = take_catch_up_snapshot(marker, c.asked_for);
    ASSERT_EQ(first.has_value(), c.taken) << c.name;
    if (!first) continue;
    EXPECT_EQ(*first, *c.answer) << c.name << ": the whole answer, envelopes included";
    // Asks again with the same marker: the first take emptied the snapshot that the marker shares,
    // although the marker itself is const.
    EXPECT_FALSE(take_catch_up_snapshot(marker, c.asked_for)) << c.name << ": a taken snapshot serves no one else";
  }
  EXPECT_FALSE(take_catch_up_snapshot(CatchUpMarker{.inside_pass = true}, "c1")) << "a pass without a snapshot";
}

}  // namespace
}  // namespace venlox::engine
