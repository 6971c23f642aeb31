#pragma once
// Removing a user's keystore entries: what signing out, a first PIN, the PIN's lockout wipe
// and an installed identity each drop. Every removal but the notification key's passes over
// its failures, so one stuck entry never keeps the rest in place.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/keystore/user_entries.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

// Deletes the named entries in order, passing over every failure.
asio::awaitable<void> remove_entries(core::UserEntries& entries, std::string user_id,
                                     std::vector<std::string> names);

// "notify_db_key" deleted; a failed delete counts as success when the entry is gone.
asio::awaitable<core::CoreResult<void>> delete_notification_key(core::UserEntries& entries, std::string user_id);
// "duk_meta", "db_key_duk", "account_id_key_duk", each failure passed over.
asio::awaitable<void> forget_device_unlock_key(core::UserEntries& entries, std::string user_id);

// "pending_secret_key", "db_key" and "account_id_key": the plain forms a first sign-in
// keeps until its first PIN (and older installations wrote); each failure passed over.
asio::awaitable<void> forget_plain_keys(core::UserEntries& entries, std::string user_id);

}  // namespace venlox::engine
