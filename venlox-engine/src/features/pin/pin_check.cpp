#include "venlox/engine/pin/pin_check.hpp"

#include <fmt/core.h>

#include "venlox/core/account_key.hpp"
#include "venlox/engine/account/keystore_entries.hpp"
#include "venlox/engine/pin/pin_clock.hpp"

namespace venlox::engine {

namespace {

using core::CoreError;
using core::CoreResult;
using core::PinMeta;

CoreError lockout_error() { return CoreError::message("pin locked out; use Secret Key recovery"); }

// Both PIN locks, mutex first; the members go in reverse order, so the file is closed first.
struct PinLocks {
  core::AsyncMutex::Guard mutex;
  core::PinLockFile file;
};

asio::awaitable<CoreResult<PinLocks>> take_pin_locks(const PinCheckContext& context) {
  PinLocks locks;
  locks.mutex = co_await context.pin_check_mutex->lock();
  if (context.data_dir) {
    auto acquire_call = core::acquire_pin_lock_file(context.executor, *context.data_dir, context.lock_wait);
    auto file = co_await std::move(acquire_call);
    if (!file) co_return std::unexpected(std::move(file.error()));
    locks.file = std::move(*file);
  }
  co_return locks;
}

asio::awaitable<CoreResult<void>> store_meta(core::UserEntries& entries, std::string entry, std::string user_id,
                                             const PinMeta& meta) {
  auto store_call = entries.store(std::move(entry), std::move(user_id), crypto::SecretBytes(core::encode_pin_meta(meta)));
  co_return co_await std::move(store_call);
}

asio::awaitable<CoreResult<bool>> entry_exists(core::UserEntries& entries, std::string entry, std::string user_id) {
  auto read_call = entries.read(std::move(entry), std::move(user_id));
  auto read = co_await std::move(read_call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return read->has_value();
}

// What the first phase found and counted.
struct Registered {
  std::optional<PinMeta> live;
  std::optional<PinMeta> staged;
  // Any staged entry at all, a damaged or incomplete set included.
  bool staged_leftover = false;
  std::string counted_entry;
};

// Phase 1: under both locks, the counter raised and stored before any derivation; a record
// already past the limit is wiped instead.
asio::awaitable<CoreResult<Registered>> register_attempt(const PinCheckContext& context, const std::string& user_id) {
  auto locks_call = take_pin_locks(context);
  auto locks = co_await std::move(locks_call);
  if (!locks) co_return std::unexpected(std::move(locks.error()));
  Registered found;
  auto live_call = read_pin_meta(*context.entries, std::string(core::kPinMetaEntry), user_id);
  auto live = co_await std::move(live_call);
  if (!live) co_return std::unexpected(std::move(live.error()));
  found.live = std::move(*live);
  auto staged_call = read_pin_meta(*context.entries, staged_entry_name(core::kPinMetaEntry), user_id);
  auto staged = co_await std::move(staged_call);
  if (!staged && staged.error().kind() == CoreError::Kind::Keystore) co_return std::unexpected(std::move(staged.error()));
  if (staged) found.staged = std::move(*staged);
  found.staged_leftover = !staged || found.staged.has_value();
  // The staged database key is written first and deleted last: it is there whenever any
  // staged entry is.
  if (!found.staged_leftover) {
    auto exists_call = entry_exists(*context.entries, staged_entry_name(core::kDbKeyWrappedEntry), user_id);
    auto exists = co_await std::move(exists_call);
    found.staged_leftover = exists && *exists;
  }
  if (!found.live && !found.staged) co_return std::unexpected(CoreError::message("PIN not set for user " + user_id));

  PinMeta& counted = found.live ? *found.live : *found.staged;
  found.counted_entry = found.live ? std::string(core::kPinMetaEntry) : staged_entry_name(core::kPinMetaEntry);
  if (counted.failed_attempts >= core::kPinAttemptLimit) {
    auto forget_call = forget_pin_material(*context.entries, user_id);
    co_await std::move(forget_call);
    co_return std::unexpected(lockout_error());
  }
  counted.failed_attempts += 1;
  counted.last_attempt_at = unix_seconds_now();
  auto store_call = store_meta(*context.entries, found.counted_entry, user_id, counted);
  if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  co_return found;
}

// Phase 3a for the live record: the counter back to 0 (unless the record went meanwhile),
// and any staged leftover of a change that never finished dropped.
asio::awaitable<CoreResult<void>> settle_correct_pin(const PinCheckContext& context, const std::string& user_id,
                                                     bool drop_staged) {
  auto locks_call = take_pin_locks(context);
  auto locks = co_await std::move(locks_call);
  if (!locks) co_return std::unexpected(std::move(locks.error()));
  auto read_call = read_pin_meta(*context.entries, std::string(core::kPinMetaEntry), user_id);
  auto meta = co_await std::move(read_call);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  if (*meta && (*meta)->failed_attempts != 0) {
    (*meta)->failed_attempts = 0;
    (*meta)->last_attempt_at = unix_seconds_now();
    auto store_call = store_meta(*context.entries, std::string(core::kPinMetaEntry), user_id, **meta);
    if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  }
  if (drop_staged) {
    auto drop_call = remove_entries(*context.entries, user_id, staged_entry_names());
    co_await std::move(drop_call);
  }
  co_return CoreResult<void>{};
}

// The staged set opened under the typed PIN: it becomes the live set (record first, with
// its counter at 0), then the staged names go, record first.
asio::awaitable<CoreResult<void>> finish_staged_switch(const PinCheckContext& context, const std::string& user_id) {
  auto locks_call = take_pin_locks(context);
  auto locks = co_await std::move(locks_call);
  if (!locks) co_return std::unexpected(std::move(locks.error()));
  auto meta_call = read_pin_meta(*context.entries, staged_entry_name(core::kPinMetaEntry), user_id);
  auto meta = co_await std::move(meta_call);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  if (!*meta) co_return CoreResult<void>{};  // another check finished it meanwhile
  std::vector<std::pair<std::string_view, crypto::SecretBytes>> wrapped;
  for (std::string_view entry : {core::kDbKeyWrappedEntry, core::kAccountIdKeyWrappedEntry}) {
    auto read_call = context.entries->read(staged_entry_name(entry), user_id);
    auto read = co_await std::move(read_call);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return std::unexpected(CoreError::message(fmt::format("{} missing", entry)));
    wrapped.emplace_back(entry, std::move(**read));
  }
  (*meta)->failed_attempts = 0;
  (*meta)->last_attempt_at = unix_seconds_now();
  auto store_call = store_meta(*context.entries, std::string(core::kPinMetaEntry), user_id, **meta);
  if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  for (auto& [entry, value] : wrapped) {
    auto copy_call = context.entries->store(std::string(entry), user_id, std::move(value));
    if (auto copied = co_await std::move(copy_call); !copied) co_return std::unexpected(std::move(copied.error()));
  }
  auto drop_call = remove_entries(*context.entries, user_id, staged_entry_names());
  co_await std::move(drop_call);
  co_return CoreResult<void>{};
}

// Phase 3b: the stored counter (which holds this attempt) decides.
asio::awaitable<CoreError> settle_wrong_pin(const PinCheckContext& context, const std::string& user_id,
                                            std::string counted_entry) {
  auto locks_call = take_pin_locks(context);
  auto locks = co_await std::move(locks_call);
  if (!locks) co_return std::move(locks.error());
  auto read_call = read_pin_meta(*context.entries, std::move(counted_entry), user_id);
  auto meta = co_await std::move(read_call);
  if (!meta) co_return std::move(meta.error());
  if (!*meta) co_return lockout_error();
  if ((*meta)->failed_attempts >= core::kPinAttemptLimit) {
    auto forget_call = forget_pin_material(*context.entries, user_id);
    co_await std::move(forget_call);
    co_return lockout_error();
  }
  co_return CoreError::message(
      fmt::format("pin incorrect; {} attempts remaining", core::kPinAttemptLimit - (*meta)->failed_attempts));
}

asio::awaitable<CoreResult<crypto::SecretBytes>> unwrap_entry(core::UserEntries& entries, std::string_view entry,
                                                              const std::string& user_id, const core::PinKey& key) {
  auto read_call = entries.read(std::string(entry), user_id);
  auto read = co_await std::move(read_call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::unexpected(CoreError::message(fmt::format("{} missing", entry)));
  co_return core::unwrap_secret(key, **read);
}

asio::awaitable<CoreResult<core::UnlockedKeys>> unwrap_live_keys(core::UserEntries& entries,
                                                                 const std::string& user_id, const core::PinKey& key) {
  auto db_call = unwrap_entry(entries, core::kDbKeyWrappedEntry, user_id, key);
  auto db_key = co_await std::move(db_call);
  if (!db_key) co_return std::unexpected(std::move(db_key.error()));
  auto seed_call = unwrap_entry(entries, core::kAccountIdKeyWrappedEntry, user_id, key);
  auto seed = co_await std::move(seed_call);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  co_return core::UnlockedKeys{user_id, std::move(*db_key), std::move(*seed)};
}

// The PIN key of a record, or the derivation's error.
asio::awaitable<CoreResult<core::PinKey>> key_for(const PinCheckContext& context, const core::SecretText& pin,
                                                  const PinMeta& meta) {
  auto derive_call = derive_pin_key_on(*context.derivation_pool, pin.clone(),
                                       crypto::Bytes(meta.salt.begin(), meta.salt.end()), meta.costs);
  co_return co_await std::move(derive_call);
}

}  // namespace

std::string staged_entry_name(std::string_view entry) { return std::string(entry) + "_staged"; }

std::vector<std::string> staged_entry_names() {
  return {staged_entry_name(core::kPinMetaEntry), staged_entry_name(core::kAccountIdKeyWrappedEntry),
          staged_entry_name(core::kDbKeyWrappedEntry)};
}

std::filesystem::path state_data_dir(core::AppState& state) { return state.paths().server_data_dir(); }

PinCheckContext pin_check_context(core::AppState& state, core::UserEntries& entries) {
  return PinCheckContext{.entries = &entries,
                         .pin_check_mutex = &state.process().pin_check_mutex(),
                         .derivation_pool = &state.runtime().blocking_pool(),
                         .executor = state.executor(),
                         .data_dir = state_data_dir(state),
                         .lock_wait = core::kPinLockWait};
}

asio::awaitable<CoreResult<core::PinKey>> derive_pin_key_on(asio::thread_pool& pool, core::SecretText pin,
                                                           crypto::Bytes salt, core::PinCosts costs) {
  auto derive = [pin = std::move(pin), salt = std::move(salt), costs]() mutable {
    return core::derive_pin_key(pin.view(), salt, costs);
  };
  auto derive_call = core::on_blocking_pool(pool, std::move(derive));
  co_return co_await std::move(derive_call);
}

asio::awaitable<CoreResult<std::optional<PinMeta>>> read_pin_meta(core::UserEntries& entries, std::string entry,
                                                                  std::string user_id) {
  auto read_call = entries.read(std::move(entry), std::move(user_id));
  auto read = co_await std::move(read_call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::optional<PinMeta>();
  auto meta = core::decode_pin_meta(**read);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  co_return std::optional<PinMeta>(std::move(*meta));
}

asio::awaitable<CoreResult<core::UnlockedKeys>> unlock_keys_with_pin(PinCheckContext context, std::string user_id,
                                                                     core::SecretText pin) {
  if (auto valid = core::validate_pin_format(pin.view()); !valid) co_return std::unexpected(std::move(valid.error()));
  auto register_call = register_attempt(context, user_id);
  auto found = co_await std::move(register_call);
  if (!found) co_return std::unexpected(std::move(found.error()));

  if (found->staged) {
    auto key_call = key_for(context, pin, *found->staged);
    auto key = co_await std::move(key_call);
    if (!key) co_return std::unexpected(std::move(key.error()));
    if (core::pin_key_opens_verifier(*key, *found->staged)) {
      auto finish_call = finish_staged_switch(context, user_id);
      if (auto finished = co_await std::move(finish_call); !finished) {
        co_return std::unexpected(std::move(finished.error()));
      }
      auto unwrap_call = unwrap_live_keys(*context.entries, user_id, *key);
      co_return co_await std::move(unwrap_call);
    }
  }
  if (found->live) {
    auto key_call = key_for(context, pin, *found->live);
    auto key = co_await std::move(key_call);
    if (!key) co_return std::unexpected(std::move(key.error()));
    if (core::pin_key_opens_verifier(*key, *found->live)) {
      auto settle_call = settle_correct_pin(context, user_id, found->staged_leftover);
      if (auto settled = co_await std::move(settle_call); !settled) co_return std::unexpected(std::move(settled.error()));
      auto unwrap_call = unwrap_live_keys(*context.entries, user_id, *key);
      co_return co_await std::move(unwrap_call);
    }
  }
  auto wrong_call = settle_wrong_pin(context, user_id, found->counted_entry);
  co_return std::unexpected(co_await std::move(wrong_call));
}

asio::awaitable<CoreResult<void>> verify_pin(std::shared_ptr<core::AppState> state, std::string user_id,
                                             core::SecretText pin) {
  if (auto valid = core::validate_pin_format(pin.view()); !valid) co_return std::unexpected(std::move(valid.error()));
  core::KeystoreUserEntries entries(state->keystore());
  auto check_call = unlock_keys_with_pin(pin_check_context(*state, entries), std::move(user_id), std::move(pin));
  auto keys = co_await std::move(check_call);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return CoreResult<void>{};
}

asio::awaitable<void> forget_pin_material(core::UserEntries& entries, std::string user_id) {
  std::vector<std::string> names = {std::string(core::kPinMetaEntry), std::string(core::kDbKeyWrappedEntry),
                                    std::string(core::kAccountIdKeyWrappedEntry)};
  std::vector<std::string> staged = staged_entry_names();
  names.insert(names.end(), staged.begin(), staged.end());
  auto remove_call = remove_entries(entries, user_id, std::move(names));
  co_await std::move(remove_call);
  auto notify_call = delete_notification_key(entries, user_id);
  co_await std::move(notify_call);
  auto device_unlock_call = forget_device_unlock_key(entries, user_id);
  co_await std::move(device_unlock_call);
}

}  // namespace venlox::engine
