#pragma once
// One vault entry and its sealed form. Every device of an account derives the same vault
// key from the account identity key's seed (HKDF-SHA256, the user id as salt), so only the
// user's own devices open an entry; the pinned flag travels only inside the blob. The key
// is derived anew for every seal and open and wiped right after.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::vault {

inline constexpr std::string_view kVaultKeyInfo = "venlox-vault-v1";
inline constexpr std::size_t kVaultNonceSize = 12;

// The plaintext of a sealed entry: {"v", "body", "pinned"}. Readers take any `v`, need
// `body`, read a missing `pinned` as false, skip unknown keys and refuse a key given twice.
struct VaultEntryPlain {
  std::uint8_t v = 1;
  std::string body;
  bool pinned = false;
  friend bool operator==(const VaultEntryPlain&, const VaultEntryPlain&) = default;
};
const api::WireRecord<VaultEntryPlain>& wire_record(std::type_identity<VaultEntryPlain>);

// One entry as the interface gets it; `send_state` only while the entry is still queued.
struct VaultEntry {
  std::string id;
  std::string content;
  bool pinned = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> send_state;
  friend bool operator==(const VaultEntry&, const VaultEntry&) = default;
};
// {"id", "content", "pinned", "created_at", "updated_at"[, "send_state"]}
nlohmann::ordered_json vault_entry_json(const VaultEntry& entry);
nlohmann::ordered_json vault_entries_json(const std::vector<VaultEntry>& entries);

struct SealedVaultEntry {
  crypto::Bytes nonce;
  crypto::Bytes blob;  // ciphertext with the 16-byte tag at its end
};

// 32 bytes: HKDF-SHA256 extract (salt: the user id) and expand with "venlox-vault-v1".
core::CoreResult<crypto::SecretBytes> derive_vault_key(crypto::ByteView seed, std::string_view user_id);

// The plaintext as compact JSON, framed as a padded body section, sealed under the vault key
// with a fresh random nonce and no associated data.
core::CoreResult<SealedVaultEntry> seal_vault_entry(crypto::ByteView seed, std::string_view user_id,
                                                    const VaultEntryPlain& plain);

// Errors: "vault nonce has wrong length: <n> (expected 12)", "open vault entry: <cipher
// error>", "parse vault entry: <reader's message>".
core::CoreResult<VaultEntryPlain> open_vault_entry(crypto::ByteView seed, std::string_view user_id,
                                                   crypto::ByteView nonce, crypto::ByteView blob);

// The content hashes of the body's attachments, in "_att" order; elements without a
// non-empty hash and key are skipped; a body that is not such a JSON object gives none.
std::vector<std::string> vault_attachment_hashes(std::string_view body);

// An RFC 3339 time with any offset, else the database's "YYYY-MM-DD HH:MM:SS[.fff]" taken as
// UTC; none for anything else.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_stored_timestamp(std::string_view text);

// Stable, by created_at then id, both compared as byte strings.
void sort_vault_entries(std::vector<VaultEntry>& entries);

}  // namespace venlox::engine::vault
