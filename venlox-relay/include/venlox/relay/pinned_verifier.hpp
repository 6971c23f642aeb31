#pragma once
// The only certificate checks made towards relays: the server must present exactly the
// pinned certificate (by its bytes, or by the SHA-256 of its bytes). Nothing else about the
// certificate is looked at — chain, name, validity period — because trust in a relay rests
// on where the pin came from. The handshake signatures stay the TLS library's to check, so
// a peer presenting the pinned certificate must also hold its key.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "venlox/crypto/bytes.hpp"

namespace venlox::relay {

inline constexpr std::string_view kPinMismatch = "relay cert does not match pin";
inline constexpr std::string_view kFingerprintMismatch = "next-hop cert does not match the pinned fingerprint";

struct PinnedServerCertVerifier {
  crypto::Bytes pinned;  // the whole DER certificate
};

struct FingerprintPinnedVerifier {
  std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 of the DER certificate
};

std::shared_ptr<const PinnedServerCertVerifier> pinned_server_cert_verifier(crypto::Bytes certificate_der);
std::shared_ptr<const FingerprintPinnedVerifier> fingerprint_pinned_verifier(
    const std::array<std::uint8_t, 32>& fingerprint);

// Checks the end-entity certificate; the error is the refusal's text.
std::expected<void, std::string> verify_server_cert(const PinnedServerCertVerifier& verifier, crypto::ByteView end_entity);
std::expected<void, std::string> verify_server_cert(const FingerprintPinnedVerifier& verifier,
                                                    crypto::ByteView end_entity);

// A verifier in the form the transports take it: the end-entity DER in, the refusal's text
// out. The QUIC endpoint hands it GnuTLS's peer certificate; the OpenSSL adapter below
// hands it OpenSSL's.
using CertificateCheck = std::function<std::expected<void, std::string>(crypto::ByteView end_entity)>;
CertificateCheck certificate_check(std::shared_ptr<const PinnedServerCertVerifier> verifier);
CertificateCheck certificate_check(std::shared_ptr<const FingerprintPinnedVerifier> verifier);

// The OpenSSL adapter: installs `check` as the context's whole certificate verification.
// The check's refusal text is kept with the connection (openssl_refusal reads it).
void install_certificate_check(SSL_CTX* ctx, CertificateCheck check);
// The text the installed check refused this connection's certificate with, if it did.
std::string openssl_refusal(const SSL* ssl);

}  // namespace venlox::relay
