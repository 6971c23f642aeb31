#pragma once
// The self-signed certificate the HTTPS port presents: ECDSA P-256, CN and SAN
// "localhost" plus IP 127.0.0.1, valid for 30 days. It is kept in the state folder so
// that a restart keeps the same fingerprint.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "venlox/crypto/bytes.hpp"

namespace venlox::testbed {

struct TlsIdentity {
  std::string certificate_pem;
  crypto::SecretBytes private_key_pem;
  std::vector<std::uint8_t> certificate_der;
  std::array<std::uint8_t, 32> certificate_sha256{};
};

// Who a certificate says it is, and the files it is kept in: "<stem>cert.pem", "<stem>key.pem".
struct TlsNames {
  std::string file_stem;
  std::string common_name = "localhost";
  std::string subject_alt_names = "DNS:localhost,IP:127.0.0.1";  // as OpenSSL's configuration writes them
};

// Reuses <dir>/cert.pem and <dir>/key.pem when they are present and the certificate is
// valid for at least another day; otherwise makes a new pair and stores it (0600).
std::expected<TlsIdentity, std::string> load_or_create_tls_identity(const std::filesystem::path& dir);
// The same for another certificate of the state folder, named as `names` says.
std::expected<TlsIdentity, std::string> load_or_create_tls_identity(const std::filesystem::path& dir,
                                                                    const TlsNames& names);

// SHA-256 over the DER of a PEM certificate (what clients pin).
std::expected<std::array<std::uint8_t, 32>, std::string> certificate_pem_sha256(std::string_view pem);

}  // namespace venlox::testbed
