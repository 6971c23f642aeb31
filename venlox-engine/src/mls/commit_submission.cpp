/*
 * Uploads an MLS commit to the delivery service and settles what became of it. submit_commit
 * encodes the upload through commit_submission_body and reports acceptance, a conflict or an
 * error. After a conflict or a lost answer, commit_is_canonical reads back the commit the service
 * holds at that epoch and compares the bytes. discard_unconfirmed_branch removes a local branch
 * that did not win, and takes the database lock itself.
 */
#include "venlox/engine/mls/commit_submission.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"

namespace venlox::engine::mls {

core::CommitSubmission commit_submission_body(const CommitUpload& upload) {
  core::CommitSubmission body{.conversation_id = upload.conversation_id,
                              .generation = upload.generation,
                              .based_on_epoch = upload.based_on_epoch,
                              .closes_epoch = upload.closes_epoch,
                              .sender_id = upload.sender_id,
                              .commit = api::base64_encode(upload.commit),
                              .added_user_id = upload.added_user_id,
                              .added_device_ids = upload.added_device_ids,
                              .group_info = std::nullopt,
                              .welcomes = {}};
  // An absent GroupInfo stays nullopt instead of becoming the encoding of zero bytes, so the two
  // cases remain distinct in the body.
  if (upload.group_info) body.group_info = api::base64_encode(*upload.group_info);
  for (const auto& welcome : upload.welcomes) {
    body.welcomes.push_back(core::WelcomeDelivery{.recipient_id = welcome.recipient_id,
                                                  .recipient_device_id = welcome.recipient_device_id,
                                                  .welcome = api::base64_encode(welcome.welcome)});
  }
  return body;
}

// The bool means conflict, not success: false for a 2xx, true for 409. A body that cannot be
// written, a failed post or another status is an error. Reading true as accepted would keep a
// branch the service refused.
core::asio::awaitable<core::CoreResult<bool>> submit_commit(std::shared_ptr<core::AppState> state,
                                                           CommitUpload upload) {
  auto body = core::write_request_body(api::to_wire_json(commit_submission_body(upload)), "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A resend after a lost connection may meet our own first attempt as a 409; the caller's
  // canonical check tells that apart from a lost race.
  auto post_call = core::ds_post(std::move(*body), state, std::string(core::kCommitsPath), core::RequestClass::Read);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status >= 200 && response->status <= 299) co_return false;
  if (response->status == 409) co_return true;
  std::string text;
  // The body only adds detail to the error; when it is missing or does not read, the error still
  // carries the status with empty text.
  if (response->body) {
    auto bytes = co_await core::net::read_body(*response->body);
    if (bytes) text = text::utf8_lossy(*bytes);
  }
  co_return std::unexpected(core::CoreError::message(fmt::format("delivery submit {}: {}", response->status, text)));
}

// An error means the question could not be answered. False means the service reports no commit at
// this epoch, its base64 does not decode, or the bytes differ.
core::asio::awaitable<core::CoreResult<bool>> commit_is_ours(std::shared_ptr<core::AppState> state,
                                                            std::string conversation_id, std::int64_t generation,
                                                            std::int64_t epoch, crypto::Bytes commit) {
  core::ConversationStateQuery query = conversation_state_query(conversation_id, generation);
  // The query helper leaves commit_at_epoch unset, so the recorded commit has to be asked for
  // here.
  query.commit_at_epoch = epoch;
  auto read_call = fetch_conversation_state(state, std::move(query));
  auto entry = co_await std::move(read_call);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!entry->commit_at_epoch) co_return false;
  auto recorded = api::base64_decode(*entry->commit_at_epoch);
  if (!recorded) co_return false;
  co_return std::ranges::equal(*recorded, commit);
}

// Folds a failed read into false: true proves a byte-for-byte match, while false can also mean the
// check did not get through.
core::asio::awaitable<bool> commit_is_canonical(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                std::int64_t generation, std::int64_t epoch, crypto::Bytes commit) {
  auto check = commit_is_ours(std::move(state), std::move(conversation_id), generation, epoch, std::move(commit));
  auto ours = co_await std::move(check);
  co_return ours && *ours;
}

core::asio::awaitable<void> discard_unconfirmed_branch(std::shared_ptr<core::AppState> state,
                                                       std::string conversation_id, std::int64_t generation) {
  core::DatabaseSlot& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  core::db::Connection& db = *slot.connection;
  // Checked under the lock, as the stored group may have changed while the commit was in flight.
  if (!has_unconfirmed_join(db, conversation_id, generation)) {
    core::diag_logf(
        "[mls] {} generation {}: the stored group is no longer this device's unconfirmed branch (a Welcome "
        "replaced it) \u2014 keeping it",
        conversation_id, generation);
    co_return;
  }
  LoadOutcome outcome = load_mls_group(db, conversation_id, generation);
  // Without a readable group there is nothing to hand to wipe_group_state, so the group and its
  // marker both stay.
  if (std::holds_alternative<GroupUnreadable>(outcome)) co_return;
  if (auto* group = std::get_if<grovekit::MlsGroup>(&outcome)) {
    // The marker is cleared only after the wipe succeeds. The other way round, a failed wipe would
    // leave a refused branch that look_at_local takes for a confirmed group.
    if (auto wiped = wipe_group_state(db, *group); !wiped) {
      core::diag_logf("[mls] could not delete the doomed external-join branch for {}: {}", conversation_id,
                      mls_storage_error_text(wiped.error()));
      co_return;
    }
  }
  // Also reached when no group is stored, so a marker without a group does not linger.
  clear_unconfirmed_join(db, conversation_id, generation);
}

}  // namespace venlox::engine::mls
