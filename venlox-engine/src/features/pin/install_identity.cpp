#include "venlox/engine/pin/install_identity.hpp"

#include <fmt/core.h>

#include "venlox/core/account_key.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/keystore/pin_records.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/engine/account/keystore_entries.hpp"
#include "venlox/engine/pin/pin_check.hpp"

namespace venlox::engine {

namespace {

using core::CoreError;

CoreError refusal(const std::string& user_id, std::string_view why) {
  return CoreError::crypto(fmt::format("refusing to install an account identity for {}: {}", user_id, why));
}

bool seed_is_published_key(crypto::ByteView seed, crypto::ByteView published) {
  auto derived = core::account_id_pub_from_seed(seed);
  return derived && published.size() == core::kAccountPublicKeySize && crypto::ct_equal(*derived, published);
}

boost::asio::awaitable<void> remove_logged(core::UserEntries& entries, std::string_view entry, std::string user_id,
                                           std::string_view what) {
  auto remove_call = entries.remove(std::string(entry), std::move(user_id));
  if (auto removed = co_await std::move(remove_call); !removed) {
    core::diag_logf("[enrollment] clearing the {} (non-fatal): {}", what, removed.error().display());
  }
}

}  // namespace

boost::asio::awaitable<core::CoreResult<void>> install_account_identity(std::shared_ptr<core::AppState> state,
                                                                        std::string user_id, crypto::SecretBytes seed) {
  core::KeystoreUserEntries entries(state->keystore());
  auto pub_call = entries.read(std::string(core::kAccountIdPubEntry), user_id);
  auto published = co_await std::move(pub_call);
  if (!published) co_return std::unexpected(std::move(published.error()));
  if (!*published) {
    co_return std::unexpected(
        refusal(user_id, "this device has no record of the account's published identity key to check it against"));
  }
  if (!seed_is_published_key(seed, **published)) {
    co_return std::unexpected(refusal(user_id, "the unwrapped key is not the account's published identity key"));
  }
  {
    auto& slot = state->unlocked_keys();
    auto guard = co_await slot.mutex.lock();
    if (slot.value && slot.value->user_id == user_id) slot.value.reset();
  }
  // The Secret Key an interrupted first sign-in kept belongs to the identity this replaces.
  std::vector<std::string> silent = {std::string(core::kAccountIdKeyWrappedEntry),
                                     std::string(core::kPendingSecretKeyEntry)};
  auto wrapped_call = remove_entries(entries, user_id, std::move(silent));
  co_await std::move(wrapped_call);
  auto device_unlock_call = forget_device_unlock_key(entries, user_id);
  co_await std::move(device_unlock_call);
  auto plain_call = remove_logged(entries, core::kAccountIdKeyEntry, user_id, "superseded local key");
  co_await std::move(plain_call);
  auto marker_call = remove_logged(entries, core::kAccountIdentitySupersededEntry, user_id, "superseded marker");
  co_await std::move(marker_call);
  auto install_call = state->unlocked_keys().set(core::new_unlocked_keys(user_id, seed));
  co_await std::move(install_call);
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine
