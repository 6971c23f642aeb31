#include "venlox/core/ds/device_signer.hpp"

#include <mutex>
#include <utility>

#include <fmt/core.h>

#include <grovekit/storage.hpp>
#include <grovekit/stored_json.hpp>

#include "venlox/core/db/mls_kv.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/crypto/mldsa_sign.hpp"

namespace venlox::core {

namespace {

using grovekit::SignatureKeyPair;
using grovekit::SignatureScheme;

using db::mls_kv_get;
using db::mls_kv_put;

std::string scheme_record_key(std::string_view user_id, std::string_view device_id, SignatureScheme scheme) {
  return fmt::format("{}:{}:{}", user_id, device_id, static_cast<unsigned>(scheme));
}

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
  return "UNKNOWN";
}

crypto::Bytes signature_key_pair_row_key(crypto::ByteView public_key, SignatureScheme scheme) {
  grovekit::JsonOut key;
  key.bytes(grovekit::signature_key_pair_id(public_key, scheme));
  return grovekit::mls_kv_key("SignatureKeyPair", crypto::as_bytes(key.view()));
}

CoreResult<std::optional<SignatureKeyPair>> read_signature_key_pair(db::Connection& db, crypto::ByteView public_key,
                                                                    SignatureScheme scheme) {
  auto stored = db::mls_kv_library_get(db, signature_key_pair_row_key(public_key, scheme));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<SignatureKeyPair>{};
  // The stored JSON holds the private key; the exactly sized vector is adopted into a
  // wiping buffer, so no unwiped copy stays behind.
  const crypto::SecretBytes text = crypto::SecretBytes::adopt(std::move(**stored));
  auto pair = SignatureKeyPair::from_stored_text(text.view());
  if (!pair) return std::unexpected(CoreError::serialization("stored signature key pair does not decode"));
  return std::optional<SignatureKeyPair>(std::move(*pair));
}

CoreResult<SignatureKeyPair> load_device_signer(db::Connection& db, SignerCache& cache, std::string_view user_id,
                                                std::string_view device_id, SignatureScheme scheme) {
  const std::string record_key = scheme_record_key(user_id, device_id, scheme);
  auto public_key = mls_kv_get(db, kDeviceSigPubScope, std::string_view(record_key));
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  if (!*public_key && scheme == SignatureScheme::ED25519) {
    // The older record form, still read for Ed25519.
    const std::string legacy_key = fmt::format("{}:{}", user_id, device_id);
    public_key = mls_kv_get(db, kDeviceSigPubScope, std::string_view(legacy_key));
    if (!public_key) return std::unexpected(std::move(public_key.error()));
  }
  if (*public_key) {
    auto stored = read_signature_key_pair(db, **public_key, scheme);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::move(**stored);
    diag_logf("[mls] stable device signer pub present but private missing for {}:{} ({}) \u2014 regenerating", user_id,
              device_id, signature_scheme_log_name(scheme));
  }

  clear_signer_cache(cache);
  auto created = grovekit::generate_signature_key_pair(scheme);
  if (!created) {
    return std::unexpected(CoreError::message(fmt::format("sig key gen: {}", crypto::crypto_error_name(created.error()))));
  }
  const crypto::SecretBytes stored_bytes = created->stored_text();
  if (auto put = db::mls_kv_library_put(db, signature_key_pair_row_key(created->public_key(), scheme), stored_bytes);
      !put) {
    return std::unexpected(std::move(put.error()));
  }
  if (auto put = mls_kv_put(db, kDeviceSigPubScope, std::string_view(record_key), created->public_key()); !put) {
    return std::unexpected(std::move(put.error()));
  }
  if (scheme == SignatureScheme::ED25519) {
    const std::string legacy_key = fmt::format("{}:{}", user_id, device_id);
    if (auto put = mls_kv_put(db, kDeviceSigPubScope, std::string_view(legacy_key), created->public_key()); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  return std::move(*created);
}

CachedSigner cached_device_signer(SignerCache& cache, std::string_view user_id, std::string_view device_id) {
  std::lock_guard lock(cache.mutex);
  auto device = cache.by_device.find(std::pair<std::string, std::string>(user_id, device_id));
  if (device == cache.by_device.end()) return nullptr;
  auto key = cache.by_key.find(device->second);
  return key == cache.by_key.end() ? nullptr : key->second;
}

CachedSigner cache_device_signer(SignerCache& cache, std::string_view user_id, std::string_view device_id,
                                 const SignatureKeyPair& key_pair) {
  if (key_pair.signature_scheme() != SignatureScheme::MLDSA44) return nullptr;
  CachedSigner signer;
  {
    std::lock_guard lock(cache.mutex);
    auto known = cache.by_key.find(key_pair.public_key());
    if (known != cache.by_key.end()) signer = known->second;
  }
  if (!signer) {
    if (key_pair.private_key().size() != crypto::mldsa::kSeedSize) return nullptr;
    // Expanded outside the lock; SigningKey wipes its own memory when the last handle goes.
    auto expanded = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, key_pair.private_key());
    if (!expanded) return nullptr;
    signer = std::make_shared<const crypto::mldsa::SigningKey>(std::move(*expanded));
    std::lock_guard lock(cache.mutex);
    if (cache.by_key.size() >= kSignerCacheCapacity) {
      cache.by_key.clear();
      cache.by_device.clear();
    }
    cache.by_key.insert_or_assign(key_pair.public_key(), signer);
  }
  std::lock_guard lock(cache.mutex);
  cache.by_device.insert_or_assign(std::pair<std::string, std::string>(user_id, device_id), key_pair.public_key());
  return signer;
}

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
  return cache.by_key.size();
}

}  // namespace venlox::core
