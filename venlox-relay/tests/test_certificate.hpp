/*
 * Generates a fresh key on each call, builds a certificate around it in memory with OpenSSL, and
 * returns both encoded in buffers the caller owns.
 */
#pragma once
// Self-signed ECDSA P-256 certificates for the relay tests, as relays carry them: the DER
// certificate and the PKCS#8 DER key. `valid_days` below zero gives one that has expired.
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "venlox/crypto/bytes.hpp"

namespace venlox::relay::testing {

struct TestIdentity {
  crypto::Bytes certificate_der;
  crypto::Bytes private_key_der;  // PKCS#8
};

inline TestIdentity make_test_identity(long valid_days = 30) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  if (valid_days >= 0) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_days * 86400L);
  } else {
    // Starting a day before the end keeps the period in order: -1 gives a validity from two days
    // ago to one day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), (valid_days - 1) * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_days * 86400L);
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("venlox-relay"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // The signature covers the fields above, so they must all be set first.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  TestIdentity out;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  out.certificate_der.assign(der, der + n);
  OPENSSL_free(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key.get()),
                                                                                &PKCS8_PRIV_KEY_INFO_free);
  // A null pointer makes the encoder allocate the buffer; a non-null one would be written through,
  // here into memory already freed.
  der = nullptr;
  n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  out.private_key_der.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace venlox::relay::testing
