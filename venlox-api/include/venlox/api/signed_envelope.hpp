#pragma once
// The operator's signed envelope around a relay document (the directory, the revocation
// list): the payload's bytes and its Ed25519 signature in base64, and the ML-DSA-44 signature
// when the operator signs with both. The relays and the overlay read it and the stand-in
// operator writes it through this one record; the ML-DSA signature is left out when there is
// none.
#include <optional>
#include <string>
#include <type_traits>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {

struct SignedEnvelope {
  std::string payload_b64;
  std::string signature_b64;
  std::optional<std::string> mldsa_signature_b64;
};

const WireRecord<SignedEnvelope>& wire_record(std::type_identity<SignedEnvelope>);

}  // namespace venlox::api
