/*
 * Builds delivery-service POST calls signed with an ML-DSA-44 key, for tests that need a device
 * the server can recognise. Each SigningDevice generates its own key pair on construction;
 * seed_record() exports the public half with the two ids, and call() signs with the private seed.
 * The server therefore needs the record of the same object whose calls it is to accept.
 */
#pragma once
// A device with its request-signing key, signing delivery-service requests as the program does.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testbed_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/signed_request.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"

namespace venlox::testbed::testing {

struct SigningDevice {
  std::string user_id;
  std::string device_id;
  crypto::mldsa::KeyPair pair = *crypto::mldsa::generate(crypto::mldsa::ParameterSet::MlDsa44);

  nlohmann::json seed_record() const {
    return {{"user_id", user_id}, {"device_id", device_id}, {"public_key", api::base64_encode(pair.public_key)}};
  }
  HttpCall call(std::string base_url, std::string_view path, const nlohmann::json& body, std::int64_t timestamp) const {
    const std::string text = body.dump();
    // The signature covers the path without base_url, and the very text that is sent as the body.
    // Dumping the JSON once keeps the signed and the sent bytes identical.
    const std::string canonical = core::ds_canonical_string(
        "POST", path, timestamp, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    auto key = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, pair.seed.view());
    const auto signature = crypto::mldsa_sign(*key, crypto::as_bytes(canonical));
    return {.method = "POST",
            .url = base_url + std::string(path),
            .body = text,
            .headers = {"Content-Type: application/json", "X-Venlox-User: " + user_id, "X-Venlox-Device: " + device_id,
                        "X-Venlox-Timestamp: " + std::to_string(timestamp),
                        "X-Venlox-Signature: " + api::base64_encode(signature)}};
  }
};

// Whole seconds, for the timestamp argument of call().
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace venlox::testbed::testing
