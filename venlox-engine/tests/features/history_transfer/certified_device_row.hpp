/*
 * Makes two fresh ML-DSA-44 key pairs on each call, signs a device certificate with the account's,
 * and returns the row together with the public key that verifies it and the key that signs as the
 * device.
 */
#pragma once
// A device row whose certificate the account key really signed (issue time 42 unless told),
// with the device's own ML-DSA-44 key, so a test can sign as that device.
#include <cstdint>
#include <string>

#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"

namespace venlox::engine::history_transfer::test_support {

// The account's signing key is not kept, so a test can check the certificate but cannot issue
// another for the same account.
struct CertifiedRow {
  crypto::Bytes account_pub;
  core::DeviceRow row;
  crypto::mldsa::SigningKey device_key;
};

inline CertifiedRow certified_row(const std::string& device_id = "d2", std::uint64_t issued_at = 42) {
  auto account = crypto::mldsa::generate(crypto::mldsa::ParameterSet::MlDsa44);
  auto device_pq = crypto::mldsa::generate(crypto::mldsa::ParameterSet::MlDsa44);
  // These are 32 fixed bytes, so only the ML-DSA key can sign for the device.
  const crypto::Bytes ed25519(32, 0x11);
  // The row below must repeat exactly what is signed here: device id, both public keys, version 3
  // and issue time. A value changed in one place only breaks the certificate.
  auto statement = api::device_cert_v2_bytes(device_id, ed25519, device_pq->public_key, 3, issued_at);
  auto key = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, account->seed.view());
  const crypto::Bytes cert = crypto::mldsa_sign(*key, *statement);
  auto device_key = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, device_pq->seed.view());
  return CertifiedRow{.account_pub = account->public_key,
                      .row = core::DeviceRow{.device_id = device_id,
                                             .device_name = "Laptop",
                                             .device_cert = api::base64_encode(cert),
                                             .cert_issued_at = std::to_string(issued_at),
                                             .cert_identity_version = 3,
                                             .mls_signature_pub = api::base64_encode(ed25519),
                                             .mls_signature_pub_pq = api::base64_encode(device_pq->public_key)},
                      .device_key = std::move(*device_key)};
}

}  // namespace venlox::engine::history_transfer::test_support
