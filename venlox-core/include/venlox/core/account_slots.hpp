#pragma once
// What the shared state keeps of the account's life on this device besides its delivery-
// service state: the lock taken while the account's database and keys are opened or put
// away, the local media server's access token, when the account was last unlocked, and
// the accounts whose local store was created fresh by their last database activation; the
// identity an identity reset made until that reset has ended; and the secrets of
// device-adding flows between their commands. All of it lives in memory only.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "venlox/core/account_key.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

struct UnlockTime {
  std::string user_id;
  std::chrono::steady_clock::time_point at;
};

// The identity seed and Secret Key an identity reset made, with the device id then in
// force. Kept in memory from the rotation until the reset has ended, so that a failure
// after the service accepted the rotation loses neither: a repeated reset whose published
// key is this seed's resumes and shows the same Secret Key.
struct PendingBootstrap {
  UnlockedKeys key;
  SecretText secret_key;
  std::string device_id;
};

// How a new device's next enrollment request proves the link it came through: the link's
// MAC key after a claim, or the requester secret of an accepted device offer.
struct LinkMacKey {
  crypto::SecretBytes key;
};
struct LinkOfferKey {
  crypto::SecretBytes requester_secret;
};
using LinkProof = std::variant<LinkMacKey, LinkOfferKey>;
struct LinkBinding {
  std::string link_id;
  LinkProof proof;
};

// The device offer this device shows and waits on.
struct PendingDeviceOffer {
  std::string link_id;
  crypto::SecretBytes requester_secret;
  std::string device_id;
  crypto::SecretBytes poll_secret;
  std::int64_t expires_at = 0;
};

using SecretsById = std::map<std::string, crypto::SecretBytes, std::less<>>;
using InstantsById = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;

// A map behind a coroutine lock, held only to insert, look up or remove one entry.
template <class Map>
struct AsyncMap {
  explicit AsyncMap(asio::any_io_executor executor) : mutex(std::move(executor)) {}
  AsyncMutex mutex;
  Map entries;
};

struct AccountSlots {
  explicit AccountSlots(asio::any_io_executor executor)
      : unlock_gate(executor),
        media_token(executor),
        last_unlock(executor),
        pending_bootstrap(executor),
        recent_link_approvals(executor),
        pending_links(executor),
        link_binding(executor),
        pending_device_offer(executor),
        pending_enrollment_secrets(executor),
        enrollment_approver_slot(executor) {}

  // Serialises unlock, PIN setup and locking: held while the keys are installed or removed
  // and the database opened or closed.
  AsyncMutex unlock_gate;
  // The local media server's access token; empty while no account is unlocked.
  AsyncSlot<std::string> media_token;
  // Filled by unlock and set-PIN; emptied by lock and a failed database activation.
  AsyncSlot<UnlockTime> last_unlock;

  AsyncSlot<PendingBootstrap> pending_bootstrap;

  // Device id -> when this device let it in through a device link.
  AsyncMap<InstantsById> recent_link_approvals;
  // Link id -> the 32-byte secret of a link this device created and has not seen used.
  AsyncMap<SecretsById> pending_links;
  AsyncSlot<LinkBinding> link_binding;
  AsyncSlot<PendingDeviceOffer> pending_device_offer;
  // Request id -> the requester secret of an enrollment request this device filed.
  AsyncMap<SecretsById> pending_enrollment_secrets;
  // The device that approved this device's enrollment, until finalizing records it.
  AsyncSlot<std::string> enrollment_approver_slot;

  std::mutex fresh_mls_users_mutex;
  std::set<std::string, std::less<>> fresh_mls_users;
};

// The users whose group store was empty (or could not be counted) when their database was
// last activated; readers only ask whether a user is among them.
void add_fresh_mls_user(AccountSlots& slots, std::string_view user_id);
bool is_fresh_mls_user(AccountSlots& slots, std::string_view user_id);

}  // namespace venlox::core
