/*
 * Gives each user and device a lasting signing key per signature scheme and caches the expanded
 * ML-DSA-44 form. The database holds two kinds of rows: a pointer from user, device and scheme to
 * a public key, and a key-pair row found by that public key. load_device_signer follows the
 * pointer to the pair and generates a new pair when either is missing; adopt_device_signer
 * installs a given pair instead. SignerCache mirrors this in memory, device to public key to
 * signer, under one mutex, and is emptied before a new key is written.
 */
#include "venlox/core/ds/device_signer.hpp"

#include <mutex>
#include <utility>

#include <fmt/core.h>

#include <grovekit/persistence.hpp>
#include <grovekit/storage.hpp>
#include <grovekit/stored_json.hpp>

#include "venlox/core/db/mls_kv.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/crypto/mldsa_sign.hpp"

namespace venlox::core {

namespace {

using grovekit::SignatureKeyPair;
using grovekit::SignatureScheme;

// The scope of key-pair rows that early databases kept apart from the library's rows,
// keyed by the raw storage id.
constexpr std::string_view kEarlyKeyPairScope = "SignatureKeyPair";

// User "u1" and device "d1" give "u1:d1:" followed by the scheme's number, so one device can hold
// a separate key for each scheme.
std::string scheme_record_key(std::string_view user_id, std::string_view device_id, SignatureScheme scheme) {
  return fmt::format("{}:{}:{}", user_id, device_id, static_cast<unsigned>(scheme));
}
// The same ids give just "u1:d1" here. With no scheme in the key, it can stand for one scheme
// only, which is Ed25519.
std::string older_record_key(std::string_view user_id, std::string_view device_id) {
  return fmt::format("{}:{}", user_id, device_id);
}

db::Blob blob_of(std::string_view text) { return db::Blob{crypto::as_bytes(text)}; }

// A pointer row of the current form (key bound as a BLOB), or of the early form whose key
// was bound as TEXT: databases made before still find their keys.
CoreResult<std::optional<crypto::Bytes>> read_pointer(db::Connection& db, std::string_view key) {
  auto current = read_device_sig_pub(db, crypto::as_bytes(key));
  // An error and a found row both return at once; only a successful lookup with no row goes on to
  // the early form.
  if (!current || *current) return current;
  // SQLite never treats a TEXT value as equal to a BLOB, even with the same bytes, so the early
  // rows need this second lookup.
  return db::mls_kv_get(db, kDeviceSigPubScope, key);
}

// Writes the BLOB form only, which is the form that read_pointer tries first.
CoreResult<void> write_pointer(db::Connection& db, std::string_view key, crypto::ByteView public_key) {
  return db::mls_kv_put(db, kDeviceSigPubScope, blob_of(key), public_key);
}

// The raw value of a key pair's row: the current key form first, then the forms early
// databases wrote (the library's scope with the id as a bare array of numbers; a scope of
// its own with the raw id).
CoreResult<std::optional<crypto::Bytes>> read_key_pair_row(db::Connection& db, crypto::ByteView public_key,
                                                           SignatureScheme scheme) {
  auto current = db::mls_kv_library_get(db, signature_key_pair_row_key(public_key, scheme));
  // A database error stops the search, so it is not mistaken for a missing key, which would lead
  // load_device_signer to generate a new one.
  if (!current || *current) return current;
  const crypto::Bytes id = grovekit::signature_key_pair_id(public_key, scheme);
  grovekit::JsonOut bare;
  bare.bytes(id);
  auto bare_row = db::mls_kv_library_get(db, grovekit::mls_kv_key("SignatureKeyPair", crypto::as_bytes(bare.view())));
  if (!bare_row || *bare_row) return bare_row;
  return db::mls_kv_get(db, kEarlyKeyPairScope, db::Blob{id});
}

CoreError sig_key_store_sqlite(const CoreError& error) { return sig_key_store_error("sqlite: " + error.text()); }

}  // namespace

std::string_view signature_scheme_log_name(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::ECDSA_SECP256R1_SHA256: return "ECDSA_SECP256R1_SHA256";
    case SignatureScheme::ECDSA_SECP384R1_SHA384: return "ECDSA_SECP384R1_SHA384";
    case SignatureScheme::ECDSA_SECP521R1_SHA512: return "ECDSA_SECP521R1_SHA512";
    case SignatureScheme::ED25519: return "ED25519";
    case SignatureScheme::ED448: return "ED448";
    case SignatureScheme::MLDSA44: return "MLDSA44";
    case SignatureScheme::MLDSA65: return "MLDSA65";
    case SignatureScheme::MLDSA87: return "MLDSA87";
  }
  // Reached for a value outside the listed enumerators. Leaving out a default case lets compilers
  // warn when a new scheme is not handled above.
  return "UNKNOWN";
}

CoreError sig_key_store_error(std::string_view storage_error_text) {
  return CoreError::message(fmt::format("sig key store: {}", storage_error_text));
}

// Writers and the first lookup in read_key_pair_row both build the key here, so a change to it
// would hide the pairs already stored.
crypto::Bytes signature_key_pair_row_key(crypto::ByteView public_key, SignatureScheme scheme) {
  return grovekit::mls_kv_key("SignatureKeyPair", crypto::as_bytes(grovekit::signature_key_pair_key(public_key, scheme)));
}

CoreResult<std::optional<crypto::Bytes>> read_device_sig_pub(db::Connection& db, crypto::ByteView key) {
  return db::mls_kv_get(db, kDeviceSigPubScope, db::Blob{key});
}

// Three outcomes must be kept apart: an error for a failed query or unreadable JSON, an empty
// optional when no form of the row exists, and otherwise the pair.
CoreResult<std::optional<SignatureKeyPair>> read_signature_key_pair(db::Connection& db, crypto::ByteView public_key,
                                                                    SignatureScheme scheme) {
  auto stored = read_key_pair_row(db, public_key, scheme);
  if (!stored) return std::unexpected(sig_key_store_sqlite(stored.error()));
  if (!*stored) return std::optional<SignatureKeyPair>{};
  // The stored JSON holds the private key; the exactly sized vector is adopted into a
  // wiping buffer, so no unwiped copy stays behind.
  const crypto::SecretBytes text = crypto::SecretBytes::adopt(std::move(**stored));
  auto pair = SignatureKeyPair::read_stored_text(text.view());
  if (!pair) return std::unexpected(sig_key_store_error("json: " + pair.error()));
  return std::optional<SignatureKeyPair>(std::move(*pair));
}

// Returns the stored key if there is one, otherwise creates and stores a new one, so a call can
// write to the database. Query and parse failures are returned and never lead to a new key.
CoreResult<SignatureKeyPair> load_device_signer(db::Connection& db, SignerCache& cache, std::string_view user_id,
                                                std::string_view device_id, SignatureScheme scheme) {
  const std::string record_key = scheme_record_key(user_id, device_id, scheme);
  auto public_key = read_pointer(db, record_key);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  if (!*public_key && scheme == SignatureScheme::ED25519) {
    // The older record form, still read for Ed25519.
    public_key = read_pointer(db, older_record_key(user_id, device_id));
    if (!public_key) return std::unexpected(std::move(public_key.error()));
  }
  // A pointer whose pair is gone does not end the call: it is logged, then control falls through
  // to generation, which overwrites the pointer.
  if (*public_key) {
    auto stored = read_signature_key_pair(db, **public_key, scheme);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::move(**stored);
    diag_logf("[mls] stable device signer pub present but private missing for {}:{} ({}) \u2014 regenerating", user_id,
              device_id, signature_scheme_log_name(scheme));
  }

  // Cleared before the rows change, so that a signer for the previous key is not handed out for
  // this device once the new key is in place.
  clear_signer_cache(cache);
  auto created = grovekit::generate_signature_key_pair(scheme);
  if (!created) {
    return std::unexpected(CoreError::message(fmt::format("sig key gen: {}", crypto::crypto_error_name(created.error()))));
  }
  const crypto::SecretBytes stored_bytes = created->stored_text();
  // The pair is stored before the pointer. If the second write fails, an unused pair is left over,
  // not a pointer to a key that was never saved.
  if (auto put = db::mls_kv_library_put(db, signature_key_pair_row_key(created->public_key(), scheme), stored_bytes);
      !put) {
    return std::unexpected(sig_key_store_sqlite(put.error()));
  }
  if (auto put = write_pointer(db, record_key, created->public_key()); !put) return std::unexpected(std::move(put.error()));
  // Ed25519 also gets the older pointer, so both lookups lead to the same new key.
  if (scheme == SignatureScheme::ED25519) {
    if (auto put = write_pointer(db, older_record_key(user_id, device_id), created->public_key()); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  return std::move(*created);
}

// Installs an existing pair as the device's key without ever replacing another one. The pair's own
// scheme decides which pointer is checked and written.
CoreResult<void> adopt_device_signer(db::Connection& db, SignerCache& cache, std::string_view user_id,
                                     std::string_view device_id, const SignatureKeyPair& key_pair) {
  const SignatureScheme scheme = key_pair.signature_scheme();
  const std::string record_key = scheme_record_key(user_id, device_id, scheme);
  auto present = read_pointer(db, record_key);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) {
    // Adopting the same key again succeeds and writes nothing, so the call can be repeated.
    if (**present == key_pair.public_key()) return {};
    return std::unexpected(sig_key_store_error(fmt::format("{}:{} already signs with another {} key", user_id, device_id,
                                                           signature_scheme_log_name(scheme))));
  }
  clear_signer_cache(cache);
  const crypto::SecretBytes stored_bytes = key_pair.stored_text();
  if (auto put = db::mls_kv_library_put(db, signature_key_pair_row_key(key_pair.public_key(), scheme), stored_bytes);
      !put) {
    return std::unexpected(sig_key_store_sqlite(put.error()));
  }
  return write_pointer(db, record_key, key_pair.public_key());
}

// Returns null, not an error, when the pair is of another scheme, the private key is not of seed
// length or the expansion fails.
CachedSigner cached_mldsa44_signer(SignerCache& cache, const SignatureKeyPair& key_pair) {
  if (key_pair.signature_scheme() != SignatureScheme::MLDSA44) return nullptr;
  {
    // The inner block ends the lock before the costly expansion. Two threads may therefore expand
    // the same key; the later insert wins, and both handles stay usable.
    std::lock_guard lock(cache.mutex);
    auto known = cache.by_key.find(key_pair.public_key());
    if (known != cache.by_key.end()) return known->second;
  }
  if (key_pair.private_key().size() != crypto::mldsa::kSeedSize) return nullptr;
  // Expanded outside the lock; SigningKey wipes its own memory when the last handle goes.
  auto expanded = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, key_pair.private_key());
  if (!expanded) return nullptr;
  CachedSigner signer = std::make_shared<const crypto::mldsa::SigningKey>(std::move(*expanded));
  std::lock_guard lock(cache.mutex);
  // A full cache is emptied instead of evicting one entry. Both maps go together because by_device
  // entries lead into by_key. Signers already handed out live on through their shared_ptr.
  if (cache.by_key.size() >= kSignerCacheCapacity) {
    cache.by_key.clear();
    cache.by_device.clear();
  }
  cache.by_key.insert_or_assign(key_pair.public_key(), signer);
  return signer;
}

// Expands the key anew on each call and returns it by value; the result is not put in the cache.
// Like load_device_signer, it can generate and store a key.
CoreResult<crypto::mldsa::SigningKey> load_device_mldsa_signer(db::Connection& db, SignerCache& cache,
                                                               std::string_view user_id, std::string_view device_id) {
  auto pair = load_device_signer(db, cache, user_id, device_id, SignatureScheme::MLDSA44);
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (pair->private_key().size() != crypto::mldsa::kSeedSize) {
    return std::unexpected(CoreError::message("device ML-DSA signing key is not a 32-byte seed"));
  }
  auto expanded = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, pair->private_key());
  if (!expanded) return std::unexpected(CoreError::message("device ML-DSA signing key is not a 32-byte seed"));
  return std::move(*expanded);
}

// A lookup in memory only: null means not cached, and says nothing about whether the database
// holds a key.
CachedSigner cached_device_signer(SignerCache& cache, std::string_view user_id, std::string_view device_id) {
  std::lock_guard lock(cache.mutex);
  auto device = cache.by_device.find(std::pair<std::string, std::string>(user_id, device_id));
  if (device == cache.by_device.end()) return nullptr;
  auto key = cache.by_key.find(device->second);
  // A device entry can outlive its key, because cache_device_signer fills the two maps under
  // separate locks and a clear may fall between them. That case counts as a miss.
  return key == cache.by_key.end() ? nullptr : key->second;
}

CachedSigner cache_device_signer(SignerCache& cache, std::string_view user_id, std::string_view device_id,
                                 const SignatureKeyPair& key_pair) {
  CachedSigner signer = cached_mldsa44_signer(cache, key_pair);
  if (!signer) return nullptr;
  // cached_mldsa44_signer takes and releases the same mutex itself, so this lock is taken only
  // after it has returned.
  std::lock_guard lock(cache.mutex);
  cache.by_device.insert_or_assign(std::pair<std::string, std::string>(user_id, device_id), key_pair.public_key());
  return signer;
}

// The signer is dereferenced without a check, so callers must rule out the null that the lookups
// above can return.
crypto::Bytes sign_with_cached_signer(const CachedSigner& signer, crypto::ByteView message) {
  return crypto::mldsa_sign(*signer, message);
}

void clear_signer_cache(SignerCache& cache) {
  std::lock_guard lock(cache.mutex);
  cache.by_device.clear();
  cache.by_key.clear();
}

std::size_t signer_cache_size(SignerCache& cache) {
  std::lock_guard lock(cache.mutex);
  // Counts distinct keys, not devices: two devices that share a key count as one.
  return cache.by_key.size();
}

}  // namespace venlox::core
