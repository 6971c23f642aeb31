// The hybrid group as an OpenSSL 3 provider: a key manager and a KEM named
// X25519MLKEM768, announced to libssl through the TLS-GROUP capability. libssl drives it
// as a KEM group: the client generates a key and sends its encoded public key; the server
// makes an empty key, sets the client's share on it and encapsulates (ciphertext = server
// share); the client decapsulates the server share.
#include <cstring>
#include <strings.h>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include "venlox/tls/hybrid_group.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::tls {

namespace {

constexpr const char* kProviderName = "venlox-hybrid";
constexpr const char* kAlgorithmName = "X25519MLKEM768";

// One key object: a client key pair (exchange set) or a peer's public share only.
struct HybridKey {
  std::optional<HybridClientExchange> exchange;
  crypto::Bytes peer_share;  // the client's share, on the server side
};

// ---- key manager ----

void* key_new(void*) { return new HybridKey(); }
void key_free(void* key) { delete static_cast<HybridKey*>(key); }

int key_has(const void* keydata, int selection) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->exchange) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->exchange && key->peer_share.empty()) return 0;
  return 1;
}

struct GenContext {
  int selection = 0;
};

void* gen_init(void*, int selection, const OSSL_PARAM[]) { return new GenContext{selection}; }
// libssl names the group on the generation context; there is only one, so it is accepted as is.
int gen_set_params(void*, const OSSL_PARAM[]) { return 1; }
const OSSL_PARAM* gen_settable_params(void*, void*) {
  static const OSSL_PARAM settable[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                        OSSL_PARAM_END};
  return settable;
}
void gen_cleanup(void* ctx) { delete static_cast<GenContext*>(ctx); }

void* gen(void* ctx, OSSL_CALLBACK*, void*) {
  auto* gen_ctx = static_cast<GenContext*>(ctx);
  auto* key = new HybridKey();
  // Parameter generation (the server side) gives an empty key that receives the peer's share.
  if ((gen_ctx->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return key;
  auto exchange = hybrid_client_begin();
  if (!exchange) {
    delete key;
    return nullptr;
  }
  key->exchange = std::move(*exchange);
  return key;
}

int key_get_params(void* keydata, OSSL_PARAM params[]) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS); p && !OSSL_PARAM_set_int(p, 192 * 2)) return 0;
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS); p && !OSSL_PARAM_set_int(p, 192)) return 0;
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE);
      p && !OSSL_PARAM_set_int(p, static_cast<int>(kHybridClientShareSize))) {
    return 0;
  }
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) {
    const crypto::Bytes& share = key->exchange ? key->exchange->key_share : key->peer_share;
    if (share.empty() || !OSSL_PARAM_set_octet_string(p, share.data(), share.size())) return 0;
  }
  return 1;
}
const OSSL_PARAM* key_gettable_params(void*) {
  static const OSSL_PARAM gettable[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
                                        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                        OSSL_PARAM_END};
  return gettable;
}

// The server side receives the client's share as the key's encoded public key. Its length
// and the encapsulation key's FIPS 203 check are enforced when encapsulating.
int key_set_params(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &length)) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    key->peer_share.assign(bytes, bytes + length);
  }
  return 1;
}
const OSSL_PARAM* key_settable_params(void*) {
  static const OSSL_PARAM settable[] = {OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                        OSSL_PARAM_END};
  return settable;
}

const OSSL_DISPATCH kKeyManager[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<void (*)()>(key_new)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<void (*)()>(key_free)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<void (*)()>(key_has)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, reinterpret_cast<void (*)()>(gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, reinterpret_cast<void (*)()>(gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, reinterpret_cast<void (*)()>(gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, reinterpret_cast<void (*)()>(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, reinterpret_cast<void (*)()>(gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<void (*)()>(key_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(key_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, reinterpret_cast<void (*)()>(key_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, reinterpret_cast<void (*)()>(key_settable_params)},
    {0, nullptr}};

// ---- KEM ----

struct KemContext {
  HybridKey* key = nullptr;
};

void* kem_new(void*) { return new KemContext(); }
void kem_free(void* ctx) { delete static_cast<KemContext*>(ctx); }
int kem_init(void* ctx, void* key, const OSSL_PARAM[]) {
  static_cast<KemContext*>(ctx)->key = static_cast<HybridKey*>(key);
  return 1;
}

// Server side: `out` receives the server share, `secret` the 64-byte shared secret.
int kem_encapsulate(void* ctx, unsigned char* out, std::size_t* outlen, unsigned char* secret, std::size_t* secretlen) {
  if (out == nullptr || secret == nullptr) {
    if (outlen) *outlen = kHybridServerShareSize;
    if (secretlen) *secretlen = kHybridSharedSecretSize;
    return 1;
  }
  if (*outlen < kHybridServerShareSize || *secretlen < kHybridSharedSecretSize) return 0;
  auto response = hybrid_server_respond(static_cast<KemContext*>(ctx)->key->peer_share);
  if (!response) return 0;
  std::memcpy(out, response->key_share.data(), kHybridServerShareSize);
  std::memcpy(secret, response->shared_secret.data(), kHybridSharedSecretSize);
  *outlen = kHybridServerShareSize;
  *secretlen = kHybridSharedSecretSize;
  return 1;
}

// Client side: `in` is the server share, `out` receives the 64-byte shared secret.
int kem_decapsulate(void* ctx, unsigned char* out, std::size_t* outlen, const unsigned char* in, std::size_t inlen) {
  if (out == nullptr) {
    *outlen = kHybridSharedSecretSize;
    return 1;
  }
  const HybridKey* key = static_cast<KemContext*>(ctx)->key;
  if (*outlen < kHybridSharedSecretSize || !key->exchange) return 0;
  auto secret = hybrid_client_finish(*key->exchange, crypto::ByteView(in, inlen));
  if (!secret) return 0;
  std::memcpy(out, secret->data(), kHybridSharedSecretSize);
  *outlen = kHybridSharedSecretSize;
  return 1;
}

const OSSL_DISPATCH kKem[] = {
    {OSSL_FUNC_KEM_NEWCTX, reinterpret_cast<void (*)()>(kem_new)},
    {OSSL_FUNC_KEM_FREECTX, reinterpret_cast<void (*)()>(kem_free)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, reinterpret_cast<void (*)()>(kem_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, reinterpret_cast<void (*)()>(kem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, reinterpret_cast<void (*)()>(kem_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, reinterpret_cast<void (*)()>(kem_decapsulate)},
    {0, nullptr}};

// ---- provider ----

const OSSL_ALGORITHM kKeyManagers[] = {{kAlgorithmName, "provider=venlox-hybrid", kKeyManager, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kKems[] = {{kAlgorithmName, "provider=venlox-hybrid", kKem, nullptr},
                                {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM* query_operation(void*, int operation, int* no_cache) {
  *no_cache = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT: return kKeyManagers;
    case OSSL_OP_KEM: return kKems;
    default: return nullptr;
  }
}

// The TLS-GROUP capability: TLS 1.3 only, never DTLS.
unsigned int group_id = kX25519MlKem768CodePoint;
unsigned int group_security_bits = 192;
int group_min_tls = TLS1_3_VERSION;
int group_max_tls = 0;
int group_min_dtls = -1;
int group_max_dtls = -1;
int group_is_kem = 1;
char group_name[] = "X25519MLKEM768";

const OSSL_PARAM kGroupCapability[] = {
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, group_name, sizeof group_name),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, group_name, sizeof group_name),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, group_name, sizeof group_name),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &group_id),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &group_security_bits),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &group_min_tls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &group_max_tls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &group_min_dtls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &group_max_dtls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &group_is_kem),
    OSSL_PARAM_END};

int get_capabilities(void*, const char* capability, OSSL_CALLBACK* callback, void* arg) {
  if (strcasecmp(capability, "TLS-GROUP") == 0) return callback(kGroupCapability, arg);
  return 0;
}

const OSSL_DISPATCH kProvider[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(query_operation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<void (*)()>(get_capabilities)},
    {0, nullptr}};

int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProvider;
  *provctx = nullptr;
  return 1;
}

// The load references of OpenSSL's default library context, which is process-wide.
struct LoadedProviders {
  OSSL_PROVIDER* standard = nullptr;
  OSSL_PROVIDER* hybrid = nullptr;
};
LoadedProviders loaded_providers;

// Run by OpenSSL's own exit clean-up before it frees its provider store: a provider still
// holding our load reference would outlive that clean-up with everything it owns.
void unload_providers() {
  if (loaded_providers.hybrid) OSSL_PROVIDER_unload(loaded_providers.hybrid);
  if (loaded_providers.standard) OSSL_PROVIDER_unload(loaded_providers.standard);
  loaded_providers = {};
}

}  // namespace

void install_tls_provider_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading any provider explicitly switches off OpenSSL's automatic default, so the
    // default provider is loaded alongside; both stay loaded until the process exits.
    OSSL_PROVIDER_add_builtin(nullptr, kProviderName, provider_init);
    loaded_providers.standard = OSSL_PROVIDER_load(nullptr, "default");
    loaded_providers.hybrid = OSSL_PROVIDER_load(nullptr, kProviderName);
    OPENSSL_atexit(unload_providers);
  });
}

}  // namespace venlox::tls
