#pragma once
// Test signers for the operator's documents: an Ed25519 key and, for hybrid pins, an
// ML-DSA-44 key, both from fixed seeds, and the envelopes and pins they make.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/relay/envelope.hpp"

namespace venlox::relay::testing {

inline crypto::Bytes seed_of(std::uint8_t fill) { return crypto::Bytes(32, fill); }

template <class T>
T take(crypto::Result<T> result) {
  if (!result) ADD_FAILURE() << "fixture key: " << crypto::crypto_error_name(result.error());
  return std::move(*result);
}

struct DocumentSigner {
  explicit DocumentSigner(std::uint8_t seed = 7)
      : ed(take(crypto::Ed25519SigningKey::from_seed(seed_of(seed)))),
        mldsa(take(crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed_of(seed)))),
        mldsa_pub(take(crypto::mldsa::keygen_from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed_of(seed))).public_key) {}

  std::string ed_pin() const {
    const auto pub = ed.public_key();
    return api::base64_encode(pub);
  }
  std::string hybrid_pin() const { return ed_pin() + std::string(kPinnedMldsaMarker) + api::base64_encode(mldsa_pub); }

  std::string ed_signature_b64(std::string_view payload) const {
    return api::base64_encode(ed.sign(crypto::as_bytes(payload)));
  }
  std::string mldsa_signature_b64(std::string_view payload) const {
    const auto signature = crypto::mldsa::sign(mldsa, mldsa_envelope_message(crypto::as_bytes(payload)), {},
                                               crypto::mldsa::kDeterministicRnd);
    return api::base64_encode(*signature);
  }

  // An envelope object with both signatures over `payload`.
  api::ordered_json envelope_json(std::string_view payload) const {
    api::ordered_json out = api::ordered_json::object();
    out["payload_b64"] = api::base64_encode(crypto::as_bytes(payload));
    out["signature_b64"] = ed_signature_b64(payload);
    out["mldsa_signature_b64"] = mldsa_signature_b64(payload);
    return out;
  }
  std::string envelope(std::string_view payload) const { return text_of(envelope_json(payload)); }

  static std::string text_of(const api::ordered_json& value) { return *api::to_json_text(value); }

  crypto::Ed25519SigningKey ed;
  crypto::mldsa::SigningKey mldsa;
  crypto::Bytes mldsa_pub;
};

// One signer per test program: ML-DSA-44 key expansion is the slow part of every fixture.
inline const DocumentSigner& operator_signer() {
  static const DocumentSigner signer(7);
  return signer;
}

}  // namespace venlox::relay::testing
