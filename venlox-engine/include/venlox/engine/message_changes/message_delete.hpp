#pragma once
// Deleting a message for every member of its conversation. An unsent message is handed to
// the outbox's discard. The sender's own message goes out as a sealed redaction, the
// delivery service deletes its envelope (proved by the delete token), the row becomes a
// tombstone, its stored objects are handed back for collection and the conversation's room
// hears "deleted_message". Another member's message may be deleted only by an admin of the
// group that owns the conversation, without a redaction.
#include <memory>
#include <string>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::message_changes {

// Refuses a user id that is not the signed-in user (message_unavailable, "you can only act
// as the signed-in user") before anything is read or sent: the interface names the actor,
// and a wrong one must never let this device act for someone else. No open database:
// not_signed_in.
core::asio::awaitable<core::CoreResult<void>> require_signed_in_user(std::shared_ptr<core::AppState> state,
                                                                     const std::string& user_id);

// "2026-03-01T08:05:09.250+00:00", the deletion time of a tombstone.
std::string deletion_time_now();

// A delete the delivery service answers 404 or 410 found the envelope gone already: the
// local copy is still made a tombstone. Logged "[delete_message] <id> is already gone
// from the delivery service (<error>); deleting it here".
core::asio::awaitable<core::CoreResult<void>> post_delete_tolerating_gone(std::shared_ptr<core::AppState> state,
                                                                          core::MessageDeleteRequest request);

core::asio::awaitable<core::CoreResult<void>> delete_message(std::shared_ptr<core::AppState> state,
                                                             std::string message_id, std::string user_id);

}  // namespace venlox::engine::message_changes
