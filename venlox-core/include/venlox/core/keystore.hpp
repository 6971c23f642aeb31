#pragma once
// The device's small secrets outside the account database (database key, identity key,
// PIN metadata and the like), kept in the OS keyring or, when that cannot be used or the
// installation already keeps them there, in the machine-bound key file keystore.pks.
// The backend is chosen once per keystore (one per account session), at the first operation,
// and the store that first takes a key is remembered for the install (keystore-backend).
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

enum class KeystoreBackend { Keyring, File };

// "" / "srv.<slug>:" / "<data dir name>:srv.<slug>:", worked out afresh for every operation.
std::string keystore_entry_prefix(const DataPaths& paths);
std::string keystore_entry_name(const DataPaths& paths, std::string_view name);

// What the backend choice asks the OS keychain, behind two calls so that a test can stand in
// for a keychain that can or cannot be reached. Errors are the keyring client's texts.
struct KeyringProbe {
  // Succeeds when the keychain answers a read of `probe_name` (a missing item included).
  std::function<std::expected<void, std::string>(const std::string& probe_name)> reach;
  // Whether the keychain holds an item whose name starts with `prefix`.
  std::function<std::expected<bool, std::string>(const std::string& prefix)> holds_entries_under;
};
KeyringProbe os_keyring_probe();

// The backend choice. The store remembered in keystore-backend wins; an install without that
// record is judged by where its keys are found (and the finding recorded); a new install takes
// the keychain when it answers, else the file. When this install's keys are in the keychain
// and it cannot be reached, the choice fails with the keyring_unavailable error rather than
// fall back: the file store would look like a new device. No key is ever written here.
CoreResult<KeystoreBackend> choose_keystore_backend(const DataPaths& paths);
CoreResult<KeystoreBackend> choose_keystore_backend_with(const DataPaths& paths, const KeyringProbe& keyring);

// The cached answer that every operation of one keystore uses. A failed choice is not kept:
// the next operation asks again, so a keychain that comes back is found.
struct KeystoreBackendCell {
  std::mutex lock;
  std::optional<KeystoreBackend> chosen;
};
CoreResult<KeystoreBackend> keystore_backend(const DataPaths& paths, KeystoreBackendCell& cell);
CoreResult<KeystoreBackend> keystore_backend_with(const DataPaths& paths, KeystoreBackendCell& cell,
                                                  const KeyringProbe& keyring);

// One account's keystore: its entries are named after the account's data paths; every
// operation runs on the blocking pool, and every error is a CoreError::keystore but the
// coded keyring_unavailable, which the window shows as it is. Values are stored as base64
// text.
class Keystore {
 public:
  using Bytes = venlox::crypto::SecretBytes;

  // The operations run on `pool` (the runtime's blocking pool), which outlives the keystore.
  Keystore(boost::asio::thread_pool& pool, std::shared_ptr<const DataPaths> paths)
      : pool_(&pool), paths_(std::move(paths)) {}

  const DataPaths& paths() const { return *paths_; }
  // The backend this keystore uses, chosen at the first call that succeeds (blocking).
  CoreResult<KeystoreBackend> chosen_backend() { return keystore_backend(*paths_, backend_cell_); }
  // The same on the blocking pool. Start-up asks it first, so that a store that holds this
  // install's keys and cannot be reached is reported before anything reads an entry.
  boost::asio::awaitable<CoreResult<KeystoreBackend>> backend();

  boost::asio::awaitable<CoreResult<void>> store(std::string name, Bytes value);
  boost::asio::awaitable<CoreResult<std::optional<Bytes>>> load(std::string name);
  // The "delete" operation; deleting a missing entry fails on the keyring, not on the file.
  boost::asio::awaitable<CoreResult<void>> remove(std::string name);

  // The same on name + "_" + user id.
  boost::asio::awaitable<CoreResult<void>> store_for_user(std::string name, std::string user_id, Bytes value);
  boost::asio::awaitable<CoreResult<std::optional<Bytes>>> load_for_user(std::string name, std::string user_id);
  boost::asio::awaitable<CoreResult<void>> remove_for_user(std::string name, std::string user_id);

 private:
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F body);

  boost::asio::thread_pool* pool_;
  std::shared_ptr<const DataPaths> paths_;
  KeystoreBackendCell backend_cell_;
};

// Part count of a multi-part keyring value ("venlox-parts:<N>", N >= 2), or none.
std::optional<std::size_t> keyring_parts_marker(std::string_view value);

}  // namespace venlox::core
