/*
 * Builds client and server OpenSSL contexts that share one version-range and group-preference
 * setup, and reports which group a connection settled on. Both public constructors go through
 * build_context, which aborts the process on failure, so callers never receive a null context. The
 * provider is installed before the context is created, because OpenSSL collects provider groups
 * inside SSL_CTX_new.
 */
#include "venlox/tls/tls_config.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/objects.h>

#include "venlox/tls/hybrid_group.hpp"

namespace venlox::tls {

namespace {

int protocol_number(TlsVersion v) { return v == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "venlox: TLS configuration refused by the TLS library (%s)\n", what);
  std::abort();
}

SslCtxPtr build_context(const SSL_METHOD* method, std::span<const TlsVersion> versions) {
  install_tls_provider_once();
  if (versions.empty()) broken_invariant("no protocol version");
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) broken_invariant("context");
  // The bounds start inverted so that the first version moves them into place: {Tls13} gives 1.3
  // to 1.3, {Tls13, Tls12} gives 1.2 to 1.3. An empty list would leave them inverted, hence the
  // earlier check.
  int lowest = TLS1_3_VERSION;
  int highest = TLS1_2_VERSION;
  for (TlsVersion v : versions) {
    lowest = std::min(lowest, protocol_number(v));
    highest = std::max(highest, protocol_number(v));
  }
  if (!SSL_CTX_set_min_proto_version(ctx.get(), lowest) || !SSL_CTX_set_max_proto_version(ctx.get(), highest)) {
    broken_invariant("protocol versions");
  }
  if (!apply_group_preference(ctx.get())) broken_invariant("key-exchange groups");
  return ctx;
}

}  // namespace

bool apply_group_preference(SSL_CTX* ctx) {
  install_tls_provider_once();
  return SSL_CTX_set1_groups_list(ctx, std::string(kGroupPreference).c_str()) == 1;
}

SslCtxPtr tls_client_config(std::span<const TlsVersion> versions) { return build_context(TLS_client_method(), versions); }
SslCtxPtr tls_server_config(std::span<const TlsVersion> versions) { return build_context(TLS_server_method(), versions); }

std::string negotiated_group_name(const SSL* ssl) {
  const int nid = SSL_get_negotiated_group(const_cast<SSL*>(ssl));
  if (nid == 0 || nid == NID_undef) return {};
  // Groups OpenSSL has no object for come back as the unknown marker with the code point.
  if ((nid & TLSEXT_nid_unknown) != 0) {
    // The low 16 bits carry the code point; one without a known name is returned as hex, such as
    // "0x0100".
    if ((nid & 0xFFFF) == kX25519MlKem768CodePoint) return std::string(kX25519MlKem768GroupName);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%04X", nid & 0xFFFF);
    return buffer;
  }
  const char* name = OBJ_nid2sn(nid);
  return name ? name : std::string();
}

}  // namespace venlox::tls
