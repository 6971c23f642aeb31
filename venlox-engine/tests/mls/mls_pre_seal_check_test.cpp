// The pre-seal throttle on a test clock (the strict rule of edits and deletes, the loose one
// of sends), the sweep it runs and what a failed sweep leaves for the next check, and the
// commit-log probe's own "when again" rule.
#include "../support/mls_testbed_fixture.hpp"
#include "venlox/engine/mls/commit_log_probe.hpp"
#include "venlox/engine/mls/pre_seal_check.hpp"

namespace venlox::engine::mls {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
// The base lies 1000 h past the clock's epoch, so a row that steps back, by as much as 90000 s (25
// h), still gives a time after that epoch.
const SteadyClock::time_point kT0 = SteadyClock::time_point{} + 1000h;

struct PreSealCase {
  const char* name;
  PreSealMode mode;
  // Empty means the tracker holds no record at all, which is not the same as a record without a
  // mark, `entry_with(std::nullopt)`.
  std::optional<core::PreSealEntry> before;  // recorded at kT0
  std::optional<std::int64_t> mark;
  // Added to kT0 to give the time of the check; negative in the row where the clock reads earlier
  // than the record.
  std::chrono::seconds later;
  // Both the expected answer and whether the check must have rewritten the record.
  bool due;
};

// An absent mark is stored as 0 with `mark_present` false, so only the flag tells it from a real
// mark of 0.
core::PreSealEntry entry_with(std::optional<std::int64_t> mark) {
  return core::PreSealEntry{.checked_at = kT0, .mark_present = mark.has_value(), .catch_up_mark = mark.value_or(0)};
}

TEST(PreSealCheckNeeded, TheTableOfBothModes) {
  // Strict rows turn on the mark alone: it must be above 0 and differ from the recorded one, so 5
  // after 5 is not due even at 3600 s, while 6 after 5 is due at 0 s. Loose rows are due on first
  // use, on a moved mark or from exactly 600 s. An age of -700 s must count as too early, not wrap
  // round to a huge one.
  const PreSealCase cases[] = {
      {"strict first use without a mark", PreSealMode::Strict, std::nullopt, std::nullopt, 0s, false},
      {"strict first use with mark 0", PreSealMode::Strict, std::nullopt, 0, 0s, false},
      {"strict first use with mark -3", PreSealMode::Strict, std::nullopt, -3, 0s, false},
      {"strict first use with mark 5", PreSealMode::Strict, std::nullopt, 5, 0s, true},
      {"strict same mark an hour later", PreSealMode::Strict, entry_with(5), 5, 3600s, false},
      {"strict mark moved", PreSealMode::Strict, entry_with(5), 6, 0s, true},
      {"strict mark after a cleared one", PreSealMode::Strict, entry_with(std::nullopt), 5, 0s, true},
      {"strict no mark a day later", PreSealMode::Strict, entry_with(5), std::nullopt, 86400s, false},
      {"loose first use without a mark", PreSealMode::Loose, std::nullopt, std::nullopt, 0s, true},
      {"loose unchanged at 599 s", PreSealMode::Loose, entry_with(std::nullopt), std::nullopt, 599s, false},
      {"loose unchanged at 600 s", PreSealMode::Loose, entry_with(std::nullopt), std::nullopt, 600s, true},
      {"loose same mark at 599 s", PreSealMode::Loose, entry_with(5), 5, 599s, false},
      {"loose same mark at 600 s", PreSealMode::Loose, entry_with(5), 5, 600s, true},
      {"loose mark moved at once", PreSealMode::Loose, entry_with(5), 7, 0s, true},
      {"loose clock before the entry", PreSealMode::Loose, entry_with(5), 5, -700s, false},
  };
  for (const auto& c : cases) {
    core::PreSealTracker tracker;
    if (c.before) tracker["c1"] = *c.before;
    const SteadyClock::time_point now = kT0 + c.later;
    EXPECT_EQ(pre_seal_check_needed(tracker, "c1", c.mark, now, c.mode), c.due) << c.name;
    // A due answer also takes the slot: the record now holds this time and mark, so 5 at kT0
    // followed by a due 6 leaves 6.
    if (c.due) {
      ASSERT_TRUE(tracker.contains("c1")) << c.name;
      EXPECT_EQ(tracker.at("c1"), (core::PreSealEntry{now, c.mark.has_value(), c.mark.value_or(0)})) << c.name;
    } else if (c.before) {
      // A refused check must not touch the record. If it refreshed `checked_at`, loose checks
      // coming less than 600 s apart would put off the next sweep for ever.
      EXPECT_EQ(tracker.at("c1"), *c.before) << c.name;
    } else {
      // Not even an empty record may appear, as a lookup with `operator[]` would leave behind.
      EXPECT_FALSE(tracker.contains("c1")) << c.name;
    }
  }
}

TEST(PreSealCheckNeeded, EachConversationHasItsOwnRecord) {
  core::PreSealTracker tracker;
  EXPECT_TRUE(pre_seal_check_needed(tracker, "c1", 5, kT0, PreSealMode::Strict));
  EXPECT_TRUE(pre_seal_check_needed(tracker, "c2", 5, kT0, PreSealMode::Strict));
  EXPECT_FALSE(pre_seal_check_needed(tracker, "c1", 5, kT0 + 1s, PreSealMode::Strict));
  // The loose send path shares the record: the strict check's entry makes it wait 600 s.
  EXPECT_FALSE(pre_seal_check_needed(tracker, "c2", 5, kT0 + 599s, PreSealMode::Loose));
  // Counted from the strict check at kT0; the refusal at 599 s did not restart the wait.
  EXPECT_TRUE(pre_seal_check_needed(tracker, "c2", 5, kT0 + 600s, PreSealMode::Loose));
}

class PreSealRun : public testing::MlsTestbedTest {
 protected:
  // A sweep that counts its runs and answers `result`.
  PreSealSweep counting_sweep(core::CoreResult<bool> result) {
    // The captures live in the lambda object, not in the coroutine, so the sweep must outlive the
    // run that awaits it. The strings are taken by value and stay valid in the coroutine itself.
    return [this, result](std::shared_ptr<core::AppState>, std::string conversation,
                          std::string user) -> boost::asio::awaitable<core::CoreResult<bool>> {
      // Noted before the result is returned, so failed sweeps count too.
      swept_.push_back(conversation + "/" + user);
      co_return result;
    };
  }
  std::vector<std::string> swept_;
};

TEST_F(PreSealRun, TheStrictCheckSweepsOnlyWhenTheMarkMoves) {
  auto sweep = counting_sweep(true);
  run(maybe_pre_seal_check(std::nullopt, PreSealMode::Strict, handle(), "c1", "u1", sweep));
  run(maybe_pre_seal_check(5, PreSealMode::Strict, handle(), "c1", "u1", sweep));
  run(maybe_pre_seal_check(5, PreSealMode::Strict, handle(), "c1", "u1", sweep));
  run(maybe_pre_seal_check(6, PreSealMode::Strict, handle(), "c1", "u1", sweep));
  // The two entries come from the first 5 and from 6; the missing mark and the repeated 5 add
  // none.
  EXPECT_EQ(swept_, (std::vector<std::string>{"c1/u1", "c1/u1"}));
}

TEST_F(PreSealRun, AFailedSweepIsLoggedAndClearsTheMarkSoTheNextCheckRunsAgain) {
  auto failing = counting_sweep(std::unexpected(core::CoreError::message("roster unreachable")));
  run(maybe_pre_seal_check(5, PreSealMode::Strict, handle(), "c1", "u1", failing));
  EXPECT_NE(log_text().find("[mls-backstop] pre-seal check for c1: roster unreachable"), std::string::npos);
  {
    std::lock_guard lock(state().mls().pre_seal_mutex);
    // The record itself stays, since `at` would throw without it; only its mark is dropped.
    EXPECT_FALSE(state().mls().pre_seal_tracker.at("c1").mark_present);
  }
  // Mark 5 again: against an intact record the strict rule would refuse it, so this sweep runs
  // only because the failure cleared the mark.
  run(maybe_pre_seal_check(5, PreSealMode::Strict, handle(), "c1", "u1", counting_sweep(true)));
  EXPECT_EQ(swept_.size(), 2u);
}

TEST(ProbeDue, ANewOrUnconfirmedHeadIsDueAndAConfirmedOneOnceADay) {
  // Positions compare by generation first, then epoch: {2, 0} is ahead of {1, 7} and due at once,
  // while {1, 6} is older and waits out the 86400 s like the same head.
  const core::ConfirmedHead head{.generation = 1, .epoch = 7, .confirmed_at = kT0};
  struct Case {
    const char* name;
    std::optional<core::ConfirmedHead> entry;
    core::GroupPosition position;
    std::chrono::seconds later;
    bool due;
  } cases[] = {
      {"no entry", std::nullopt, {1, 7}, 0s, true},
      {"epoch ahead", head, {1, 8}, 0s, true},
      {"generation ahead, lower epoch", head, {2, 0}, 0s, true},
      {"same head after 86399 s", head, {1, 7}, 86399s, false},
      {"same head after 86400 s", head, {1, 7}, 86400s, true},
      {"older head after 86399 s", head, {1, 6}, 86399s, false},
      {"older head after a day", head, {0, 9}, 86400s, true},
      {"clock before the entry", head, {1, 7}, -90000s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_due(c.entry, c.position, kT0 + c.later), c.due) << c.name;
}

}  // namespace
}  // namespace venlox::engine::mls
