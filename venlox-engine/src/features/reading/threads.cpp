/*
 * Reads thread summaries, the messages of one thread and the last messages of several
 * conversations. The plain functions query a Connection they are given; the coroutines run them
 * under the database lock through one shared helper. Message rows then pass through a second step
 * that completes the records after the lock has been released, while summaries are returned as
 * read.
 */
#include "venlox/engine/reading/threads.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "venlox/engine/stores/message_store/message_lookups.hpp"
#include "venlox/engine/stores/message_store/message_records.hpp"

namespace venlox::engine::reading {

namespace asio = boost::asio;

namespace {

// The conversation a thread belongs to: its root's, else its earliest reply's.
core::CoreResult<std::optional<std::string>> thread_conversation(core::db::Connection& db,
                                                                 const std::string& thread_id) {
  // Has three outcomes: an error, a conversation id, or an empty optional when neither the root
  // nor a reply is found. Falling back to the replies lets a thread be read even when its root
  // message isn't stored.
  auto root = message_store::conversation_of_message(db, thread_id);
  if (!root) return std::unexpected(root.error());
  if (*root) return root;
  return message_store::conversation_of_thread_replies(db, thread_id);
}

// Runs `read` while holding the database lock and returns its result. The result type has to
// accept std::unexpected, since a missing connection is reported as not signed in. `read` is a
// plain call, so the lock isn't held across a suspension.
template <class Read>
asio::awaitable<std::invoke_result_t<Read, core::db::Connection&>> under_slot(
    std::shared_ptr<core::AppState> state, Read read) {
  auto turn = co_await state->db()->mutex.lock();
  if (!state->db()->connection) co_return std::unexpected(not_signed_in());
  co_return read(*state->db()->connection);
}

// Takes the rows by value and passes a read error straight through, so callers can hand over the
// result of under_slot unchecked. It receives the state and no connection, as the lock is already
// released by then.
asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> finished(
    std::shared_ptr<core::AppState> state, core::CoreResult<std::vector<core::db::MessageRecord>> rows) {
  if (!rows) co_return std::unexpected(rows.error());
  auto finish_call = finish_message_records(state, std::move(*rows));
  co_return co_await std::move(finish_call);
}

}  // namespace

core::CoreResult<std::vector<ThreadSummary>> thread_summaries(core::db::Connection& db,
                                                              const std::string& conversation_id) {
  auto rows = message_store::thread_replies(db, conversation_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ThreadSummary> out;
  for (auto& row : *rows)
    out.push_back(ThreadSummary{std::move(row.thread_id), row.reply_count, std::move(row.last_reply_at)});
  return out;
}

core::CoreResult<std::vector<core::db::MessageRecord>> thread_messages(core::db::Connection& db,
                                                                       const std::string& thread_id) {
  auto conversation = thread_conversation(db, thread_id);
  if (!conversation) return std::unexpected(conversation.error());
  // An unknown thread is an empty list, not an error.
  if (!*conversation) return std::vector<core::db::MessageRecord>{};
  return message_store::thread_records(db, thread_id, **conversation);
}

core::CoreResult<std::vector<core::db::MessageRecord>> last_messages(core::db::Connection& db,
                                                                     const std::vector<std::string>& conversation_ids) {
  return message_store::last_records(db, conversation_ids);
}

asio::awaitable<core::CoreResult<std::vector<ThreadSummary>>> list_thread_summaries(std::shared_ptr<core::AppState> state,
                                                                                    std::string conversation_id) {
  // The lambda refers to conversation_id in this coroutine's frame. That holds because the read is
  // awaited here, before the frame ends.
  auto read_call = under_slot(state, [&](core::db::Connection& db) { return thread_summaries(db, conversation_id); });
  co_return co_await std::move(read_call);
}

asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> read_thread_messages(
    std::shared_ptr<core::AppState> state, std::string thread_id) {
  auto read_call = under_slot(state, [&](core::db::Connection& db) { return thread_messages(db, thread_id); });
  auto rows = co_await std::move(read_call);
  auto finish_call = finished(state, std::move(rows));
  co_return co_await std::move(finish_call);
}

asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> read_last_messages(
    std::shared_ptr<core::AppState> state, std::vector<std::string> conversation_ids) {
  // Answers without taking the lock, so an empty request succeeds even when nobody is signed in.
  if (conversation_ids.empty()) co_return std::vector<core::db::MessageRecord>{};
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (auto& id : conversation_ids) {
    // Keeps the first occurrence of an id and the request order: b, a, b becomes b, a. The set
    // stores its own copy, so moving the id out afterwards is fine.
    if (seen.insert(id).second) distinct.push_back(std::move(id));
  }
  auto read_call = under_slot(state, [&](core::db::Connection& db) { return last_messages(db, distinct); });
  auto rows = co_await std::move(read_call);
  auto finish_call = finished(state, std::move(rows));
  co_return co_await std::move(finish_call);
}

}  // namespace venlox::engine::reading
