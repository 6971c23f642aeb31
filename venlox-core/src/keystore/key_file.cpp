/*
 * Holds named key strings in one JSON object, encrypted with AES-256-GCM under a key derived from
 * the machine's identity. A read recognises the sealed form by its magic bytes and takes anything
 * else as plaintext JSON, which upgrade_plaintext_key_file can later seal. A write replaces the
 * whole file through a temporary sibling, so changing one entry means read, modify and write
 * inside with_key_file_lock. keystore_file_path_in picks the file to use and moves the contents of
 * the legacy name over first. Content that can't be opened or parsed is an error, never an empty
 * store.
 */
#include "venlox/core/keystore/key_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core::keystore {
namespace fs = std::filesystem;
using venlox::crypto::ByteView;

namespace {

// A sealed file is magic, salt, nonce, then the output of aead_seal. Reader and writer slice by
// the same constants, so changing a length makes existing files unreadable.
constexpr std::uint8_t kMagic[kHeaderLength] = {'P', 'K', 'S', 0x01};
constexpr std::size_t kBodyOffset = kHeaderLength + kSaltLength + kNonceLength;  // 32

CoreError keystore_error(std::string text) { return CoreError::keystore(std::move(text)); }

std::string trim(std::string_view s) { return std::string(text::trim_unicode_white_space(s)); }

// On failure the copy is wiped here; on success the caller owns it, and parse_contents wipes it.
CoreResult<std::string> utf8_text(ByteView bytes) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto bad = text::first_invalid_utf8(text)) {
    venlox::crypto::secure_wipe(text.data(), text.size());
    return std::unexpected(keystore_error(fmt::format("keystore utf8: invalid utf-8 sequence from index {}", *bad)));
  }
  return text;
}

// Takes the text by reference so that it can wipe the caller's buffer whether or not the JSON
// parses. An empty text does not parse, so a zero-length key file is reported as unreadable and
// not as having no keys.
CoreResult<KeyFileContents> parse_contents(const fs::path& path, std::string& text, bool was_plaintext) {
  KeyFileContents out;
  out.was_plaintext = was_plaintext;
  std::string reason;
  try {
    const auto json = nlohmann::json::parse(text);
    if (!json.is_object()) {
      reason = fmt::format("invalid type: {}, expected a map", json.type_name());
    } else {
      for (const auto& [name, value] : json.items()) {
        // One value that is not a string rejects the whole file. Returning the entries gathered so
        // far would let the next write drop the rest.
        if (!value.is_string()) {
          reason = fmt::format("invalid type: {}, expected a string", value.type_name());
          break;
        }
        out.entries.insert_or_assign(name, value.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    reason = e.what();
  }
  venlox::crypto::secure_wipe(text.data(), text.size());
  if (reason.empty()) return out;
  diag_log(fmt::format(
      "[keystore] {} decrypted but did not parse ({}); leaving it untouched — it may still hold recoverable keys",
      path.string(), reason));
  return std::unexpected(keystore_error(fmt::format(
      "the keystore at {} is unreadable ({}). It has been left untouched in case its contents can be recovered; "
      "nothing has been deleted. To start over on this device and re-authenticate, use \"wipe this computer\" on "
      "the login screen.",
      path.string(), reason)));
}

// Appends to the file name and keeps the directory, so the temporary file can be renamed over the
// target within one file system. A name that is not UTF-8 is replaced by kKeyFileName.
fs::path sibling(const fs::path& path, std::string_view suffix) {
  std::string base = path.filename().string();
  if (!text::is_valid_utf8(base)) base = std::string(kKeyFileName);
  return path.parent_path() / (base + std::string(suffix));
}

}  // namespace

// Wipes the values only; entry names are not treated as secret.
KeyFileContents::~KeyFileContents() {
  for (auto& [name, value] : entries) venlox::crypto::secure_wipe(value.data(), value.size());
}

// Tries the environment value, then the two ID files in order, and takes the first that is not
// blank after trimming. Files that can't be read are skipped. The choice matters beyond this call:
// a different identity gives a different key, and files sealed before can't be opened.
CoreResult<std::string> find_machine_identity(const char* env_value, const fs::path& etc_machine_id,
                                              const fs::path& dbus_machine_id) {
  if (env_value != nullptr) {
    std::string v = trim(env_value);
    if (!v.empty()) return v;
  }
  for (const auto& p : {etc_machine_id, dbus_machine_id}) {
    auto text = read_file_text(p);
    if (!text) continue;
    std::string v = trim(*text);
    if (!v.empty()) return v;
  }
  return std::unexpected(keystore_error(fmt::format(
      "no stable machine identity found for at-rest keystore encryption (tried the platform machine ID); set {} to a "
      "stable, private, host-specific value to proceed",
      kMachineIdVariable)));
}

CoreResult<std::string> machine_identity() {
  // Worked out once per process, failure included, so a changed variable or ID file takes effect
  // only after a restart.
  static const CoreResult<std::string> identity = find_machine_identity(
      std::getenv(std::string(kMachineIdVariable).c_str()), "/etc/machine-id", "/var/lib/dbus/machine-id");
  return identity;
}

// HKDF over the identity, with the file's own salt. The salt is stored in clear beside the data,
// so a reader can derive the same key again; changing kFileKekInfo would lock out the files
// already written.
venlox::crypto::SecretArray<32> derive_file_kek(std::string_view identity, ByteView salt) {
  using namespace venlox::crypto;
  const SecretBytes prk = hkdf_extract(HashAlg::Sha256, salt, as_bytes(identity));
  auto okm = hkdf_expand(HashAlg::Sha256, prk, as_bytes(kFileKekInfo), 32);
  return SecretArray<32>(okm ? okm->view() : ByteView{});  // 32 bytes never exceed HKDF's limit
}

CoreResult<KeyFileContents> read_key_file(const fs::path& path, std::string_view identity) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    // A missing file reads as no entries, which lets the first store start from nothing.
    if (bytes.error() == std::errc::no_such_file_or_directory) return KeyFileContents{};
    return std::unexpected(keystore_error(fmt::format("read {}: {}", path.string(), io_error_text(bytes.error()))));
  }
  const auto file = venlox::crypto::SecretBytes::adopt(std::move(*bytes));
  const ByteView all = file.view();
  // Plaintext can't be mistaken for a sealed file, as a JSON object starts with "{" or white space
  // and never with "P".
  const bool sealed = all.size() >= kHeaderLength && std::equal(kMagic, kMagic + kHeaderLength, all.begin());
  if (!sealed) {
    auto text = utf8_text(all);
    if (!text) return std::unexpected(text.error());
    return parse_contents(path, *text, /*was_plaintext=*/true);
  }
  if (all.size() < kHeaderLength + kSaltLength)
    return std::unexpected(keystore_error("keystore file header truncated; refusing to treat it as empty"));
  const auto kek = derive_file_kek(identity, all.subspan(kHeaderLength, kSaltLength));
  std::optional<venlox::crypto::SecretBytes> plain;
  // A sealed file shorter than 32 bytes has no full nonce. It skips decryption and ends in the
  // same error as a failed one.
  if (all.size() >= kBodyOffset) {
    auto opened = venlox::crypto::aead_open(venlox::crypto::AeadAlg::Aes256Gcm, kek,
                                            all.subspan(kHeaderLength + kSaltLength, kNonceLength), {},
                                            all.subspan(kBodyOffset));
    if (opened) plain = venlox::crypto::SecretBytes::adopt(std::move(*opened));
  }
  // GCM reports a wrong key and altered bytes alike, so both arrive here.
  if (!plain)
    return std::unexpected(keystore_error(
        "keystore file could not be decrypted on this machine — it is encrypted under a machine-bound key and was "
        "written by a different host (or the host identity changed). The file has been left untouched."));
  auto text = utf8_text(plain->view());
  if (!text) return std::unexpected(text.error());
  return parse_contents(path, *text, /*was_plaintext=*/false);
}

// Takes no lock itself; a caller that changes existing entries must hold it from its read to this
// write, or another process's update is lost. Until the final rename, a failure leaves the file at
// path as it was.
CoreResult<void> write_key_file(const fs::path& path, std::string_view identity, const KeyFileContents& contents) {
  using namespace venlox::crypto;
  if (path.has_parent_path()) {
    if (auto r = create_private_dir(path.parent_path()); !r)
      return std::unexpected(keystore_error("create dir: " + io_error_text(r.error())));
  }
  std::string json_text;
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : contents.entries) object[name] = value;
    json_text = object.dump();
    // The JSON object holds its own copies of the values, which the destructor of contents does
    // not reach.
    for (auto& [name, value] : object.items()) {
      auto& s = value.get_ref<std::string&>();
      secure_wipe(s.data(), s.size());
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(keystore_error(std::string("serialize: ") + e.what()));
  }
  const SecretBytes plain(as_bytes(json_text));
  secure_wipe(json_text.data(), json_text.size());

  // Drawn anew for each write. Reusing a nonce under the same key would break GCM, and a new salt
  // also changes the key.
  std::uint8_t salt_nonce[kSaltLength + kNonceLength];
  if (!random_fill(salt_nonce)) return std::unexpected(keystore_error("keystore seal failed"));
  const ByteView salt(salt_nonce, kSaltLength);
  const ByteView nonce(salt_nonce + kSaltLength, kNonceLength);
  // The lambda ends the life of kek as soon as sealing is done.
  auto sealed = [&] {
    const auto kek = derive_file_kek(identity, salt);
    return aead_seal(AeadAlg::Aes256Gcm, kek, nonce, {}, plain);
  }();
  if (!sealed) return std::unexpected(keystore_error("keystore seal failed"));
  Bytes out;
  out.reserve(kBodyOffset + sealed->size());
  out.insert(out.end(), kMagic, kMagic + kHeaderLength);
  out.insert(out.end(), salt_nonce, salt_nonce + sizeof salt_nonce);
  out.insert(out.end(), sealed->begin(), sealed->end());

  const fs::path tmp = sibling(path, ".tmp");
  auto fd = create_private_file(tmp);
  if (!fd) return std::unexpected(keystore_error(fmt::format("open {}: {}", tmp.string(), io_error_text(fd.error()))));
  if (auto r = write_all(fd->get(), out); !r)
    return std::unexpected(keystore_error(fmt::format("write {}: {}", tmp.string(), io_error_text(r.error()))));
  // The data must be on disk before the rename; otherwise a crash could leave the real name on an
  // incomplete file.
  if (::fsync(fd->get()) != 0)
    return std::unexpected(keystore_error(fmt::format("fsync {}: {}", tmp.string(), io_error_text(errno))));
  fd->reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(keystore_error(fmt::format("rename {}: {}", tmp.string(), io_error_text(errno))));
  return {};
}

// Locks a separate ".lock" file because write_key_file replaces the key file by rename, and a lock
// on the old file would not stop someone opening the new one. The body must not call this again
// for the same path: flock treats a second open as a rival, so the inner call would wait five
// seconds and fail.
CoreResult<void> with_key_file_lock(const fs::path& path, const std::function<CoreResult<void>()>& body) {
  const fs::path lock_path = sibling(path, ".lock");
  if (lock_path.has_parent_path()) {
    if (auto r = create_private_dir(lock_path.parent_path()); !r)
      return std::unexpected(keystore_error("create dir: " + io_error_text(r.error())));
  }
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, which would otherwise hold
  // the lock after this one closes it.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(keystore_error(fmt::format("open {}: {}", lock_path.string(), io_error_text(errno))));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Non-blocking attempts every 10 ms let the wait end at the deadline, which a blocking flock
    // would not.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK)
      return std::unexpected(keystore_error(fmt::format("lock {}: {}", lock_path.string(), io_error_text(err))));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(keystore_error("the keystore is busy in another process"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return body();  // closing the descriptor releases the lock
}

// Returns the path to use, moving legacy contents when only the old file exists. The order is
// write, read back, then delete, and each failure before the delete returns the old path, so the
// keys stay reachable.
fs::path keystore_file_path_in(const fs::path& dir) {
  const fs::path current = dir / kKeyFileName;
  const fs::path old = dir / kLegacyKeyFileName;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present.
  const bool have_new = fs::exists(fs::symlink_status(current, ec));
  const bool have_old = fs::exists(fs::symlink_status(old, ec));
  if (have_new) {
    // With both present the new file wins and the old one is deleted unread. This finishes a move
    // whose last step failed.
    if (have_old) {
      if (fs::remove(old, ec))
        diag_logf("[keystore] removed the superseded {} (#950)", old.string());
      else
        diag_logf("[keystore] could not remove the superseded {}: {}", old.string(), io_error_text(ec));
    }
    return current;
  }
  if (!have_old) return current;

  auto identity = machine_identity();
  // A missing identity is turned into a read failure, so both cases share the branch that keeps
  // the old file.
  auto old_contents = identity ? read_key_file(old, *identity) : CoreResult<KeyFileContents>(std::unexpected(identity.error()));
  if (!old_contents) {
    diag_logf("[keystore] cannot read {} ({}); leaving it exactly where it is", old.string(),
              old_contents.error().display());
    return old;
  }
  if (auto w = write_key_file(current, *identity, *old_contents); !w) {
    diag_logf("[keystore] could not write {} ({}); staying on {}", current.string(), w.error().display(), old.string());
    return old;
  }
  auto back = read_key_file(current, *identity);
  // Checks that the new file is really sealed as well as that its entries match.
  if (!back || back->was_plaintext || back->entries != old_contents->entries) {
    diag_logf("[keystore] {} did not read back correctly; staying on {}", current.string(), old.string());
    // The rejected copy has to go: if it stayed, the next call would find it, prefer it and delete
    // the old file.
    fs::remove(current, ec);
    return old;
  }
  if (fs::remove(old, ec))
    diag_logf("[keystore] renamed the keystore to {} (#950)", current.string());
  else
    diag_logf("[keystore] wrote {} but could not remove {}: {} — the next start will retry", current.string(),
              old.string(), io_error_text(ec));
  return current;
}


// Reads again under the lock, since the caller's read was made without it and another process may
// have sealed or changed the file since. Failure is only logged, because the plaintext file still
// works.
void upgrade_plaintext_key_file(const fs::path& path, std::string_view identity) {
  auto r = with_key_file_lock(path, [&]() -> CoreResult<void> {
    auto again = read_key_file(path, identity);
    if (!again) return std::unexpected(again.error());
    if (!again->was_plaintext) return {};
    if (auto w = write_key_file(path, identity, *again); !w) return w;
    diag_log("[keystore] re-wrote the plaintext keystore encrypted at rest (#882)");
    return {};
  });
  if (!r)
    diag_logf("[keystore] could not re-encrypt the plaintext keystore ({}); it is unchanged and still readable",
              r.error().display());
}

}  // namespace venlox::core::keystore
