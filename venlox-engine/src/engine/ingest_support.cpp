/*
 * Turns service JSON into envelopes and MLS positions, then settles what an ingest leaves to be
 * posted: acknowledged cursors and receipts. Cursors are first written down as owed, later read
 * back, posted, and cleared once the service has taken or refused them, so a failed post leaves
 * its cursor for a later try. `start_deferred_posts` either spawns the posting as a time-limited
 * task or awaits it in place; both ways end in `run_deferred_posts`, which runs the cursor half
 * and the receipt half side by side. Failures along this path end in log lines, not in results
 * handed to the caller.
 */
#include "venlox/engine/ingest_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>


#include "venlox/core/bounded_tasks.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/messages/owed_cursors.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/outbox/owed_receipts.hpp"

namespace venlox::engine::ingest_support {

namespace asio = boost::asio;

namespace {

// Where the service takes a conversation's acknowledged cursor.
constexpr std::string_view kWatermarkPath = core::kWatermarkAdvancePath;

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// from an empty string that was really sent.
std::string text_member(const nlohmann::json& wire, const char* key) {
  auto it = wire.find(key);
  return it != wire.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Keeps absence apart from emptiness: "" on the wire comes back as a set, empty value, while null,
// a number or a missing key gives none.
std::optional<std::string> optional_text_member(const nlohmann::json& wire, const char* key) {
  auto it = wire.find(key);
  if (it == wire.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Takes only integers the JSON value stores as unsigned: a parsed 7 is taken, while -7, 7.0 and
// "7" give none.
std::optional<std::uint64_t> optional_unsigned_member(const nlohmann::json& wire, const char* key) {
  auto it = wire.find(key);
  if (it == wire.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}


}  // namespace

// Never fails: a wire value that is no object gives a default envelope, and a field of the wrong
// type is left blank. Judging the result is up to the caller.
ReadEnvelope read_envelope_wire(const nlohmann::json& wire) {
  ReadEnvelope out;
  if (!wire.is_object()) return out;
  auto& e = out.envelope;
  e.id = text_member(wire, "id");
  e.sender_id = text_member(wire, "sender_id");
  e.ciphertext = text_member(wire, "ciphertext");
  e.sent_at = text_member(wire, "sent_at");
  e.kind = text_member(wire, "kind");
  e.reply_to_id = optional_text_member(wire, "reply_to_id");
  e.target_message_id = optional_text_member(wire, "target_message_id");
  // A missing seq becomes 0 and cannot be told from a sent 0, whereas `arrival` below stays empty
  // when it is absent.
  e.seq = static_cast<std::int64_t>(optional_unsigned_member(wire, "seq").value_or(0));
  out.arrival = optional_unsigned_member(wire, "arrival");
  return out;
}

std::string envelope_conversation(const nlohmann::json& wire) {
  return wire.is_object() ? text_member(wire, "conversation_id") : std::string();
}

// The position pairs the generation held in the group id with the message's epoch. Bytes from
// which no sealed group can be read have no position.
std::optional<stores::MlsPosition> message_position(crypto::ByteView message) {
  auto sealed = mls::sealed_message_group(message);
  if (!sealed) return std::nullopt;
  return stores::MlsPosition{sealed->group.generation, sealed->epoch};
}

void record_conversation_group(core::AppState& state, const std::string& conversation_id,
                               const core::CatchUpResponse& answer) {
  mls::record_conversation_group_id(state, conversation_id, answer);
}

std::string owed_cursor_key(std::string_view device_id, std::string_view conversation_id) {
  return messages::owed_cursor_key(device_id, conversation_id);
}

// Stops at the first cursor that cannot be written: later ones are not tried, and earlier ones are
// not undone here. The caller learns of it only through the log.
void owe_cursors(core::db::Connection& db, std::string_view device_id, std::string_view pass_conversation,
                 const std::vector<OwedCursor>& cursors) {
  for (const auto& cursor : cursors) {
    auto written = messages::upsert_owed_cursor(db, device_id, cursor.conversation_id, cursor.seq, cursor.at);
    if (!written) {
      core::diag_logf("[watermark] catch_up_group: cursors for {} not owed (refetched, then owed): {}",
                      pass_conversation, written.error().display());
      return;
    }
  }
}

asio::awaitable<std::vector<core::CursorAdvance>> owed_cursor_advances(std::shared_ptr<core::AppState> state) {
  auto read_call = messages::read_owed_cursors(std::move(state));
  co_return co_await std::move(read_call);
}

asio::awaitable<void> clear_acknowledged(std::shared_ptr<core::AppState> state, std::optional<std::uint32_t> advanced,
                                         std::vector<core::CursorAdvance> sent) {
  auto clear_call = messages::clear_acknowledged_cursors(std::move(state), advanced, std::move(sent));
  co_await std::move(clear_call);
}

// Returns the entry when it need no longer be owed, and none when it must stay owed. A returned
// entry therefore does not prove acceptance, since a 400 returns it too.
asio::awaitable<std::optional<core::CursorAdvance>> advance_watermark(std::shared_ptr<core::AppState> state,
                                                                      std::string user_id, core::CursorAdvance entry) {
  // Only `user_id` is moved; the fields of `entry` are copied because the log lines and the return
  // value still need them.
  const api::ordered_json body = api::to_wire_json(core::WatermarkAdvance{.conversation_id = entry.conversation_id,
                                                                          .user_id = std::move(user_id),
                                                                          .device_id = entry.device_id,
                                                                          .last_seq = entry.last_seq,
                                                                          .last_fetched_at = entry.last_fetched_at});
  // A body that cannot be serialised ends here before anything is sent, and the cursor stays owed.
  auto bytes = core::write_request_body(body, "ds_post");
  if (!bytes) {
    core::diag_logf("[watermark] DS advance failed for {} (still owed): {}", entry.conversation_id,
                    bytes.error().display());
    co_return std::nullopt;
  }
  auto post_call = core::ds_post(std::move(*bytes), state, std::string(kWatermarkPath), core::RequestClass::Write);
  auto posted = co_await std::move(post_call);
  // Tested ahead of the general status check, as 400 is the one failing status that ends the debt;
  // any other falls through and keeps it. The status must also be read before the response is
  // moved into the check.
  if (posted && posted->status == 400) {
    // The service refuses the cursor itself (past its log's head, say): sending it again
    // cannot help, and keeping it would ride on every catch-up.
    auto refused_call = core::ds_response_check_status(std::move(*posted), std::string(kWatermarkPath), "ds_post");
    auto refused = co_await std::move(refused_call);
    core::diag_logf("[watermark] DS refused the cursor of {} at seq {}; no longer owed: {}", entry.conversation_id,
                    entry.last_seq, refused ? std::string("400") : refused.error().display());
    // Returned as if accepted, so that the caller clears it along with the others.
    co_return entry;
  }
  if (posted) {
    auto check_call = core::ds_response_check_status(std::move(*posted), std::string(kWatermarkPath), "ds_post");
    auto checked = co_await std::move(check_call);
    if (checked) co_return entry;
    // Folds a bad status into the same error slot as a failed send, so the one log line below
    // serves both.
    posted = std::unexpected(std::move(checked.error()));
  }
  core::diag_logf("[watermark] DS advance failed for {} (still owed): {}", entry.conversation_id,
                  posted.error().display());
  co_return std::nullopt;
}

namespace {

// The watermark half: every owed cursor posted at once; the accepted ones are cleared,
// each only up to the seq it sent, and the refused ones stay owed.
asio::awaitable<void> acknowledge_watermarks(std::shared_ptr<core::AppState> state, std::string user_id, bool due) {
  if (!due) co_return;
  auto read_call = owed_cursor_advances(state);
  auto cursors = co_await std::move(read_call);
  if (cursors.empty()) co_return;
  // All posted at once, on the bounded runner's strand. A group of operations launched on the
  // task threads themselves registers with the caller's cancellation slot only after starting
  // them: were they all to end on other threads first, the caller would run on while that
  // registration still wrote to its slot (a window crashed so at its unlock, in
  // cancellation_slot::prepare_memory).
  std::vector<std::optional<core::CursorAdvance>> answers(cursors.size());
  // Limit and count are equal, so no post waits for another. Each writes only its own slot of
  // `answers`, which is sized beforehand and never grows meanwhile. The captured references stay
  // valid because this frame is suspended until the runner has finished.
  auto posts = core::run_bounded(cursors.size(), cursors.size(), [&](std::size_t i) -> asio::awaitable<void> {
    auto advance_call = advance_watermark(state, user_id, cursors[i]);
    answers[i] = co_await std::move(advance_call);
  });
  co_await std::move(posts);
  std::vector<core::CursorAdvance> accepted;
  // With three cursors of which the second fails, `answers` holds a value, none, a value;
  // `accepted` gets two entries and `count` is 2.
  for (auto& answer : answers) {
    if (answer) accepted.push_back(std::move(*answer));
  }
  // Taken in its own statement before the list is moved: arguments have no fixed evaluation order,
  // so a size read within the call could be that of an emptied vector.
  const auto count = static_cast<std::uint32_t>(accepted.size());
  auto clear_call = clear_acknowledged(state, count, std::move(accepted));
  co_await std::move(clear_call);
}

// Conversations go one after another, and a failed one is logged and skipped over, so it does not
// keep the later ones from being sent.
asio::awaitable<void> send_receipts_of_ingest(std::shared_ptr<core::AppState> state, std::string user_id,
                                              std::vector<ReceiptItem> items) {
  for (const auto& item : items) {
    auto flush_call = outbox::flush_owed_receipts(state, user_id, item.conversation_id, item.message_ids);
    auto flushed = co_await std::move(flush_call);
    if (!flushed)
      core::diag_logf("[receipts] receipts for {} not sent yet: {}", item.conversation_id, flushed.error().display());
  }
}

asio::awaitable<void> sleep_for(core::AppState& state, std::chrono::milliseconds wait) {
  // A sleep set in the slots replaces the timer entirely, so whoever set it decides when the wait
  // is over.
  if (auto& sleep = ingest_slots(state).deferred_posts_sleep) {
    auto sleep_call = sleep(wait);
    co_await std::move(sleep_call);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The posts on their own task, given `limit`: when they are still running then, they are
// left to end on their own and the task ends with a line saying so.
asio::awaitable<void> bounded_deferred_posts(std::shared_ptr<core::AppState> state, DeferredPosts posts,
                                             std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Room for one signal lets `try_send` succeed even when nobody is receiving yet, as when the
  // posts end before the race below starts. It is shared because the completion handler may run
  // after this coroutine has returned on the limit.
  auto ended = std::make_shared<Ended>(executor, 1);
  // Spawned apart from the race, so that losing it cancels only the receive and not the posts. The
  // handler ignores the exception it is given: a throw counts as having ended.
  asio::co_spawn(executor, run_deferred_posts(state, std::move(posts)),
                 [ended](std::exception_ptr) { ended->try_send(boost::system::error_code{}); });
  // The first side to finish cancels the other; index 0 means the posts ended, index 1 that the
  // limit ran out.
  auto racing = ended->async_receive(asio::use_awaitable) || sleep_for(*state, limit);
  auto racing_joined = core::await_join(std::move(racing));
  auto first = co_await std::move(racing_joined);
  if (first.index() == 1) core::diag_logf("[notify] deferred posts ran past {}s; dropped", limit.count());
}

}  // namespace

// Returns only when both halves are done and sets no time limit of its own. `posts` lives in this
// frame, and both halves reach it by reference.
asio::awaitable<void> run_deferred_posts(std::shared_ptr<core::AppState> state, DeferredPosts posts) {
  // The two halves side by side on the bounded runner's strand, for the reason above: both
  // may end at once (nothing owed, no receipts), on two task threads, before their launch has
  // let go of the caller.
  auto halves = core::run_bounded(2, 2, [&](std::size_t half) -> asio::awaitable<void> {
    if (half == 0) {
      // `user_id` is copied since both halves use it. `no_advanced` arrives as `due`: when false,
      // this half returns without reading the owed cursors.
      auto watermarks_call = acknowledge_watermarks(state, posts.user_id, posts.no_advanced);
      co_await std::move(watermarks_call);
    } else {
      // Moving is fine here because the other half never touches `receipts`.
      auto receipts_call = send_receipts_of_ingest(state, posts.user_id, std::move(posts.receipts));
      co_await std::move(receipts_call);
    }
  });
  co_await std::move(halves);
}

// Inside a pass that carries a task list, the posts become one of its tasks and this returns at
// once. In every other case the caller waits here until they are done.
asio::awaitable<void> start_deferred_posts(std::shared_ptr<core::AppState> state, DeferredPosts posts,
                                           CatchUpMarker marker) {
  if (marker.inside_pass && marker.tasks) {
    auto executor = state->executor();
    // The closure owns its own `state` pointer and the moved `posts`, as this coroutine's frame
    // may be gone when the task runs. It is `mutable` so that `posts` can be moved on.
    marker.tasks->add(core::spawn_task(executor, [state, posts = std::move(posts)]() mutable {
      return bounded_deferred_posts(state, std::move(posts), kDeferredPostsLimit);
    }));
    co_return;
  }
  // No limit applies on this path; `kDeferredPostsLimit` bounds the spawned task alone.
  auto run_call = run_deferred_posts(std::move(state), std::move(posts));
  co_await std::move(run_call);
}

}  // namespace venlox::engine::ingest_support
