/*
 * Forwards storing, reading and removing a user's named entry to the keystore behind keystore_,
 * handing its result back unchanged.
 */
#include "venlox/core/keystore/user_entries.hpp"

namespace venlox::core {

// Arguments come by value because the coroutine can run after the caller's own strings are gone;
// the object itself must outlive the returned awaitable.
boost::asio::awaitable<CoreResult<void>> KeystoreUserEntries::store(std::string name, std::string user_id,
                                                                    crypto::SecretBytes value) {
  auto store_call = keystore_->store_for_user(std::move(name), std::move(user_id), std::move(value));
  co_return co_await std::move(store_call);
}

boost::asio::awaitable<CoreResult<std::optional<crypto::SecretBytes>>> KeystoreUserEntries::read(
    std::string name, std::string user_id) {
  auto load_call = keystore_->load_for_user(std::move(name), std::move(user_id));
  co_return co_await std::move(load_call);
}

boost::asio::awaitable<CoreResult<void>> KeystoreUserEntries::remove(std::string name, std::string user_id) {
  auto remove_call = keystore_->remove_for_user(std::move(name), std::move(user_id));
  co_return co_await std::move(remove_call);
}

}  // namespace venlox::core
