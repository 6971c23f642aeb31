/*
 * Tells the server which conversations were read, so that notifications for them can be dismissed,
 * with reads gathered per user into one delayed request. schedule_read_dismissal records a read in
 * the shared table and starts a flush if none is waiting; flush_read_dismissals takes the gathered
 * reads out, sends them and puts them back if the request fails. The table's lock guards the
 * entries and is not held while the delay or a request is awaited.
 */
#include "venlox/engine/safety/push_dismissal.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "venlox/core/diag.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::safety {

namespace {

namespace asio = boost::asio;
using core::CoreResult;
using Instants = std::map<std::string, DismissalClock::time_point>;
using Throughs = std::map<std::string, ReadThrough>;

// Whole seconds rounded up, plus one, within an unsigned 32-bit number.
std::uint32_t read_secs_ago(DismissalClock::duration elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Needs a duration of zero or more. 2 s gives 3, 2.3 s gives 4 and 0 gives 1, so below the cap
  // the reported age exceeds the real one.
  std::uint64_t secs = static_cast<std::uint64_t>(whole.count()) + 1;
  if (elapsed > whole) ++secs;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(secs, std::numeric_limits<std::uint32_t>::max()));
}

// Puts back what a failed request took, where nothing newer arrived meanwhile.
template <class Map>
void merge_back(Map& into, Map& taken) {
  for (auto& [conversation, value] : taken) into.try_emplace(conversation, std::move(value));
}

void keep_most_recent(PendingDismissals& entry) {
  if (entry.read_at.size() <= kMaxDismissedConversations) return;
  // Entries left out of `kept` lose both their time and their point, and so does a point without a
  // read time. The ids in `kept` come from read_at, so `at` finds each of them.
  const auto kept = collect_read_dismissals(entry.read_at, entry.through, DismissalClock::now());
  Instants read_at;
  Throughs through;
  for (const auto& element : kept) {
    read_at.emplace(element.conversation_id, entry.read_at.at(element.conversation_id));
    if (auto found = entry.through.find(element.conversation_id); found != entry.through.end())
      through.emplace(found->first, std::move(found->second));
  }
  entry.read_at = std::move(read_at);
  entry.through = std::move(through);
}

}  // namespace

void restore_failed_dismissals(PendingDismissals& entry, Instants read_at, Throughs through) {
  // The two maps merge on their own: a newer read time stays, but if that read brought no point,
  // the older point returns.
  merge_back(entry.read_at, read_at);
  merge_back(entry.through, through);
  keep_most_recent(entry);
}

std::shared_ptr<DismissalTable> dismissal_table(core::AppState& state) {
  return core::process_slots_of<DismissalTable>(state.process());
}

std::vector<core::DismissConversation> collect_read_dismissals(const Instants& read_at, const Throughs& through,
                                                               DismissalClock::time_point now) {
  struct Read {
    const std::string* conversation;
    DismissalClock::duration elapsed;
  };
  std::vector<Read> reads;
  reads.reserve(read_at.size());
  // A time after `now` counts as zero, since read_secs_ago could turn a negative age into a huge
  // one.
  for (const auto& [conversation, at] : read_at)
    reads.push_back({&conversation, at > now ? DismissalClock::duration::zero() : now - at});
  // The map walks the ids in byte order already, so a stable sort by age breaks ties by id.
  if (reads.size() >= 2)
    std::ranges::stable_sort(reads, [](const Read& a, const Read& b) { return a.elapsed < b.elapsed; });
  // The sort comes first, so the cut drops the oldest reads.
  if (reads.size() > kMaxDismissedConversations) reads.resize(kMaxDismissedConversations);
  std::vector<core::DismissConversation> out;
  out.reserve(reads.size());
  for (const auto& read : reads) {
    std::optional<ReadThrough> point;
    if (auto found = through.find(*read.conversation); found != through.end()) point = found->second;
    out.push_back({.conversation_id = *read.conversation,
                   .read_secs_ago = read_secs_ago(read.elapsed),
                   .through = std::move(point)});
  }
  return out;
}

void schedule_read_dismissal(std::shared_ptr<core::AppState> state, std::string user_id, std::string conversation_id,
                             std::optional<ReadThrough> through) {
  const auto table = dismissal_table(*state);
  bool was_scheduled = false;
  {
    std::lock_guard guard(table->lock);
    PendingDismissals& entry = table->users[user_id];
    entry.state = state;
    // The id is copied here and moved in the next statement, so the order matters.
    entry.read_at.insert_or_assign(conversation_id, DismissalClock::now());
    if (through) entry.through.insert_or_assign(std::move(conversation_id), std::move(*through));
    // The first read since the last flush took its batch starts a task; later ones just join the
    // entry.
    was_scheduled = std::exchange(entry.flush_scheduled, true);
  }
  if (was_scheduled) return;
  state->spawn([state, user_id = std::move(user_id)]() -> asio::awaitable<void> {
    auto flush_call = flush_read_dismissals(state, user_id);
    co_await std::move(flush_call);
  });
}

asio::awaitable<void> flush_read_dismissals(std::shared_ptr<core::AppState> state, std::string user_id) {
  // At the program's end the dismissal goes at once, as the read cursors' push does.
  auto wait = core::sleep_unless_ending(*state, core::outbox_slots(*state).clock().sleep, kDismissalFlushDelay);
  co_await std::move(wait);

  const auto table = dismissal_table(*state);
  std::shared_ptr<core::AppState> sender;
  Instants read_at;
  Throughs through;
  {
    std::lock_guard guard(table->lock);
    auto found = table->users.find(user_id);
    if (found == table->users.end()) co_return;
    PendingDismissals& entry = found->second;
    // Cleared together with taking the reads, under one lock: a read that arrives during the
    // request schedules its own flush.
    entry.flush_scheduled = false;
    // The session of the latest read does the sending, which may differ from the one that started
    // this task.
    sender = entry.state.lock();
    read_at = std::exchange(entry.read_at, {});
    through = std::exchange(entry.through, {});
  }
  if (read_at.empty()) co_return;
  if (!sender) co_return;  // the session that read them is closed: nothing can sign a request

  core::DismissPushRequest request{.user_id = user_id,
                                   .conversations = collect_read_dismissals(read_at, through, DismissalClock::now())};
  auto dismiss_call = core::ds_push_dismiss(sender, std::move(request));
  auto dismissed = co_await std::move(dismiss_call);
  if (dismissed) co_return;

  core::diag_logf("[push] read-notification dismiss failed (kept for the next read): {}", dismissed.error().display());
  // Nothing is rescheduled here; the restored reads leave with the next flush, which a read has to
  // start.
  std::lock_guard guard(table->lock);
  auto found = table->users.find(user_id);
  if (found == table->users.end()) co_return;
  restore_failed_dismissals(found->second, std::move(read_at), std::move(through));
}

asio::awaitable<CoreResult<void>> report_push_activity(std::shared_ptr<core::AppState> state, std::string user_id,
                                                       bool active) {
  auto activity_call = core::ds_push_activity(std::move(state), core::PushActivityRequest{std::move(user_id), active});
  co_return co_await std::move(activity_call);
}

}  // namespace venlox::engine::safety
