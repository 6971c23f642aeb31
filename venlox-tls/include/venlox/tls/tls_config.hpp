#pragma once
// OpenSSL configuration for every TLS connection the program makes or accepts over TCP:
// the hybrid group installed once per process as an in-process provider, and client and
// server contexts that offer X25519MLKEM768 first.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace venlox::tls {

// Installs the provider that carries X25519MLKEM768 into OpenSSL's default library
// context (next to OpenSSL's own default provider), once per process; later calls return
// at once. Every TLS context built after it (ours, libcurl's) can negotiate the group.
void install_tls_provider_once();

// The key-exchange preference handed to OpenSSL: the hybrid group, then X25519,
// secp256r1 and secp384r1.
inline constexpr std::string_view kGroupPreference = "X25519MLKEM768:X25519:P-256:P-384";

// Sets kGroupPreference on a context (libcurl's, or one of ours). False when OpenSSL
// refuses the list, which means the provider is missing.
bool apply_group_preference(SSL_CTX* ctx);

enum class TlsVersion { Tls13, Tls12 };

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client or server context restricted to the listed versions (non-empty), with the
// group preference set; certificate checks are the caller's. A context OpenSSL refuses is
// a broken invariant of the program and aborts it.
SslCtxPtr tls_client_config(std::span<const TlsVersion> versions);
SslCtxPtr tls_server_config(std::span<const TlsVersion> versions);

// The key-exchange group a finished handshake used: "X25519MLKEM768", "X25519",
// "prime256v1", ...; empty before the handshake.
std::string negotiated_group_name(const SSL* ssl);

}  // namespace venlox::tls
