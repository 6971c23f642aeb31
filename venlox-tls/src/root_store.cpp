/*
 * Parses a PEM bundle into DER byte strings on first use, keeps them for the life of the process,
 * and builds a new OpenSSL store from them on each request; the caller owns that store.
 */
#include "venlox/tls/root_store.hpp"

#include <string_view>

#include <openssl/pem.h>

namespace venlox::tls {

namespace detail {
extern const std::string_view kBuiltinRootBundle;
}

const std::vector<crypto::Bytes>& builtin_root_certificates() {
  static const std::vector<crypto::Bytes> roots = [] {
    std::vector<crypto::Bytes> out;
    BIO* bio = BIO_new_mem_buf(detail::kBuiltinRootBundle.data(), static_cast<int>(detail::kBuiltinRootBundle.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      unsigned char* der = nullptr;
      // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
      // the copy.
      const int length = i2d_X509(cert, &der);
      if (length > 0) out.emplace_back(der, der + length);
      OPENSSL_free(der);
      X509_free(cert);
    }
    BIO_free(bio);
    return out;
  }();
  return roots;
}

X509_STORE* new_builtin_root_store() {
  X509_STORE* store = X509_STORE_new();
  for (const auto& der : builtin_root_certificates()) {
    const unsigned char* p = der.data();
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      // The store takes its own reference, so this one is still released.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  return store;
}

}  // namespace venlox::tls
