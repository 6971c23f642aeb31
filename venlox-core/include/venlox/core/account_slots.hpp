#pragma once
// What the shared state keeps of the account's life on this device besides its delivery-
// service state: the lock taken while the account's database and keys are opened or put
// away, the local media server's access token, when the account was last unlocked, and
// the accounts whose local store was created fresh by their last database activation; and
// the identity a first-device sign-in made until that sign-in has ended.
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "venlox/core/account_key.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

struct UnlockTime {
  std::string user_id;
  std::chrono::steady_clock::time_point at;
};

// The identity seed and Secret Key a first-device sign-in made, with the device id it
// stored. Kept from before the identity is sent until the device is registered, so that a
// failure after the service accepted the identity loses neither: a repeated sign-in whose
// published key is this seed's resumes at the registration and shows the same Secret Key.
struct PendingBootstrap {
  UnlockedAccountKey key;
  SecretText secret_key;
  std::string device_id;
};

struct AccountSlots {
  explicit AccountSlots(asio::any_io_executor executor)
      : account_lock(executor), media_token(executor), unlock_time(executor), pending_bootstrap(executor) {}

  // Held while the database is opened or closed and the unlocked key installed or removed.
  AsyncMutex account_lock;
  // The local media server's access token; empty while no account is unlocked.
  AsyncSlot<std::string> media_token;
  // Filled by unlock and set-PIN; emptied by lock, database activation and sign-out.
  AsyncSlot<UnlockTime> unlock_time;

  AsyncSlot<PendingBootstrap> pending_bootstrap;

  std::mutex fresh_stores_mutex;
  std::set<std::string, std::less<>> fresh_stores;
};

// The fresh-store set: activation adds a user whose group store was empty (or could not
// be counted); readers only ask whether a user is in it.
void mark_fresh_store(AccountSlots& slots, std::string_view user_id);
bool is_fresh_store(AccountSlots& slots, std::string_view user_id);

}  // namespace venlox::core
