#include "venlox/relay/relay_certificate.hpp"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "venlox/crypto/hash.hpp"

namespace venlox::relay {

namespace {

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

crypto::Bytes der_of_public_key(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  crypto::Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::expected<RelayCertificate, std::string> generate_relay_certificate() {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> cert(X509_new());
  if (!key || !cert) return std::unexpected("could not make a P-256 key");
  X509_set_version(cert.get(), 2);
  // The serial: the first 20 bytes of the public key's SHA-256, top bit cleared (positive).
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, der_of_public_key(key.get()));
  std::array<unsigned char, 20> serial{};
  std::copy_n(digest.begin(), serial.size(), serial.begin());
  serial[0] &= 0x7F;
  Owned<BIGNUM, BN_free> serial_number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!serial_number || !BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert.get())))
    return std::unexpected("could not set the serial number");
  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z")) {
    return std::unexpected("could not set the validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("venlox relay"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:venlox-relay"));
  if (!san || !X509_add_ext(cert.get(), san.get(), -1)) return std::unexpected("could not add the subject name");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return std::unexpected("could not sign the certificate");
  RelayCertificate out;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return std::unexpected("could not encode the certificate");
  out.certificate_der.assign(der, der + n);
  OPENSSL_free(der);
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key.get()));
  der = nullptr;
  n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : 0;
  if (n <= 0) return std::unexpected("could not encode the key");
  out.private_key_der.assign(der, der + n);
  OPENSSL_cleanse(der, static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace venlox::relay
