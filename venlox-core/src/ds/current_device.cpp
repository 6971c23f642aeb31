/*
 * Answers whether the signed-in device is known to be revoked, and records a revocation when it
 * names this very device. Both functions compare against the device id in DsState and the last
 * active user in the accounts index; if either is missing the answer is false.
 */
#include "venlox/core/ds/current_device.hpp"

#include "venlox/core/accounts_index.hpp"
#include "venlox/core/diag.hpp"

namespace venlox::core {

asio::awaitable<bool> is_current_device_revoked(std::shared_ptr<AppState> state) {
  const auto device_id = co_await state->ds().device_id.get();
  if (!device_id) co_return false;
  auto index = load_accounts_index(state->paths());
  if (!index || !index->last_active_user) co_return false;
  co_return is_device_revoked(*state, *index->last_active_user, *device_id);
}

asio::awaitable<bool> note_current_device_revoked(std::shared_ptr<AppState> state, std::string user_id,
                                                  std::string device_id, std::string seen_at) {
  const auto current = co_await state->ds().device_id.get();
  const bool same_device = current && *current == device_id;
  auto index = load_accounts_index(state->paths());
  const bool same_user = index && index->last_active_user && *index->last_active_user == user_id;
  if (!same_device || !same_user) co_return false;
  // Marking and logging happen once, but a repeated notice still returns true, since the result
  // says that the notice concerns this device.
  if (!is_device_revoked(*state, user_id, device_id)) {
    mark_device_revoked(*state, user_id, device_id);
    diag_logf("[ds] {}: this device was revoked from the account; signing out", seen_at);
  }
  co_return true;
}

}  // namespace venlox::core
