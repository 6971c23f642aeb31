#pragma once
// The built-in web-PKI trust anchors: the Mozilla root program's certificates as the
// build machine's ca-certificates package shipped them, compiled into the program.
#include <vector>

#include <openssl/x509.h>

#include "venlox/crypto/bytes.hpp"

namespace venlox::tls {

// The anchors as DER certificates, parsed once.
const std::vector<crypto::Bytes>& builtin_root_certificates();

// A new certificate store holding the built-in anchors; the caller owns it.
X509_STORE* new_builtin_root_store();

}  // namespace venlox::tls
