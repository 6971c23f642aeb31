/*
 * Keeps the read positions of an account in step between this device and the server through one
 * sealed blob. sync_read_cursors fetches and opens the blob, advances the local cursors by it, and
 * saves a new blob only when a local cursor is ahead of what the server held.
 * schedule_read_cursor_push runs that same pass in the background after a delay, folding a burst
 * of calls into one. A pass holds the sync lock from start to end, but the database mutex only for
 * the local merge, not across the network calls.
 */
#include "venlox/engine/read_state/read_cursor_sync.hpp"

#include <map>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/read_cursor_calls.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/core/read_state_slots.hpp"
#include "venlox/engine/account/account_blob.hpp"

namespace venlox::engine::read_state {

namespace {

using core::CoreError;
using core::CoreResult;

// The cursors the blob holds; a blob that does not open counts as none (logged), so the
// save that follows replaces it.
core::asio::awaitable<CoreResult<std::vector<ReadCursor>>> remote_cursors(std::shared_ptr<core::AppState> state,
                                                                          std::string user_id) {
  auto read_call = core::ds_read_cursors(state, user_id);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->cursors) co_return std::vector<ReadCursor>{};
  // Only a blob that fails to open or parse counts as empty. A failed fetch, bad base64 or a
  // missing account key is returned as an error, which ends the pass before anything is saved over
  // the server's blob.
  auto nonce = core::decode_ds_base64("read-cursor nonce", answer->cursors->nonce);
  if (!nonce) co_return std::unexpected(std::move(nonce.error()));
  auto blob = core::decode_ds_base64("read-cursor blob", answer->cursors->blob);
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  auto seed_call = account::load_account_key_bytes(state, user_id);
  auto seed = co_await std::move(seed_call);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  auto opened = account::open_account_blob(seed->view(), user_id, kReadCursorSyncLabel, *nonce, *blob);
  // An opening error is carried over into the parse result's type, so the one branch below handles
  // both failures.
  CoreResult<std::vector<ReadCursor>> parsed = opened ? parse_read_cursor_blob(std::string_view(
                                                            reinterpret_cast<const char*>(opened->data()), opened->size()))
                                                      : CoreResult<std::vector<ReadCursor>>(std::unexpected(opened.error()));
  if (!parsed) {
    core::diag_logf("[read-cursor] the account's blob would not open; replacing it: {}", parsed.error().display());
    co_return std::vector<ReadCursor>{};
  }
  co_return std::move(*parsed);
}

// The blob is replaced whole, so `local` must be the full list and not just the cursors that
// changed. It is held by reference across the awaits and must outlive them.
core::asio::awaitable<CoreResult<void>> save_cursors(std::shared_ptr<core::AppState> state, std::string user_id,
                                                     const std::vector<ReadCursor>& local) {
  auto seed_call = account::load_account_key_bytes(state, user_id);
  auto seed = co_await std::move(seed_call);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  const std::string plaintext = write_read_cursor_blob(local);
  // The user id and label are the same pair remote_cursors passes when it opens the blob; keep the
  // two calls in step.
  auto sealed = account::seal_account_blob(seed->view(), user_id, kReadCursorSyncLabel, crypto::as_bytes(plaintext));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto save_call = core::ds_save_read_cursors(state, core::SaveReadCursorsRequest{
                                                         .user_id = user_id,
                                                         .nonce = api::base64_encode(sealed->nonce),
                                                         .blob = api::base64_encode(sealed->sealed)});
  co_return co_await std::move(save_call);
}

}  // namespace

std::string write_read_cursor_blob(const std::vector<ReadCursor>& cursors) {
  api::ordered_json out = api::ordered_json::array();
  for (const auto& cursor : cursors) out.push_back(api::to_wire_json(cursor));
  return out.dump();
}

CoreResult<std::vector<ReadCursor>> parse_read_cursor_blob(std::string_view text) {
  auto parsed = api::read_wire_text<std::vector<ReadCursor>>(text);
  if (!parsed) return std::unexpected(CoreError::message(fmt::format("parse read cursors: {}", parsed.error().text())));
  return std::move(*parsed);
}

// The test is one-sided: a conversation only the server has, or one where the server is ahead,
// asks for no save. With local c1 at (10:00, m5) and remote c1 at (10:00, m3) the times tie, m5
// sorts after m3, and a save is needed.
bool read_cursors_need_save(const std::vector<ReadCursor>& local, const std::vector<ReadCursor>& remote) {
  // Should the remote list name a conversation twice, its last entry is the one kept here.
  std::map<std::string, ReadPosition> held;
  for (const auto& cursor : remote)
    held[cursor.conversation_id] = ReadPosition{cursor.last_read_at, cursor.last_read_message_id};
  for (const auto& cursor : local) {
    auto found = held.find(cursor.conversation_id);
    if (found == held.end()) return true;
    if (position_after(ReadPosition{cursor.last_read_at, cursor.last_read_message_id}, found->second)) return true;
  }
  return false;
}

core::asio::awaitable<CoreResult<std::vector<std::string>>> sync_read_cursors(std::shared_ptr<core::AppState> state,
                                                                              std::string user_id) {
  auto slots = core::read_state_slots_of(*state);
  // Fetch, merge and save are one read-modify-write of the blob. Were two passes to interleave,
  // one could save an older local list over the newer list of the other.
  const auto pass_mutex = slots->read_cursor_sync_lock.use(state->executor());
  auto pass_turn = co_await pass_mutex->lock();

  auto remote_call = remote_cursors(state, user_id);
  auto remote = co_await std::move(remote_call);
  if (!remote) co_return std::unexpected(std::move(remote.error()));

  std::vector<std::string> moved;
  std::vector<ReadCursor> local;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    for (const auto& cursor : *remote) {
      auto advanced = advance_read_cursor(*slot.connection, cursor.conversation_id, cursor.last_read_at,
                                          cursor.last_read_message_id);
      if (!advanced) co_return std::unexpected(std::move(advanced.error()));
      // Only conversations whose local position went forward because of the blob are reported to
      // the caller.
      if (*advanced) moved.push_back(cursor.conversation_id);
    }
    // The list is read in the same turn as the merge, so it already includes the positions taken
    // from the server and a save does not drop them.
    auto listed = list_read_cursors(*slot.connection);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    local = std::move(*listed);
  }
  if (!read_cursors_need_save(local, *remote)) co_return moved;
  auto save_call = save_cursors(state, user_id, local);
  if (auto saved = co_await std::move(save_call); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return moved;
}

void schedule_read_cursor_push(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto slots = core::read_state_slots_of(*state);
  // exchange returns the earlier value: true means a push is already waiting, and it will read
  // this advance from the database when it runs.
  if (slots->read_cursor_push_pending.exchange(true)) return;
  state->spawn([state, slots, user_id = std::move(user_id)]() -> core::asio::awaitable<void> {
    // At the program's end the push goes at once: waited out, the exit would drop it, and the
    // other devices would not learn these positions until the next read.
    auto wait = core::sleep_unless_ending(*state, core::outbox_slots(*state).clock().sleep, kReadCursorPushDelay);
    co_await std::move(wait);
    // The flag is cleared before the pass starts. Cleared afterwards, an advance made while the
    // pass was running would find it set, schedule nothing, and might miss the list already read.
    slots->read_cursor_push_pending.store(false);
    auto sync_call = sync_read_cursors(state, user_id);
    if (auto synced = co_await std::move(sync_call); !synced) {
      core::diag_logf("[read-cursor] push failed (will retry on the next advance): {}", synced.error().display());
    }
  });
}

}  // namespace venlox::engine::read_state
