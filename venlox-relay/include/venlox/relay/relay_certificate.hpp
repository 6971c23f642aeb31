#pragma once
// A relay's own TLS identity: a fresh ECDSA P-256 key and a self-signed certificate with the
// one name "venlox-relay", valid from 1975 to 4096 (trust rests on pins, not on dates), its
// serial taken from the SHA-256 of the public key. The key is PKCS#8 DER.
#include <expected>
#include <string>

#include "venlox/crypto/bytes.hpp"

namespace venlox::relay {

struct RelayCertificate {
  crypto::Bytes certificate_der;
  crypto::Bytes private_key_der;
};

std::expected<RelayCertificate, std::string> generate_relay_certificate();

}  // namespace venlox::relay
