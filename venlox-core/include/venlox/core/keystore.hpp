#pragma once
// The device's small secrets outside the account database (database key, identity key,
// PIN metadata and the like), kept in the OS keyring or, when that cannot be used or the
// installation already keeps them there, in the machine-bound key file keystore.pks.
// The backend is chosen once per keystore (one per account session), at the first operation.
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

// The backend choice itself (probes the keyring, looks at the key file), and the cached
// answer that every operation of one keystore uses.
KeystoreBackend choose_keystore_backend(const DataPaths& paths);
struct KeystoreBackendCell {
  std::mutex lock;
  std::optional<KeystoreBackend> chosen;
};
KeystoreBackend keystore_backend(const DataPaths& paths, KeystoreBackendCell& cell);

// One account's keystore: its entries are named after the account's data paths; every
// operation runs on the blocking pool, and every error is a CoreError::keystore. Values
// are stored as base64 text.
class Keystore {
 public:
  using Bytes = venlox::crypto::SecretBytes;

  // The operations run on `pool` (the runtime's blocking pool), which outlives the keystore.
  Keystore(boost::asio::thread_pool& pool, std::shared_ptr<const DataPaths> paths)
      : pool_(&pool), paths_(std::move(paths)) {}

  const DataPaths& paths() const { return *paths_; }
  // The backend this keystore uses, chosen at the first call.
  KeystoreBackend chosen_backend() { return keystore_backend(*paths_, backend_cell_); }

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
  boost::asio::awaitable<CoreResult<KeystoreBackend>> backend();

  boost::asio::thread_pool* pool_;
  std::shared_ptr<const DataPaths> paths_;
  KeystoreBackendCell backend_cell_;
};

// Part count of a multi-part keyring value ("venlox-parts:<N>", N >= 2), or none.
std::optional<std::size_t> keyring_parts_marker(std::string_view value);

}  // namespace venlox::core
