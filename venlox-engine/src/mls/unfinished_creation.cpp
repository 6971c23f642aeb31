/*
 * Settles group creations that were interrupted, using a record kept in the local database from
 * before the creation was done. Settling reads the record, takes the group lock, asks the service
 * what it knows of the group, and then undoes the local part, completes it, or leaves the group
 * alone. The record is cleared only on those three outcomes, so an error leaves it in place and
 * the same call can be made again. Each database helper takes the connection mutex for its own
 * short step and releases it on return, so it is not held during service calls.
 */
#include "venlox/engine/mls/unfinished_creation.hpp"

#include <optional>
#include <vector>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_info_publication.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

namespace {

using core::CoreError;
using core::CoreResult;

asio::awaitable<std::optional<std::string>> kept_owner(core::AppState& state, const std::string& group_id) {
  auto& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  // A closed connection looks the same to the caller as a group with no record: both give nullopt,
  // and settling then reports NothingKept.
  if (!slot.connection) co_return std::nullopt;
  co_return read_unfinished_creation(*slot.connection, group_id);
}

asio::awaitable<bool> local_group_exists(core::AppState& state, const std::string& group_id) {
  auto& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  co_return slot.connection && has_mls_group(*slot.connection, group_id);
}

// The service never took the group (or no longer lets this user in): what this device made
// of it goes, and so does the record.
asio::awaitable<CoreResult<CreationSettled>> undo_creation(std::shared_ptr<core::AppState> state,
                                                           const std::string& group_id) {
  // The crash may have come before the local group was made, so there may be nothing but the
  // record to remove.
  auto exists_call = local_group_exists(*state, group_id);
  if (co_await std::move(exists_call)) {
    auto forget_call = forget_group(*state, group_id, 0);
    // The group goes before the record. If removing it fails, the record survives and a later
    // settle can try again; in the other order the leftover group would have nothing pointing to
    // it.
    if (auto forgotten = co_await std::move(forget_call); !forgotten) co_return std::unexpected(forgotten.error());
  }
  auto forget_call = forget_creation(state, group_id);
  co_await std::move(forget_call);
  core::diag_logf("[mls] create_group: the creation of {} never reached the service; undone on this device", group_id);
  co_return CreationSettled::Undone;
}

// The service holds the group: the MLS group made if the crash came before it, the GroupInfo
// published if the service has none.
asio::awaitable<CoreResult<CreationSettled>> complete_creation(std::shared_ptr<core::AppState> state,
                                                               const std::string& group_id, const std::string& owner,
                                                               const core::CatchUpResponse& answer) {
  auto exists_call = local_group_exists(*state, group_id);
  const bool local = co_await std::move(exists_call);
  bool published = answer.group_info_head.has_value();
  if (!local) {
    // A published GroupInfo or a head past epoch 0 shows that the group already lives at the
    // service. With no local copy, a second first group under the same id would not match it, so
    // only the record is dropped. A head at epoch 0 with no GroupInfo still goes on to creation.
    if (published || (answer.head && answer.head->epoch > 0)) {
      auto forget_call = forget_creation(state, group_id);
      co_await std::move(forget_call);
      core::diag_logf("[mls] create_group: the group {} moved on at the service without this device; not made again here",
                      group_id);
      co_return CreationSettled::LeftAlone;
    }
    auto create_call = create_first_group(state, group_id, owner);
    auto created = co_await std::move(create_call);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The value returned by the creation call says whether the GroupInfo went out, so success
    // without publication still ends in the error below.
    published = *created;
  } else if (!published) {
    // The group is already on this device, so it is kept as it is and only the missing GroupInfo
    // is sent.
    auto publish_call = publish_group_info(state, group_id);
    auto sent = co_await std::move(publish_call);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    published = *sent;
  }
  // Returning here skips forget_creation. The next settle finds the local group and takes the
  // publish branch instead of creating it again.
  if (!published) {
    co_return std::unexpected(CoreError::message("the GroupInfo of " + group_id + " is not published yet"));
  }
  auto forget_call = forget_creation(state, group_id);
  co_await std::move(forget_call);
  core::diag_logf("[mls] create_group: finished the interrupted creation of {}", group_id);
  co_return CreationSettled::Finished;
}

asio::awaitable<CoreResult<CreationSettled>> settle_locked(std::shared_ptr<core::AppState> state,
                                                           const std::string& group_id) {
  auto owner_call = kept_owner(*state, group_id);
  auto owner = co_await std::move(owner_call);
  // The record is read again under the group lock, because another task may have settled the same
  // creation while this one waited for the lock.
  if (!owner) co_return CreationSettled::NothingKept;
  auto read_call = fetch_catch_up(state, group_id, false, false, false);
  auto answer = co_await std::move(read_call);
  if (!answer) {
    const auto* refused = answer.error().downcast<core::DsRefused>();
    // Only a 404 refusal proves that the service does not have the group. Any other failure, such
    // as a refusal with status 500, says nothing about it, so the local group and the record stay
    // untouched.
    if (!refused || refused->status != 404) co_return std::unexpected(std::move(answer.error()));
    auto undo_call = undo_creation(state, group_id);
    co_return co_await std::move(undo_call);
  }
  // An answer that does not authorize this user is treated like a 404, since this device could not
  // finish the group either way.
  if (!answer->authorized) {
    auto undo_call = undo_creation(state, group_id);
    co_return co_await std::move(undo_call);
  }
  auto complete_call = complete_creation(state, group_id, *owner, *answer);
  co_return co_await std::move(complete_call);
}

}  // namespace

asio::awaitable<CoreResult<void>> record_creation(std::shared_ptr<core::AppState> state, std::string group_id,
                                                  std::string owner_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  // Failing here lets the caller stop before creating a group that no record would cover.
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  co_return record_unfinished_creation(*slot.connection, group_id, owner_id);
}

// Takes the connection mutex itself, so the callers above first let their own database steps
// finish. With no open connection it does nothing.
asio::awaitable<void> forget_creation(std::shared_ptr<core::AppState> state, std::string group_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (slot.connection) clear_unfinished_creation(*slot.connection, group_id);
}

// The ids are taken by value so that they live in this coroutine's frame; the helpers above hold
// references to them across their suspensions.
asio::awaitable<CoreResult<CreationSettled>> settle_unfinished_creation(std::shared_ptr<core::AppState> state,
                                                                        std::string group_id) {
  // This first look needs no group lock, so a group without a record costs one local read and no
  // call to the service.
  auto owner_call = kept_owner(*state, group_id);
  if (!co_await std::move(owner_call)) co_return CreationSettled::NothingKept;
  auto lock_call = with_group_lock(*state, group_id);
  auto lock = co_await std::move(lock_call);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto settle_call = settle_locked(state, group_id);
  co_return co_await std::move(settle_call);
}

asio::awaitable<std::vector<UnfinishedCreation>> recorded_creations(std::shared_ptr<core::AppState> state) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  // Without an open connection the list is empty, just as when no creation is pending.
  if (!slot.connection) co_return std::vector<UnfinishedCreation>{};
  co_return unfinished_creations(*slot.connection);
}

}  // namespace venlox::engine::mls
