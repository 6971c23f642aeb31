#pragma once
// The machine-bound key file keystore.pks: every entry of one server in one JSON object,
// sealed with AES-256-GCM under a key derived from the machine's identity, replaced only by
// an atomic rename, and changed only under a cross-process advisory lock. A file that
// cannot be read is never deleted or overwritten.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core::keystore {

inline constexpr std::string_view kKeyFileName = "keystore.pks";
inline constexpr std::string_view kLegacyKeyFileName = "dev-keystore.json";
inline constexpr std::string_view kMachineIdVariable = "VENLOX_KEYSTORE_MACHINE_ID";
inline constexpr std::string_view kFileKekInfo = "venlox-keystore-file-kek-v1";
inline constexpr std::size_t kHeaderLength = 4;  // "PKS" 0x01
inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kNonceLength = 12;

// Full entry name -> base64 text. The map wipes its texts when dropped.
struct KeyFileContents {
  KeyFileContents() = default;
  KeyFileContents(KeyFileContents&&) = default;
  KeyFileContents& operator=(KeyFileContents&&) = default;
  ~KeyFileContents();
  std::map<std::string, std::string> entries;
  bool was_plaintext = false;
};

// The trimmed identity from VENLOX_KEYSTORE_MACHINE_ID, /etc/machine-id or
// /var/lib/dbus/machine-id, looked up once per process (a failure is kept too).
CoreResult<std::string> machine_identity();
// The same lookup from explicit sources, for the once-per-process cache and for tests.
CoreResult<std::string> find_machine_identity(const char* env_value, const std::filesystem::path& etc_machine_id,
                                              const std::filesystem::path& dbus_machine_id);

venlox::crypto::SecretArray<32> derive_file_kek(std::string_view identity, venlox::crypto::ByteView salt);

// keystore.pks of a server data directory, after trying the one-time legacy move.
std::filesystem::path keystore_file_path_in(const std::filesystem::path& dir);

CoreResult<KeyFileContents> read_key_file(const std::filesystem::path& path, std::string_view identity);
CoreResult<void> write_key_file(const std::filesystem::path& path, std::string_view identity,
                                const KeyFileContents& contents);

// Runs `body` while holding the advisory lock on <path>.lock (waiting at most 5 seconds).
CoreResult<void> with_key_file_lock(const std::filesystem::path& path, const std::function<CoreResult<void>()>& body);

// Re-writes a plaintext file encrypted under the lock; logs and never fails.
void upgrade_plaintext_key_file(const std::filesystem::path& path, std::string_view identity);

}  // namespace venlox::core::keystore
