/*
 * Keeps the user's saved messages in the local database, answers whether a linked message is held
 * there, and gives the JSON form of both results. The functions that take a connection do the SQL
 * work synchronously. The coroutines at the end of the file wrap them through under_database,
 * which locks the database slot and turns a missing connection into a NotSignedIn error. Errors
 * travel as CoreResult values, so a failed statement reaches the caller unchanged.
 */
#include "venlox/engine/bookmarks/bookmarks.hpp"

#include "venlox/api/wire_record.hpp"
#include "venlox/engine/stores/message_store/listed_reads.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"



namespace venlox::engine::bookmarks {

namespace {

using core::CoreResult;

// The row is taken by value and bound by reference, so the strings can be moved out of it. A
// message with a sender but also a deletion time gives available = false; only its ids and saved
// time go out.
SavedMessage saved_message_of(message_store::BookmarkedMessage row) {
  auto& [message_id, conversation_id, saved_at, content, sender_id, sent_at, deleted_at] = row;
  SavedMessage saved{
      .message_id = std::move(message_id), .conversation_id = std::move(conversation_id), .saved_at = std::move(saved_at)};
  // The join found a row exactly when the sender is present (the column is NOT NULL).
  saved.available = sender_id.has_value() && !deleted_at.has_value();
  // When unavailable, content, sender and sent time keep their defaults, so the text of a deleted
  // message never leaves through this list.
  if (saved.available) {
    saved.content = std::move(content);
    saved.sender_id = std::move(sender_id);
    saved.sent_at = std::move(sent_at);
  }
  return saved;
}

// The slot held for the statements only; the operation runs on its connection.
template <class Operation>
auto under_database(std::shared_ptr<core::AppState> state, Operation operation)
    -> core::asio::awaitable<decltype(operation(std::declval<core::db::Connection&>()))> {
  // The reference stays valid because state is a by-value parameter and lives in the coroutine
  // frame.
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  // Tested only once the lock is held, so the connection cannot be swapped between the test and
  // its use by code that takes the same lock.
  if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
  // The operation is synchronous: nothing is awaited while the guard is held, and its result is
  // built before the lock is released.
  co_return operation(*slot.connection);
}

}  // namespace

CoreResult<std::vector<SavedMessage>> list_bookmarks(core::db::Connection& db) {
  auto rows = message_store::bookmarked_messages(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SavedMessage> saved;
  for (auto& row : *rows) saved.push_back(saved_message_of(std::move(row)));
  return saved;
}

// True means a bookmark was deleted. A message that was not bookmarked gives false, not an error,
// so repeated calls are harmless.
CoreResult<bool> remove_bookmark(core::db::Connection& db, std::string_view message_id) {
  auto removed = db.execute("DELETE FROM bookmark WHERE message_id = ?1", {message_id});
  if (!removed) return std::unexpected(std::move(removed.error()));
  return *removed > 0;
}

// Tries the delete first and lets its result decide. A bookmarked message loses one row and the
// answer is false (no longer saved); otherwise zero rows go, a bookmark is inserted and the answer
// is true. Deleting before the conversation lookup also lets a bookmark be removed when its
// message is no longer held.
CoreResult<bool> toggle_bookmark(core::db::Connection& db, std::string_view message_id) {
  auto removed = remove_bookmark(db, message_id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed) return false;
  auto conversation = message_store::conversation_of_message(db, message_id);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  // Two levels are unwrapped: the outer one is a failed query, the inner one a message with no
  // known conversation, which cannot be bookmarked.
  if (!*conversation) return std::unexpected(core::CoreError::message(std::string(kNotHeldError)));
  // A mark made between the steps is kept as it is.
  auto inserted = db.execute("INSERT OR IGNORE INTO bookmark (message_id, conversation_id) VALUES (?1, ?2)",
                             {message_id, std::string_view(**conversation)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Also reached when the insert was ignored as a duplicate, since the bookmark exists either way.
  return true;
}

CoreResult<PermalinkTarget> resolve_permalink(core::db::Connection& db, std::string_view conversation_id,
                                              std::string_view message_id) {
  auto held = message_store::message_in_conversation(db, message_id, conversation_id);
  if (!held) return std::unexpected(std::move(held.error()));
  // A message that is not held in this conversation is an ordinary answer, a default target
  // without ids, and not an error.
  if (!*held) return PermalinkTarget{};
  return PermalinkTarget{
      .found = true, .conversation_id = std::string(conversation_id), .message_id = std::string(message_id)};
}

namespace {

// The JSON keys are strings separate from the member names, so renaming a member leaves the key
// readers depend on unchanged.
constexpr api::WireField<SavedMessage> kSavedMessageFields[] = {
    api::field<&SavedMessage::message_id>("message_id"), api::field<&SavedMessage::conversation_id>("conversation_id"),
    api::field<&SavedMessage::saved_at>("saved_at"),     api::field<&SavedMessage::available>("available"),
    api::field<&SavedMessage::content>("content"),       api::field<&SavedMessage::sender_id>("sender_id"),
    api::field<&SavedMessage::sent_at>("sent_at")};
constexpr api::WireRecord<SavedMessage> kSavedMessage{"struct SavedMessage", kSavedMessageFields, api::WireForms::object};

constexpr api::WireField<PermalinkTarget> kPermalinkTargetFields[] = {
    api::field<&PermalinkTarget::found>("found"), api::field<&PermalinkTarget::conversation_id>("conversation_id"),
    api::field<&PermalinkTarget::message_id>("message_id")};
constexpr api::WireRecord<PermalinkTarget> kPermalinkTarget{"struct PermalinkTarget", kPermalinkTargetFields,
                                                            api::WireForms::object};

}  // namespace

// The type_identity argument carries no data; it only selects the overload for the wanted type.
const api::WireRecord<SavedMessage>& wire_record(std::type_identity<SavedMessage>) { return kSavedMessage; }
const api::WireRecord<PermalinkTarget>& wire_record(std::type_identity<PermalinkTarget>) { return kPermalinkTarget; }

nlohmann::ordered_json saved_messages_json(const std::vector<SavedMessage>& saved) { return api::to_wire_json(saved); }

nlohmann::ordered_json permalink_target_json(const PermalinkTarget& target) { return api::to_wire_json(target); }

core::asio::awaitable<CoreResult<std::vector<SavedMessage>>> list_saved_messages(std::shared_ptr<core::AppState> state) {
  auto call = under_database(std::move(state), [](core::db::Connection& db) { return list_bookmarks(db); });
  co_return co_await std::move(call);
}

core::asio::awaitable<CoreResult<bool>> toggle_saved_message(std::shared_ptr<core::AppState> state,
                                                             std::string message_id) {
  // Capturing by reference works because message_id lives in this coroutine's frame, which stays
  // suspended until the awaited call is done.
  auto call = under_database(std::move(state),
                             [&message_id](core::db::Connection& db) { return toggle_bookmark(db, message_id); });
  co_return co_await std::move(call);
}

core::asio::awaitable<CoreResult<bool>> unsave_message(std::shared_ptr<core::AppState> state, std::string message_id) {
  auto call = under_database(std::move(state),
                             [&message_id](core::db::Connection& db) { return remove_bookmark(db, message_id); });
  co_return co_await std::move(call);
}

core::asio::awaitable<CoreResult<PermalinkTarget>> resolve_message_permalink(std::shared_ptr<core::AppState> state,
                                                                             std::string conversation_id,
                                                                             std::string message_id) {
  auto call = under_database(std::move(state), [&](core::db::Connection& db) {
    return resolve_permalink(db, conversation_id, message_id);
  });
  co_return co_await std::move(call);
}

}  // namespace venlox::engine::bookmarks
