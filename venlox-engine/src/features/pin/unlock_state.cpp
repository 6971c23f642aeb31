/*
 * Works out who was last active, whether keys are unlocked in this session and which ways of
 * unlocking that user has set up. The accounts index gives the user, the in-memory key slot gives
 * the unlocked flag, and keystore entries read for that user give the rest. The device flag is
 * looked up only once a PIN is found, so an early return leaves the later fields at their
 * defaults.
 */
#include "venlox/engine/pin/unlock_state.hpp"

#include "venlox/api/wire_record.hpp"
#include "venlox/core/keystore/pin_records.hpp"
#include "venlox/engine/pin/pin_check.hpp"
#include "venlox/core/accounts_index.hpp"

namespace venlox::engine {

namespace {
constexpr api::WireField<UnlockState> kUnlockStateFields[] = {
    api::field<&UnlockState::last_active_user>("last_active_user"),
    api::field<&UnlockState::is_unlocked>("is_unlocked"), api::field<&UnlockState::pin_set>("pin_set"),
    api::field<&UnlockState::device_unlock>("device_unlock")};
constexpr api::WireRecord<UnlockState> kUnlockState{"struct UnlockState", kUnlockStateFields};
}  // namespace

const api::WireRecord<UnlockState>& wire_record(std::type_identity<UnlockState>) { return kUnlockState; }

api::ordered_json unlock_state_json(const UnlockState& state) { return api::to_wire_json(state); }

// Both leading bytes must be 1: {1, 1, 9} gives true, while {1, 0} and {1} give false. The size
// test comes first so that a short entry is not indexed past its end.
bool device_unlock_enabled(crypto::ByteView duk_meta) {
  return duk_meta.size() >= 2 && duk_meta[0] == 1 && duk_meta[1] == 1;
}

boost::asio::awaitable<core::CoreResult<UnlockState>> get_unlock_state_with(std::shared_ptr<core::AppState> state,
                                                                            core::UserEntries& entries) {
  UnlockState answer;
  if (auto index = core::load_accounts_index(state->paths())) answer.last_active_user = index->last_active_user;
  {
    auto& slot = state->unlocked_keys();
    // The guard lives only in this block, so the key slot is free again before the keystore reads
    // below suspend.
    auto guard = co_await slot.mutex.lock();
    answer.is_unlocked = slot.value.has_value();
  }
  if (!answer.last_active_user) co_return answer;
  auto pin_call = entries.read(std::string(core::kPinMetaEntry), *answer.last_active_user);
  auto pin_meta = co_await std::move(pin_call);
  // A failed read of the main PIN record fails the whole call; a failed staged or device read only
  // leaves its flag false.
  if (!pin_meta) co_return std::unexpected(std::move(pin_meta.error()));
  answer.pin_set = pin_meta->has_value();
  if (!answer.pin_set) {
    // A PIN change that stopped after staging its record still unlocks with its new PIN.
    auto staged_call = entries.read(staged_entry_name(core::kPinMetaEntry), *answer.last_active_user);
    auto staged = co_await std::move(staged_call);
    answer.pin_set = staged && staged->has_value();
  }
  if (!answer.pin_set) co_return answer;
  auto duk_call = entries.read(std::string(core::kDukMetaEntry), *answer.last_active_user);
  auto duk_meta = co_await std::move(duk_call);
  answer.device_unlock = duk_meta && *duk_meta && device_unlock_enabled((*duk_meta)->view());
  co_return answer;
}

boost::asio::awaitable<core::CoreResult<UnlockState>> get_unlock_state(std::shared_ptr<core::AppState> state) {
  core::KeystoreUserEntries entries(state->keystore());
  auto read_call = get_unlock_state_with(state, entries);
  co_return co_await std::move(read_call);
}

}  // namespace venlox::engine
