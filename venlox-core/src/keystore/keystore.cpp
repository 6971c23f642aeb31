#include "venlox/core/keystore.hpp"

#include <charconv>
#include <mutex>

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/keystore/backend_marker.hpp"
#include "venlox/core/keystore/fallback_notice.hpp"
#include "venlox/core/keystore/key_file.hpp"
#include "venlox/core/keystore/keyring.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {
namespace ks = keystore;
using Bytes = venlox::crypto::SecretBytes;

namespace {

constexpr std::string_view kPartsMarker = "venlox-parts:";

CoreError keystore_error(std::string text) { return CoreError::keystore(std::move(text)); }
CoreError keyring_failure(ks::KeyringError e) { return keystore_error(std::move(e.text)); }

// The last component of the overriding data directory, as the keystore's namespace.
std::string data_dir_label(const std::filesystem::path& dir) {
  std::string s = dir.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const std::string name = std::filesystem::path(s).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/" || !text::is_valid_utf8(name)) return "dev2";
  return name;
}

CoreResult<Bytes> decode_value(std::string_view text) {
  auto decoded = api::base64_decode(text);
  if (!decoded) return std::unexpected(keystore_error("base64 decode: " + decoded.error().text()));
  return Bytes::adopt(std::move(*decoded));
}

std::string part_name(std::string_view full, std::size_t n) { return fmt::format("{}#part{}", full, n); }

// ---- keyring bodies ----

CoreResult<void> keyring_store(const std::string& full, const std::string& b64) {
  auto old = ks::keyring_read(full);
  if (!old) return std::unexpected(keyring_failure(old.error()));
  const std::size_t old_parts = *old ? keyring_parts_marker(**old).value_or(0) : 0;
  if (auto r = ks::keyring_set(full, b64); !r) return std::unexpected(keyring_failure(r.error()));
  for (std::size_t n = 1; n <= old_parts; ++n) {
    if (auto r = ks::keyring_remove(part_name(full, n)); !r) return std::unexpected(keyring_failure(r.error()));
  }
  return {};
}

CoreResult<std::optional<Bytes>> keyring_load(const std::string& full) {
  auto value = ks::keyring_read(full);
  if (!value) return std::unexpected(keyring_failure(value.error()));
  if (!*value) return std::optional<Bytes>();
  std::string text = std::move(**value);
  if (auto parts = keyring_parts_marker(text)) {
    std::string joined;
    for (std::size_t n = 1; n <= *parts; ++n) {
      auto part = ks::keyring_read(part_name(full, n));
      if (!part) return std::unexpected(keyring_failure(part.error()));
      if (!*part) return std::unexpected(keystore_error(fmt::format("keychain value is missing part {} of {}", n, *parts)));
      joined += **part;
      venlox::crypto::secure_wipe((*part)->data(), (*part)->size());
    }
    text = std::move(joined);
  }
  auto decoded = decode_value(text);
  venlox::crypto::secure_wipe(text.data(), text.size());
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<Bytes>(std::move(*decoded));
}

CoreResult<void> keyring_delete(const std::string& full) {
  auto value = ks::keyring_read(full);
  if (!value) return std::unexpected(keyring_failure(value.error()));
  if (*value) {
    if (auto parts = keyring_parts_marker(**value)) {
      for (std::size_t n = 1; n <= *parts; ++n) {
        if (auto r = ks::keyring_remove(part_name(full, n)); !r) return std::unexpected(keyring_failure(r.error()));
      }
    }
  }
  auto removed = ks::keyring_remove(full);
  if (!removed) return std::unexpected(keyring_failure(removed.error()));
  if (!*removed) return std::unexpected(keystore_error(std::string(ks::kKeyringNoEntry)));
  return {};
}

// A keychain that answers reads but refuses writes (a desktop whose default keyring was never
// created and whose creation prompt was dismissed, or cannot be shown) would stop sign-in for
// good. Moving to the file store is safe only while the keychain holds none of this install's
// keys: then no key can be stranded there and the device is not treated as new.
bool keyring_write_may_fall_back(const std::string& prefix, const CoreError& failure) {
  auto holds = ks::keyring_holds_accounts_under(prefix);
  if (!holds || *holds) return false;
  diag_logf(
      "[keystore] the OS keychain refused a write ({}) and holds none of this install's keys; falling back to the "
      "machine-bound encrypted file store",
      failure.text());
  return true;
}

// Records the store that holds the install's keys; a failure only costs the record, which the
// next start infers again from where the keys are.
bool remember_backend(const std::filesystem::path& dir, KeystoreBackend backend) {
  if (auto written = ks::write_backend_marker(dir, backend); !written) {
    diag_logf("[keystore] could not record which store holds this install's keys ({})", written.error().display());
    return false;
  }
  return true;
}

// The record is written before the first key reaches the file, so that no start can find the
// key there while the record still names the keychain; so is the notice the window tells the
// user once, as a later write goes straight to the file and would not know of the move.
void settle_on_file(KeystoreBackendCell& cell, const std::filesystem::path& dir, const CoreError& refusal) {
  remember_backend(dir, KeystoreBackend::File);
  if (auto noted = ks::write_fallback_notice(dir, refusal.text()); !noted)
    diag_logf("[keystore] could not record the fall-back for the window to tell ({})", noted.error().display());
  std::lock_guard lk(cell.lock);
  cell.chosen = KeystoreBackend::File;
}

// After a key is stored: the record names the store that took it, unless it names one already.
// Looked at on every store, not once per keystore: wiping this computer removes the record
// along with the data folder while the keystore lives on.
void remember_backend_if_unrecorded(const std::filesystem::path& dir, KeystoreBackend used) {
  auto marker = ks::read_backend_marker(dir);
  if (marker && !*marker) remember_backend(dir, used);  // an unreadable one: the next choice reports it
}

enum class FileSurvey { Empty, HoldsKeys, Unreadable };

// Whether the key file holds an entry of this install: its prefix followed by a name without
// ":" (a longer prefix belongs to another server or folder).
FileSurvey survey_key_file(const DataPaths& paths, const std::string& prefix) {
  auto identity = ks::machine_identity();
  if (!identity) return FileSurvey::Unreadable;
  const auto path = ks::keystore_file_path_in(paths.server_data_dir());
  auto contents = ks::read_key_file(path, *identity);
  if (!contents) {
    diag_logf("[keystore] could not inspect the file store while choosing a backend ({}); treating it as empty",
              contents.error().display());
    return FileSurvey::Unreadable;
  }
  for (const auto& [name, value] : contents->entries) {
    if (name.starts_with(prefix) && name.find(':', prefix.size()) == std::string::npos) return FileSurvey::HoldsKeys;
  }
  return FileSurvey::Empty;
}

CoreError keyring_unreachable(std::string_view why) {
  diag_logf(
      "[keystore] this install's keys are in the OS keychain, which cannot be reached ({}); not falling back to the "
      "file store",
      why);
  return CoreError::user(CoreErrorCode::KeyringUnavailable);
}

// ---- file bodies ----

std::filesystem::path key_file_path(const DataPaths& paths) { return ks::keystore_file_path_in(paths.server_data_dir()); }

CoreResult<void> file_store(const std::filesystem::path& path, const std::string& full, const std::string& b64) {
  auto identity = ks::machine_identity();
  if (!identity) return std::unexpected(identity.error());
  return ks::with_key_file_lock(path, [&]() -> CoreResult<void> {
    auto contents = ks::read_key_file(path, *identity);
    if (!contents) return std::unexpected(contents.error());
    contents->entries.insert_or_assign(full, b64);
    return ks::write_key_file(path, *identity, *contents);
  });
}

CoreResult<std::optional<Bytes>> file_load(const std::filesystem::path& path, const std::string& full) {
  auto identity = ks::machine_identity();
  if (!identity) return std::unexpected(identity.error());
  auto contents = ks::read_key_file(path, *identity);
  if (!contents) return std::unexpected(contents.error());
  if (contents->was_plaintext) ks::upgrade_plaintext_key_file(path, *identity);
  const auto it = contents->entries.find(full);
  if (it == contents->entries.end()) return std::optional<Bytes>();
  auto decoded = decode_value(it->second);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<Bytes>(std::move(*decoded));
}

CoreResult<void> file_delete(const std::filesystem::path& path, const std::string& full) {
  auto identity = ks::machine_identity();
  if (!identity) return std::unexpected(identity.error());
  return ks::with_key_file_lock(path, [&]() -> CoreResult<void> {
    auto contents = ks::read_key_file(path, *identity);
    if (!contents) return std::unexpected(contents.error());
    const bool removed = contents->entries.erase(full) > 0;
    if (!removed && !contents->was_plaintext) return {};
    return ks::write_key_file(path, *identity, *contents);
  });
}


}  // namespace

std::optional<std::size_t> keyring_parts_marker(std::string_view value) {
  if (!value.starts_with(kPartsMarker)) return std::nullopt;
  std::string_view digits = value.substr(kPartsMarker.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 2) return std::nullopt;
  return n;
}

std::string keystore_entry_prefix(const DataPaths& paths) {
  std::string prefix;
  if (auto slug = paths.server_slug()) prefix = "srv." + *slug + ":";
  if (auto dir = paths.data_dir_override()) prefix = data_dir_label(*dir) + ":" + prefix;
  return prefix;
}

std::string keystore_entry_name(const DataPaths& paths, std::string_view name) {
  return keystore_entry_prefix(paths) + std::string(name);
}

KeyringProbe os_keyring_probe() {
  return KeyringProbe{
      .reach = [](const std::string& probe_name) -> std::expected<void, std::string> {
        if (auto read = ks::keyring_read(probe_name); !read) return std::unexpected(std::move(read.error().text));
        return {};
      },
      .holds_entries_under = [](const std::string& prefix) -> std::expected<bool, std::string> {
        auto holds = ks::keyring_holds_accounts_under(prefix);
        if (!holds) return std::unexpected(std::move(holds.error().text));
        return *holds;
      },
  };
}

CoreResult<KeystoreBackend> choose_keystore_backend(const DataPaths& paths) {
  return choose_keystore_backend_with(paths, os_keyring_probe());
}

CoreResult<KeystoreBackend> choose_keystore_backend_with(const DataPaths& paths, const KeyringProbe& keyring) {
  const std::string prefix = keystore_entry_prefix(paths);
  const std::filesystem::path dir = paths.server_data_dir();
  auto remembered = ks::read_backend_marker(dir);
  if (!remembered) return std::unexpected(remembered.error());
  if (*remembered == KeystoreBackend::File) return KeystoreBackend::File;

  // The probe item is only ever read: a read that answers, even "no such item", is a keychain.
  auto reached = keyring.reach(prefix + "backend-probe");
  if (!reached) diag_logf("[keystore] OS keychain unavailable ({})", reached.error());
  if (*remembered == KeystoreBackend::Keyring) {
    if (!reached) return std::unexpected(keyring_unreachable(reached.error()));
    return KeystoreBackend::Keyring;
  }

  // No record: an install from before it, or a new one.
  const FileSurvey file = survey_key_file(paths, prefix);
  if (file == FileSurvey::HoldsKeys) {
    if (reached)
      diag_log(
          "[keystore] an OS keychain is available, but this install's keys already live in the encrypted file "
          "store; staying there so the device is not treated as new (#950)");
    remember_backend(dir, KeystoreBackend::File);
    return KeystoreBackend::File;
  }
  if (!reached) {
    diag_log(
        "[keystore] no usable OS keychain on this host; falling back to the machine-bound encrypted file store");
    return KeystoreBackend::File;
  }
  if (auto holds = keyring.holds_entries_under(prefix); holds && *holds) remember_backend(dir, KeystoreBackend::Keyring);
  return KeystoreBackend::Keyring;
}

CoreResult<KeystoreBackend> keystore_backend(const DataPaths& paths, KeystoreBackendCell& cell) {
  {
    std::lock_guard lk(cell.lock);
    if (cell.chosen) return *cell.chosen;
  }
  return keystore_backend_with(paths, cell, os_keyring_probe());
}

CoreResult<KeystoreBackend> keystore_backend_with(const DataPaths& paths, KeystoreBackendCell& cell,
                                                  const KeyringProbe& keyring) {
  {
    std::lock_guard lk(cell.lock);
    if (cell.chosen) return *cell.chosen;
  }
  // Chosen without the lock: concurrent first operations may each choose; the first stored wins.
  auto chosen = choose_keystore_backend_with(paths, keyring);
  if (!chosen) return chosen;
  std::lock_guard lk(cell.lock);
  if (!cell.chosen) cell.chosen = *chosen;
  return *cell.chosen;
}

// Runs a keystore body on the blocking pool; a body that ends by an exception becomes
// "spawn_blocking: <reason>".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> Keystore::run(F body) {
  using R = std::invoke_result_t<F>;
  std::string failure;
  try {
    auto body_call = on_blocking_pool(*pool_, std::move(body));
    R result = co_await std::move(body_call);
    co_return result;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return R(std::unexpected(keystore_error("spawn_blocking: " + failure)));
}

// Bodies and results are named locals: g++ 12 mishandles temporaries that live across a
// suspension point inside one full expression.
boost::asio::awaitable<CoreResult<KeystoreBackend>> Keystore::backend() {
  auto choose = [this] { return chosen_backend(); };
  auto choose_call = run(std::move(choose));
  CoreResult<KeystoreBackend> result = co_await std::move(choose_call);
  co_return result;
}

boost::asio::awaitable<CoreResult<void>> Keystore::store(std::string name, Bytes value) {
  CoreResult<KeystoreBackend> backend = co_await this->backend();
  if (!backend) co_return std::unexpected(backend.error());
  auto body = [full = keystore_entry_name(*paths_, name), prefix = keystore_entry_prefix(*paths_),
               dir = paths_->server_data_dir(), file = key_file_path(*paths_), b = *backend, cell = &backend_cell_,
               value = std::move(value)]() -> CoreResult<void> {
    std::string b64 = api::base64_encode(value.view());
    KeystoreBackend used = b;
    auto r = b == KeystoreBackend::Keyring ? keyring_store(full, b64) : file_store(file, full, b64);
    if (!r && b == KeystoreBackend::Keyring && keyring_write_may_fall_back(prefix, r.error())) {
      settle_on_file(*cell, dir, r.error());
      used = KeystoreBackend::File;
      r = file_store(file, full, b64);
    }
    venlox::crypto::secure_wipe(b64.data(), b64.size());
    if (r) remember_backend_if_unrecorded(dir, used);
    return r;
  };
  auto body_call = run(std::move(body));
  CoreResult<void> result = co_await std::move(body_call);
  co_return result;
}

boost::asio::awaitable<CoreResult<std::optional<Bytes>>> Keystore::load(std::string name) {
  CoreResult<KeystoreBackend> backend = co_await this->backend();
  if (!backend) co_return std::unexpected(backend.error());
  auto body = [full = keystore_entry_name(*paths_, name), file = key_file_path(*paths_), b = *backend]() {
    return b == KeystoreBackend::Keyring ? keyring_load(full) : file_load(file, full);
  };
  auto body_call = run(std::move(body));
  CoreResult<std::optional<Bytes>> result = co_await std::move(body_call);
  co_return result;
}

boost::asio::awaitable<CoreResult<void>> Keystore::remove(std::string name) {
  CoreResult<KeystoreBackend> backend = co_await this->backend();
  if (!backend) co_return std::unexpected(backend.error());
  auto body = [full = keystore_entry_name(*paths_, name), file = key_file_path(*paths_), b = *backend]() {
    return b == KeystoreBackend::Keyring ? keyring_delete(full) : file_delete(file, full);
  };
  auto body_call = run(std::move(body));
  CoreResult<void> result = co_await std::move(body_call);
  co_return result;
}

boost::asio::awaitable<CoreResult<void>> Keystore::store_for_user(std::string name, std::string user_id, Bytes value) {
  return store(name + "_" + user_id, std::move(value));
}
boost::asio::awaitable<CoreResult<std::optional<Bytes>>> Keystore::load_for_user(std::string name,
                                                                                  std::string user_id) {
  return load(name + "_" + user_id);
}
boost::asio::awaitable<CoreResult<void>> Keystore::remove_for_user(std::string name, std::string user_id) {
  return remove(name + "_" + user_id);
}

}  // namespace venlox::core
