/*
 * Brings a signed-in user's MLS state up to date: rotates the key packages if the readiness check
 * calls for it, polls for welcomes if the context allows it, then starts the follow-up work. A
 * device id must have been set beforehand, and its absence is the only error returned. Failures of
 * the rotation or the poll are logged and the next step still runs.
 */
#include "venlox/engine/account/identity_init.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/welcome_follow_ups.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;
using core::CoreError;

// Each read takes its own lock alone; none is held across the next.
asio::awaitable<KeyPackageReadiness> read_readiness(core::AppState& state, const std::string& user_id) {
  // The fields are read one after another, so together they are not a single snapshot: the
  // database may close, say, while the key is being looked at.
  KeyPackageReadiness out;
  {
    auto& slot = *state.db();
    auto guard = co_await slot.mutex.lock();
    out.database_open = slot.connection.has_value();
    // The pointer is good only while the guard is held. A closed database is passed as null.
    out.rotation_owed = mls::is_key_package_rotation_owed(slot.connection ? &*slot.connection : nullptr);
  }
  {
    auto& keys = state.unlocked_keys();
    auto guard = co_await keys.mutex.lock();
    // False with no key unlocked, and also when the unlocked key belongs to another user.
    out.unlocked_key_is_users = keys.value && keys.value->user_id == user_id;
  }
  out.fresh_store = core::is_fresh_mls_user(state.account(), user_id);
  co_return out;
}

// The rotation waits for the key-package gate and holds the state lock, like any publication.
asio::awaitable<core::CoreResult<void>> rotate_now(std::shared_ptr<core::AppState> state, std::string user_id,
                                                  std::string device_id) {
  // The gate is taken before the state lock. Both are locals of this coroutine, so they are held
  // until the rotation has been awaited, and the state lock is released first.
  auto gate = co_await state->welcomes().key_package_gate.lock();
  auto lock_call = mls::acquire_state_lock(*state);
  auto lock = co_await std::move(lock_call);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto rotate_call = mls::rotate_key_packages(state, user_id, device_id, std::nullopt);
  co_return co_await std::move(rotate_call);
}

}  // namespace

// Only `user_id` varies: for "u1" the result is {"user_id":"u1","public_key":"","is_new":false},
// so `public_key` and `is_new` tell a reader nothing about the identity.
api::ordered_json identity_init_result_json(const std::string& user_id) {
  api::ordered_json out;
  out["user_id"] = user_id;
  out["public_key"] = "";
  out["is_new"] = false;
  return out;
}

asio::awaitable<core::CoreResult<api::ordered_json>> initialize_identity(std::shared_ptr<core::AppState> state,
                                                                         std::string user_id,
                                                                         mls::WelcomePollContext context) {
  auto device_call = state->ds().device_id.get();
  const std::optional<std::string> device_id = co_await std::move(device_call);
  if (!device_id) co_return std::unexpected(CoreError::message("device_id not set \u2014 login incomplete"));

  auto readiness_call = read_readiness(*state, user_id);
  const KeyPackageReadiness readiness = co_await std::move(readiness_call);
  if (!readiness.skip()) {
    auto rotate_call = rotate_now(state, user_id, *device_id);
    auto rotated = co_await std::move(rotate_call);
    if (rotated) core::diag_logf("[identity] MLS key package ensured for {} device {}", user_id, *device_id);
    else core::diag_logf("[identity] MLS key package error (non-fatal): {}", rotated.error().display());
  }

  // Stays at its default if the poll is put off or fails, and the follow-ups are started with it
  // all the same.
  mls::WelcomePollOutcome outcome;
  // When the poll does run, the owed mark is cleared before it starts. A mark set while it is
  // under way is thus not wiped here afterwards.
  if (!mls::welcome_poll_may_run(*state, context)) {
    core::diag_log("[mls] poll_mls_welcomes: inside a catch-up pass; owed until it ends");
  } else {
    (void)state->welcomes().welcomes_owed.exchange(false);
    auto poll_call = mls::welcome_poll_scope_for_sign_in(state, user_id, *device_id, context);
    auto polled = co_await std::move(poll_call);
    if (polled) outcome = std::move(*polled);
    else core::diag_logf("[identity] poll_mls_welcomes (non-fatal): {}", polled.error().display());
  }
  mls::spawn_welcome_follow_ups(state, user_id, *device_id, std::move(outcome));
  co_return identity_init_result_json(user_id);
}

}  // namespace venlox::engine
