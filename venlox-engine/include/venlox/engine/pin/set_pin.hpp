#pragma once
// Setting and changing the PIN: the account's database key and identity seed wrapped under
// a new PIN, the keystore's copy proven by reading it back, and the account left unlocked
// with its database open. A first PIN (no old PIN) wraps the keys sign-in left in memory
// or the plain keystore entries; a change wraps what the old PIN's check yields.
//
// The new entries are written under staged names, read back and checked there, and only
// then copied over the live ones (record first) and the staged names deleted, so that a
// crash at any moment leaves a set that one of the two PINs opens (see pin_check.hpp).
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/account_key.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/keystore/pin_records.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// The Crypto error of a read-back that did not return what was written; `what` is
// "pin_meta", "the PIN verifier", "db_key_wrapped" or "account_id_key_wrapped".
core::CoreError pin_read_back_error(std::string_view what);

// Wraps the keys under the new PIN with the given costs and makes them the live set, then
// deletes the plain entries. Nothing live changes unless the staged set reads back whole.
boost::asio::awaitable<core::CoreResult<void>> store_pin_protected_keys(core::UserEntries& entries,
                                                                        boost::asio::thread_pool& pool,
                                                                        const core::UnlockedKeys& keys,
                                                                        core::SecretText new_pin, core::PinCosts costs);

// The command: errors "PIN must be 4 digits", "no active user; call verify_otp first",
// the old PIN check's errors, "no key material to wrap; sign in again", the keystore's,
// the read-back error and the database opening's.
boost::asio::awaitable<core::CoreResult<void>> set_pin(std::shared_ptr<core::AppState> state,
                                                       std::optional<core::SecretText> old_pin,
                                                       core::SecretText new_pin);

// The same over the given keystore entries and costs.
boost::asio::awaitable<core::CoreResult<void>> set_pin_with(std::shared_ptr<core::AppState> state,
                                                            core::UserEntries& entries,
                                                            std::optional<core::SecretText> old_pin,
                                                            core::SecretText new_pin,
                                                            core::PinCosts costs);

}  // namespace venlox::engine
