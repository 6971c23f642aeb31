#pragma once
// The PIN check: the attempt counted and stored before the slow key derivation (so a check
// that is killed still counts), the PIN tried against the stored verifier, then the
// counter reset or the lockout wipe after the tenth wrong PIN in a row. The bookkeeping is
// serialised by the process's PIN-check mutex and pin.lock, never the derivation.
//
// A PIN change first writes its entries under staged names and only then replaces the
// live ones; the check settles a staged set a crash left behind: the PIN that opens the
// staged verifier finishes the switch, the one that opens the live verifier drops it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/account_key.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/keystore/pin_lock_file.hpp"
#include "venlox/core/keystore/pin_records.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

// The name a PIN change writes an entry under before it replaces the live one.
std::string staged_entry_name(std::string_view entry);
// The staged names in the order a finished change deletes them: the record first (a
// staged set without it is incomplete), the database key, written first, last.
std::vector<std::string> staged_entry_names();

// What one check works with. `data_dir` none: no pin.lock (one process only).
struct PinCheckContext {
  core::UserEntries* entries = nullptr;
  core::AsyncMutex* pin_check_mutex = nullptr;
  asio::thread_pool* derivation_pool = nullptr;
  asio::any_io_executor executor;
  std::optional<std::filesystem::path> data_dir;
  std::chrono::milliseconds lock_wait = core::kPinLockWait;
};

// The state's keystore entries, mutex, blocking pool and data directory.
PinCheckContext pin_check_context(core::AppState& state, core::UserEntries& entries);

// The data directory of the state's server: the database, pin.lock and accounts index live there.
std::filesystem::path state_data_dir(core::AppState& state);

// The derivation on the blocking pool, so one check does not stall a runtime thread.
asio::awaitable<core::CoreResult<core::PinKey>> derive_pin_key_on(asio::thread_pool& pool, core::SecretText pin,
                                                                  crypto::Bytes salt, core::PinCosts costs);

// None when the user has no such entry; the keystore's or the decoder's error.
asio::awaitable<core::CoreResult<std::optional<core::PinMeta>>> read_pin_meta(core::UserEntries& entries,
                                                                              std::string entry, std::string user_id);

// The keys behind the PIN, or: "PIN must be 4 digits", "PIN not set for user <id>",
// "pin incorrect; <n> attempts remaining", "pin locked out; use Secret Key recovery",
// "the PIN is being checked in another process", "db_key_wrapped missing",
// "account_id_key_wrapped missing", the lock file's, keystore's and unwrap errors.
asio::awaitable<core::CoreResult<core::UnlockedKeys>> unlock_keys_with_pin(PinCheckContext context,
                                                                           std::string user_id, core::SecretText pin);

// The check on the state's own keystore, the keys released at once; counts as an attempt.
asio::awaitable<core::CoreResult<void>> verify_pin(std::shared_ptr<core::AppState> state, std::string user_id,
                                                   core::SecretText pin);

// The lockout wipe: the PIN record and both wrapped keys (staged ones too), the escrowed
// notification key and the device-unlock entries; every failure passed over.
asio::awaitable<void> forget_pin_material(core::UserEntries& entries, std::string user_id);

}  // namespace venlox::engine
