/*
 * Sends new vault entries through a local queue, so that an entry survives a failed save or a
 * restart. A send first writes the entry and its files to the database, then uploads the files,
 * saves the sealed entry to the service and commits it locally as saved. Attempts run under a
 * per-entry outbox lock, either with retries for a direct send or once per entry when the whole
 * queue is drained. The queue row's send state follows along: pending during an attempt, then
 * failed or rejected if it ends badly.
 */
#include "venlox/engine/vault/vault_queue.hpp"

#include <fmt/format.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/engine/attachments/upload_stream.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/outbox_claims.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"
#include "venlox/engine/vault/vault.hpp"
#include "venlox/engine/vault/vault_rows.hpp"
#include "engine_common.hpp"

namespace venlox::engine::vault {

namespace {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;

// Tells run_send_vault_message whether there is anything left to send. queued covers a row written
// just now as well as one that an earlier call left.
enum class Enqueued { saved_already, queued };
struct EnqueueOutcome {
  Enqueued kind = Enqueued::queued;
  // Set only together with saved_already; the caller dereferences it on that kind without a
  // further check.
  std::optional<VaultEntry> saved;
};

// Makes sure the entry is in the queue, at most once per id. Repeating a call with the same id
// finds either the saved entry or the queued row and writes nothing new. The id and the request
// are borrowed, so the caller has to keep them alive until this is awaited.
asio::awaitable<CoreResult<EnqueueOutcome>> enqueue_vault_entry(std::shared_ptr<core::AppState> state,
                                                                const std::string& entry_id,
                                                                const SendVaultRequest& request) {
  auto& slot = *state->db();
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    auto cached = load_vault_entry(*slot.connection, entry_id);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    if (*cached) co_return EnqueueOutcome{.kind = Enqueued::saved_already, .saved = std::move(**cached)};
    auto queued = load_queued_vault_row(*slot.connection, entry_id);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    // Queued by an earlier call: this call's content and files are not used.
    if (*queued) co_return EnqueueOutcome{};
  }
  // The mutex was given up with the block above, so preparing and storing files does not hold up
  // other database work. It is taken again for the insert.
  auto prepare_call = outbox::prepare_attachments(state, request.attachments);
  auto metas = co_await std::move(prepare_call);
  if (!metas) co_return std::unexpected(std::move(metas.error()));
  if (!request.attachments.empty()) {
    auto store_call = outbox::store_attachments(state, entry_id, request.attachments, *metas);
    if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  }
  // With files, the queued content is a provisional envelope built from their metadata;
  // save_queued_vault_entry replaces it once the upload has produced the final content. Without
  // files the text is queued as it is.
  const std::string content =
      metas->empty() ? request.content : outbox::pending_attachment_envelope(request.content, *metas);
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    // The time taken here becomes the entry's created_at for good. An entry queued offline and
    // saved hours later is therefore sorted by when it was written. Staged files are removed only
    // after this insert succeeded, so a failure up to here leaves them for another try.
    if (auto inserted = insert_queued_vault_row(*slot.connection, entry_id, content, api::now_rfc3339()); !inserted)
      co_return std::unexpected(std::move(inserted.error()));
  }
  // The bytes live in the database now.
  for (const auto& a : request.attachments)
    if (a.staged_id) core::remove_staged_attachment(state->process().staged(), *a.staged_id);
  co_return EnqueueOutcome{};
}

// The attempts of one retrying send, the caller holding the entry's outbox lock.
asio::awaitable<CoreResult<VaultEntry>> attempts_with_retries(std::shared_ptr<core::AppState> state,
                                                              const std::string& user_id,
                                                              const std::string& entry_id,
                                                              const outbox::RetryOptions& options) {
  // Clears the failed or rejected state that an earlier send may have left, so a listing shows the
  // entry as being sent.
  auto pending_call = mark_vault_send_state(state, entry_id, "pending");
  co_await std::move(pending_call);
  const auto delays = outbox::outbox_retry_delays();
  // There is one attempt more than there are delays. With two delays, attempts 0 and 1 wait after
  // failing, and when attempt 2 fails, 2 >= 2 ends the loop.
  for (std::size_t attempt = 0;; ++attempt) {
    auto save_call = save_queued_vault_entry(state, user_id, entry_id);
    auto saved = co_await std::move(save_call);
    if (saved) co_return saved;
    const CoreError& error = saved.error();
    // Returns without touching the send state, as a process that really stopped would: the row
    // stays pending.
    if (outbox::is_simulated_process_death(error)) co_return saved;
    // Tested before the retry rule, so a permanent refusal ends the send at once as "rejected",
    // however many delays are left.
    if (core::is_permanent_failure(error)) {
      auto mark_call = mark_vault_send_state(state, entry_id, "rejected");
      co_await std::move(mark_call);
      co_return saved;
    }
    // A transient error is not worth waiting for when the machine has no default route, so that
    // case ends as "failed" right away. The probe is asked only after the error has proved
    // transient.
    const bool retryable = core::is_transient_error(error) && !outbox::has_no_default_route(options.probe());
    if (!retryable || attempt >= delays.size()) {
      auto mark_call = mark_vault_send_state(state, entry_id, "failed");
      co_await std::move(mark_call);
      co_return saved;
    }
    core::diag_logf("[vault] save of {} failed ({}); retrying", entry_id, error.display());
    auto wait_call = outbox::wait_before_retry(
        state, std::chrono::duration_cast<std::chrono::milliseconds>(delays[attempt]), error, options);
    co_await std::move(wait_call);
  }
}

}  // namespace

// Makes one attempt to save a queued entry. Both callers here hold the entry's outbox lock, which
// keeps two attempts on the same row apart. The database mutex is taken for short steps only and
// is free during the upload and the service call.
asio::awaitable<CoreResult<VaultEntry>> save_queued_vault_entry(std::shared_ptr<core::AppState> state,
                                                                std::string user_id, std::string entry_id) {
  auto& slot = *state->db();
  QueuedVaultRow queued;
  std::vector<outbox::OutboxAttachmentRow> files;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    // Row and files are read in the same turn, so they belong together.
    auto row = load_queued_vault_row(*slot.connection, entry_id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) {
      // Saved by an earlier attempt, maybe in another process.
      auto cached = load_vault_entry(*slot.connection, entry_id);
      if (!cached) co_return std::unexpected(std::move(cached.error()));
      if (*cached) co_return std::move(**cached);
      co_return std::unexpected(CoreError::message(fmt::format("vault entry {} is not queued", entry_id)));
    }
    queued = std::move(**row);
    auto staged = outbox::read_outbox_attachment_rows(*slot.connection, entry_id);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    files = std::move(*staged);
  }
  if (!files.empty()) {
    auto upload_call =
        attachments::upload_queued_files(state, entry_id, queued.content, files, file_keys::UploadKeyScope::vault());
    auto content = co_await std::move(upload_call);
    if (!content) co_return std::unexpected(std::move(content.error()));
    // This turn ends with the surrounding block. If it lasted longer, the mutex would stay locked
    // during the service call below.
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    // The final content is stored before the save is tried, so the upload's result is not lost if
    // the save fails.
    if (auto stored = store_uploaded_vault_content(*slot.connection, entry_id, *content); !stored)
      co_return std::unexpected(std::move(stored.error()));
    queued.content = std::move(*content);
  }
  // The body is copied, since queued.content is still needed for the local entry below. pinned is
  // left at its default; the local entry says false as well.
  auto save_call = save_vault_entry(state, user_id, entry_id, VaultEntryPlain{.v = 1, .body = queued.content},
                                    queued.created_at);
  // On failure the row is still queued, and a later attempt can pick it up.
  if (auto saved = co_await std::move(save_call); !saved) co_return std::unexpected(std::move(saved.error()));
  VaultEntry entry{.id = entry_id,
                   .content = std::move(queued.content),
                   .pinned = false,
                   .created_at = queued.created_at,
                   .updated_at = queued.created_at};
  // The service holds the entry by now. If this step fails, the next attempt that still finds the
  // row saves it again under the same id and created_at.
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  if (auto committed = commit_saved_vault_entry(*slot.connection, entry); !committed)
    co_return std::unexpected(std::move(committed.error()));
  co_return entry;
}

// The send state is a side note to the send, so this returns nothing: without a connection it does
// nothing, and a failed write is logged. The attempt itself goes on in both cases.
asio::awaitable<void> mark_vault_send_state(std::shared_ptr<core::AppState> state, std::string entry_id,
                                            std::string send_state) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  if (auto marked = set_vault_send_state(*slot.connection, entry_id, send_state); !marked)
    core::diag_logf("[vault] could not mark {} {}: {}", entry_id, send_state, marked.error().display());
}

// The lock is held across all attempts and the waits between them, so a drain or a discard of the
// same entry cannot cut in halfway. The outcome is kept in a variable first, so that the lock is
// released after a failure just as after a success.
asio::awaitable<CoreResult<VaultEntry>> send_vault_entry_with_retries(std::shared_ptr<core::AppState> state,
                                                                      std::string user_id, std::string entry_id,
                                                                      outbox::RetryOptions options) {
  auto activity = outbox::activity_guard_enter(*state, entry_id);
  auto lock_call = outbox::acquire_outbox_lock(state, entry_id);
  auto lock = co_await std::move(lock_call);
  auto attempts_call = attempts_with_retries(state, user_id, entry_id, options);
  auto outcome = co_await std::move(attempts_call);
  auto release_call = outbox::release_outbox_lock(std::move(lock));
  co_await std::move(release_call);
  co_return outcome;
}

asio::awaitable<CoreResult<VaultEntry>> run_send_vault_message(std::shared_ptr<core::AppState> state,
                                                               SendVaultRequest request, outbox::RetryOptions options) {
  // Blank text is refused only when there are no attachments; files without a caption are a valid
  // entry.
  if (request.attachments.empty() && messages::is_blank_text(request.content))
    co_return std::unexpected(CoreError::user(core::CoreErrorCode::VaultEntryEmpty));
  std::string entry_id;
  // A caller that passes its own id can repeat the call without creating a second entry, because
  // the enqueue looks the id up first. A passed id is checked before it is used as a database key;
  // without one, a new id is made.
  if (request.message_id) {
    if (!message_store::check_message_id(*request.message_id))
      co_return std::unexpected(CoreError::message("invalid message id"));
    entry_id = *request.message_id;
  } else {
    auto fresh = outbox::new_message_id();
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    entry_id = std::move(*fresh);
  }
  // Declared outside the block because the result is examined after the claim has been released.
  CoreResult<EnqueueOutcome> enqueued;
  {
    auto activity = outbox::activity_guard_enter(*state, entry_id);
    // The lease covers the enqueue: the sweep of orphaned attachment rows spares a key with a
    // live lease, so the files written before the queue row are left alone.
    auto claim_call = outbox::acquire_outbox_claim(state, entry_id);
    auto claim = co_await std::move(claim_call);
    auto enqueue_call = enqueue_vault_entry(state, entry_id, request);
    enqueued = co_await std::move(enqueue_call);
    // The claim may not have been obtained; the enqueue has run regardless and there is then
    // nothing to release. It is released before the enqueue's error is looked at, so a failed
    // enqueue does not keep it.
    if (claim) {
      auto release_call = outbox::release_outbox_claim(std::move(*claim));
      co_await std::move(release_call);
    }
  }
  if (!enqueued) co_return std::unexpected(std::move(enqueued.error()));
  // The entry was saved by an earlier call, so its stored form is returned and the content of this
  // request is ignored.
  if (enqueued->kind == Enqueued::saved_already) co_return std::move(*enqueued->saved);
  auto send_call = send_vault_entry_with_retries(state, request.user_id, entry_id, std::move(options));
  co_return co_await std::move(send_call);
}

// Needs only the id, since content and files come from the queue. If the entry was saved in the
// meantime, the saved copy is returned; if it is neither queued nor saved, the result is an error.
asio::awaitable<CoreResult<VaultEntry>> retry_vault_message(std::shared_ptr<core::AppState> state,
                                                            std::string entry_id, std::string user_id,
                                                            outbox::RetryOptions options) {
  auto send_call = send_vault_entry_with_retries(std::move(state), std::move(user_id), std::move(entry_id),
                                                 std::move(options));
  co_return co_await std::move(send_call);
}

// Waits for the entry's outbox lock first, so a row is not removed while an attempt in progress is
// working on it. The result comes from the row removal itself, and an entry that finished saving
// during the wait is no longer in the queue.
asio::awaitable<CoreResult<bool>> discard_unsent_vault_message(std::shared_ptr<core::AppState> state,
                                                               std::string entry_id) {
  auto lock_call = outbox::acquire_outbox_lock(state, entry_id);
  auto lock = co_await std::move(lock_call);
  CoreResult<bool> removed = false;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    removed = discard_queued_vault_row(*slot.connection, entry_id);
  }
  // A failure drops the lock unreleased: its lease stops being renewed and runs out.
  if (!removed) co_return removed;
  auto release_call = outbox::release_outbox_lock(std::move(lock));
  co_await std::move(release_call);
  co_return removed;
}

}  // namespace venlox::engine::vault

namespace venlox::engine::outbox {

namespace asio = core::asio;

// Goes once through the queue with a single attempt per entry and no waiting between tries. A
// failed entry does not stop the ones after it. An entry that was attempted ends up in either
// saved or unsent. Being signed out counts as having nothing to do and gives an empty result, not
// an error.
asio::awaitable<core::CoreResult<VaultDrain>> drain_vault_outbox(std::shared_ptr<core::AppState> state) {
  VaultDrain drain;
  std::vector<std::string> ids;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return drain;
    auto listed = vault::list_pending_vault_ids(*slot.connection);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // The ids are copied out so that the mutex is free during the saves, which take it themselves.
    // An entry that another send saved after this listing is found in the cache by
    // save_queued_vault_entry and counted as saved.
    ids = std::move(*listed);
  }
  // Returns before the signing user is looked up, so an empty queue cannot fail for lack of one.
  if (ids.empty()) co_return drain;
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  for (const auto& id : ids) {
    auto elsewhere_call = skip_if_held_elsewhere(state, id);
    // An entry held elsewhere is left to its holder and appears in neither list.
    if (co_await std::move(elsewhere_call)) continue;
    auto activity = activity_guard_enter(*state, id);
    auto lock_call = acquire_outbox_lock(state, id);
    auto lock = co_await std::move(lock_call);
    // A listing read during the attempt shows the entry as being sent, not as the failure
    // the last attempt left.
    auto pending_call = vault::mark_vault_send_state(state, id, "pending");
    co_await std::move(pending_call);
    auto save_call = vault::save_queued_vault_entry(state, *user_id, id);
    auto saved = co_await std::move(save_call);
    if (saved) {
      drain.saved.push_back(id);
    } else {
      core::diag_logf("[vault] queued save of {} failed: {}", id, saved.error().display());
      // As in the retrying send, a simulated process death leaves the row pending. The entry is
      // still listed as unsent and its lock is still released below.
      if (!is_simulated_process_death(saved.error())) {
        auto mark_call = vault::mark_vault_send_state(state, id, core::is_permanent_failure(saved.error()) ? "rejected" : "failed");
        co_await std::move(mark_call);
      }
      drain.unsent.push_back(id);
    }
    auto release_call = release_outbox_lock(std::move(lock));
    co_await std::move(release_call);
  }
  co_return drain;
}

}  // namespace venlox::engine::outbox
