#pragma once
// The device's stable signing key pairs, one per signature scheme, kept in the account's
// database, and the account's cache of expanded ML-DSA-44 keys (DsState::signers) that lets
// a request be signed without touching the database.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grovekit/signature.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::core {

inline constexpr std::string_view kDeviceSigPubScope = "VenloxDeviceSigPub";
inline constexpr std::size_t kSignerCacheCapacity = 8;

// The name a scheme has in log lines ("MLDSA44", "ED25519", ...).
std::string_view signature_scheme_log_name(grovekit::SignatureScheme scheme);

// The stored key pair of (user, device, scheme), created and stored when there is none
// (or when its public-key record survived without the private part). Runs while the
// caller holds the database slot. A newly made pair empties `cache`.
CoreResult<grovekit::SignatureKeyPair> load_device_signer(db::Connection& db, SignerCache& cache,
                                                          std::string_view user_id,
                                                          std::string_view device_id,
                                                          grovekit::SignatureScheme scheme);

// Makes a key pair made before its account existed (a bot host's, whose account the service
// creates only after the request its key went out with) the stored pair of (user, device,
// scheme). The same pair again changes nothing; another pair where one is stored is refused
// ("sig key store: <user>:<device> already signs with another <scheme> key"), so no key the
// service knows is replaced behind its back. Runs while the caller holds the database slot.
CoreResult<void> adopt_device_signer(db::Connection& db, SignerCache& cache, std::string_view user_id,
                                     std::string_view device_id, const grovekit::SignatureKeyPair& key_pair);

// The row key of a key pair among the group library's rows (venlox/core/db/mls_kv.hpp):
// the label "SignatureKeyPair", the pair's storage id (public key, the library's label,
// scheme) as {"value":[...]}, the format version. The library reads the pairs its groups
// sign with from the same row.
crypto::Bytes signature_key_pair_row_key(crypto::ByteView public_key, grovekit::SignatureScheme scheme);

// The public key a pointer row (scope "VenloxDeviceSigPub", key compared as a BLOB) holds,
// or none.
CoreResult<std::optional<crypto::Bytes>> read_device_sig_pub(db::Connection& db, crypto::ByteView key);

// The stored key pair of a public key and scheme, or none. Rows that databases made before
// the current key form hold are found too. An unreadable row is "sig key store: {}".
CoreResult<std::optional<grovekit::SignatureKeyPair>> read_signature_key_pair(db::Connection& db,
                                                                              crypto::ByteView public_key,
                                                                              grovekit::SignatureScheme scheme);
// "sig key store: " and the storage error's text.
CoreError sig_key_store_error(std::string_view storage_error_text);

// The expanded ML-DSA-44 key of the pair from the cache, expanded and cached on a miss; none
// for another scheme or a private key that is not a 32-byte seed. The ninth distinct key
// empties the cache first.
CachedSigner cached_mldsa44_signer(SignerCache& cache, const grovekit::SignatureKeyPair& key_pair);
// The device's ML-DSA-44 signing key, expanded from its seed (the cache is not used).
CoreResult<crypto::mldsa::SigningKey> load_device_mldsa_signer(db::Connection& db, SignerCache& cache,
                                                               std::string_view user_id, std::string_view device_id);

// The cached expanded key of (user, device), or none.
CachedSigner cached_device_signer(SignerCache& cache, std::string_view user_id, std::string_view device_id);
// Expands and caches an ML-DSA-44 pair with a 32-byte seed; none for anything else.
CachedSigner cache_device_signer(SignerCache& cache, std::string_view user_id, std::string_view device_id,
                                 const grovekit::SignatureKeyPair& key_pair);
// The 2,420-byte hedged ML-DSA-44 signature with the empty context.
crypto::Bytes sign_with_cached_signer(const CachedSigner& signer, crypto::ByteView message);
// Empties the cache; called whenever the account database connection goes away.
void clear_signer_cache(SignerCache& cache);
// How many expanded keys the cache holds (for tests and diagnostics).
std::size_t signer_cache_size(SignerCache& cache);

}  // namespace venlox::core
