/*
 * Defines how a vault entry is written, sealed and opened. Sealing turns the plaintext record into
 * JSON, frames it and encrypts it with AES-256-GCM under a key derived from the account seed and
 * the user id; opening runs the same steps backwards and has to match them exactly. The key is
 * derived anew for each call and not kept. The rest gives the JSON form of entries for listings,
 * reads stored timestamps in two notations and puts entries in a stable order.
 */
#include "venlox/engine/vault/vault_entry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/messages/attachment_refs.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"

namespace venlox::engine::vault {

namespace {

// This is the JSON inside the sealed blob, so a renamed key here would make entries sealed earlier
// unreadable. "pinned" may be absent and then reads as its default; the other two are not marked
// that way.
constexpr api::WireField<VaultEntryPlain> kVaultPlainFields[] = {
    api::field<&VaultEntryPlain::v>("v"), api::field<&VaultEntryPlain::body>("body"),
    api::field<&VaultEntryPlain::pinned>("pinned", api::Absent::or_default)};
constexpr api::WireRecord<VaultEntryPlain> kVaultPlain{"struct VaultEntryPlain", kVaultPlainFields};

// send_state is left out of the JSON while it has its default value, so an entry without a send
// state carries no such key.
constexpr api::WireField<VaultEntry> kVaultEntryFields[] = {
    api::field<&VaultEntry::id>("id"),
    api::field<&VaultEntry::content>("content"),
    api::field<&VaultEntry::pinned>("pinned"),
    api::field<&VaultEntry::created_at>("created_at"),
    api::field<&VaultEntry::updated_at>("updated_at"),
    api::field_left_out_when_default<&VaultEntry::send_state>("send_state")};
constexpr api::WireRecord<VaultEntry> kVaultEntry{"struct VaultEntry", kVaultEntryFields};

core::CoreError vault_cipher_error(std::string_view what, crypto::CryptoError error) {
  return core::CoreError::crypto(fmt::format("{}: {}", what, crypto::crypto_error_name(error)));
}

// "YYYY-MM-DD HH:MM:SS" with an optional fraction and nothing else: what datetime('now')
// writes.
bool is_database_time_form(std::string_view text) {
  // The first 19 characters are the date and time, with the separating space at index 10. The
  // digits before the fraction are not checked here; that is left to the RFC 3339 parser the text
  // goes to next.
  if (text.size() < 19 || text[10] != ' ') return false;
  const std::string_view rest = text.substr(19);
  if (rest.empty()) return true;
  // A dot needs at least one digit after it: ".5" is accepted, "." alone and "+02:00" are not. A
  // text that names its own offset thus never gets a second one appended.
  return rest.size() > 1 && rest[0] == '.' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const api::WireRecord<VaultEntryPlain>& wire_record(std::type_identity<VaultEntryPlain>) { return kVaultPlain; }

const api::WireRecord<VaultEntry>& wire_record(std::type_identity<VaultEntry>) { return kVaultEntry; }

nlohmann::ordered_json vault_entry_json(const VaultEntry& entry) { return api::to_wire_json(entry); }

nlohmann::ordered_json vault_entries_json(const std::vector<VaultEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) out.push_back(vault_entry_json(entry));
  return out;
}

// The user id goes into the extract step together with the seed, so the same seed yields different
// keys for different users. The 32 bytes asked for are the key length AES-256 takes. Changing the
// hash, the info text or the length would give another key, and blobs sealed before would no
// longer open.
core::CoreResult<crypto::SecretBytes> derive_vault_key(crypto::ByteView seed, std::string_view user_id) {
  const crypto::SecretBytes prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, crypto::as_bytes(user_id), seed);
  auto key = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk.view(), crypto::as_bytes(kVaultKeyInfo), 32);
  if (!key) return std::unexpected(vault_cipher_error("derive vault key", key.error()));
  return std::move(*key);
}

core::CoreResult<SealedVaultEntry> seal_vault_entry(crypto::ByteView seed, std::string_view user_id,
                                                    const VaultEntryPlain& plain) {
  std::string json;
  try {
    // dump throws when a string is not valid UTF-8, which can happen with body text. The exception
    // is turned into an error result here, because callers check results and do not catch.
    json = api::to_wire_json(plain).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(core::CoreError::message(fmt::format("serialize vault entry: {}", e.what())));
  }
  const crypto::SecretBytes framed = crypto::SecretBytes::adopt(messages::frame_body(crypto::as_bytes(json)));
  auto key = derive_vault_key(seed, user_id);
  if (!key) return std::unexpected(std::move(key.error()));
  // A fresh random nonce for each seal, also when the same entry is saved again. AES-GCM must not
  // use one nonce twice under the same key, and the key here is the same for all entries of a
  // user.
  auto nonce = crypto::random_bytes(kVaultNonceSize);
  if (!nonce) return std::unexpected(vault_cipher_error("seal vault entry", nonce.error()));
  auto blob = crypto::aead_seal(crypto::AeadAlg::Aes256Gcm, key->view(), *nonce, {}, framed.view());
  if (!blob) return std::unexpected(vault_cipher_error("seal vault entry", blob.error()));
  return SealedVaultEntry{.nonce = std::move(*nonce), .blob = std::move(*blob)};
}

core::CoreResult<VaultEntryPlain> open_vault_entry(crypto::ByteView seed, std::string_view user_id,
                                                   crypto::ByteView nonce, crypto::ByteView blob) {
  // Checked before the key is derived, so a malformed record is reported as such and not as a
  // failed decryption.
  if (nonce.size() != kVaultNonceSize) {
    return std::unexpected(core::CoreError::crypto(
        fmt::format("vault nonce has wrong length: {} (expected {})", nonce.size(), kVaultNonceSize)));
  }
  auto key = derive_vault_key(seed, user_id);
  if (!key) return std::unexpected(std::move(key.error()));
  auto opened = crypto::aead_open(crypto::AeadAlg::Aes256Gcm, key->view(), nonce, {}, blob);
  // GCM checks its tag while opening, so a wrong seed, a wrong user id and a changed blob all end
  // here, and no partly decrypted text goes further.
  if (!opened) return std::unexpected(vault_cipher_error("open vault entry", opened.error()));
  const crypto::SecretBytes plaintext = crypto::SecretBytes::adopt(std::move(*opened));
  const messages::FramedMessage framed = messages::read_framed_plaintext(plaintext.view());
  auto plain = api::read_wire_text<VaultEntryPlain>(framed.body);
  // Reached when the blob opened correctly but its content is not the expected record. It is
  // reported as a plain message and not as a crypto error, which tells the two cases apart in the
  // log.
  if (!plain) return std::unexpected(core::CoreError::message(fmt::format("parse vault entry: {}", plain.error().text())));
  return std::move(*plain);
}

std::vector<std::string> vault_attachment_hashes(std::string_view body) {
  std::vector<std::string> hashes;
  for (auto& ref : messages::attachment_refs_from_content(body)) hashes.push_back(std::move(ref.hash));
  return hashes;
}

// Tries the text as RFC 3339 first. The database notation has no offset, so it gets a "Z" and is
// read as UTC: "YYYY-MM-DD HH:MM:SS" goes to the parser as "YYYY-MM-DD HH:MM:SSZ". Text in neither
// form gives an empty optional.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_stored_timestamp(std::string_view text) {
  if (auto parsed = api::parse_rfc3339(text)) return *parsed;
  if (!is_database_time_form(text)) return std::nullopt;
  auto parsed = api::parse_rfc3339(std::string(text) + "Z");
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Oldest first, with the id deciding between equal created_at values, so the order does not depend
// on how the cached and queued rows were put together.
void sort_vault_entries(std::vector<VaultEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const VaultEntry& a, const VaultEntry& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
}

}  // namespace venlox::engine::vault
