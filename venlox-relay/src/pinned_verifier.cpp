#include "venlox/relay/pinned_verifier.hpp"

#include <algorithm>
#include <mutex>

#include <openssl/x509.h>

#include "venlox/crypto/hash.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::relay {

namespace {

// Where a check lives on an OpenSSL context, and where a refusal's text is kept on a
// connection: ex_data indices registered once per process (a true library initialisation).
struct ExDataIndices {
  int ctx_check = -1;
  int ssl_refusal = -1;
};

void free_check(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CertificateCheck*>(ptr); }
void free_refusal(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

const ExDataIndices& ex_data_indices() {
  static std::once_flag once;
  static ExDataIndices indices;
  std::call_once(once, [] {
    indices.ctx_check = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_check);
    indices.ssl_refusal = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_refusal);
  });
  return indices;
}

int run_check(X509_STORE_CTX* store, void* arg) {
  const auto& check = *static_cast<const CertificateCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  std::string refusal = "no certificate presented";
  if (leaf != nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(leaf, &der);
    if (length > 0) {
      auto checked = check(crypto::ByteView(der, static_cast<std::size_t>(length)));
      OPENSSL_free(der);
      if (checked) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      }
      refusal = std::move(checked.error());
    }
  }
  if (ssl != nullptr) {
    auto* kept = static_cast<std::string*>(SSL_get_ex_data(ssl, ex_data_indices().ssl_refusal));
    if (kept == nullptr) {
      kept = new std::string;
      SSL_set_ex_data(ssl, ex_data_indices().ssl_refusal, kept);
    }
    *kept = std::move(refusal);
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::shared_ptr<const PinnedServerCertVerifier> pinned_server_cert_verifier(crypto::Bytes certificate_der) {
  tls::install_tls_provider_once();
  return std::make_shared<const PinnedServerCertVerifier>(PinnedServerCertVerifier{std::move(certificate_der)});
}

std::shared_ptr<const FingerprintPinnedVerifier> fingerprint_pinned_verifier(
    const std::array<std::uint8_t, 32>& fingerprint) {
  tls::install_tls_provider_once();
  return std::make_shared<const FingerprintPinnedVerifier>(FingerprintPinnedVerifier{fingerprint});
}

std::expected<void, std::string> verify_server_cert(const PinnedServerCertVerifier& verifier,
                                                    crypto::ByteView end_entity) {
  if (std::ranges::equal(verifier.pinned, end_entity)) return {};
  return std::unexpected(std::string(kPinMismatch));
}

std::expected<void, std::string> verify_server_cert(const FingerprintPinnedVerifier& verifier,
                                                    crypto::ByteView end_entity) {
  const crypto::Bytes digest = crypto::hash(crypto::HashAlg::Sha256, end_entity);
  if (std::ranges::equal(verifier.fingerprint, digest)) return {};
  return std::unexpected(std::string(kFingerprintMismatch));
}

CertificateCheck certificate_check(std::shared_ptr<const PinnedServerCertVerifier> verifier) {
  return [verifier = std::move(verifier)](crypto::ByteView der) { return verify_server_cert(*verifier, der); };
}

CertificateCheck certificate_check(std::shared_ptr<const FingerprintPinnedVerifier> verifier) {
  return [verifier = std::move(verifier)](crypto::ByteView der) { return verify_server_cert(*verifier, der); };
}

void install_certificate_check(SSL_CTX* ctx, CertificateCheck check) {
  auto* held = new CertificateCheck(std::move(check));
  // The context owns the check from here on (freed with it, or when another replaces it).
  delete static_cast<CertificateCheck*>(SSL_CTX_get_ex_data(ctx, ex_data_indices().ctx_check));
  SSL_CTX_set_ex_data(ctx, ex_data_indices().ctx_check, held);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, run_check, held);
}

std::string openssl_refusal(const SSL* ssl) {
  const auto* kept = static_cast<const std::string*>(SSL_get_ex_data(ssl, ex_data_indices().ssl_refusal));
  return kept ? *kept : std::string();
}

}  // namespace venlox::relay
