/*
 * Maps SignedEnvelope to its JSON keys for wire_record; the payload and first signature are plain
 * fields, while mldsa_signature_b64 is declared as left out when it holds its default.
 */
#include "venlox/api/signed_envelope.hpp"

#include "venlox/api/wire_record_partial.hpp"

namespace venlox::api {

namespace {

constexpr WireField<SignedEnvelope> kEnvelopeFields[] = {
    field<&SignedEnvelope::payload_b64>("payload_b64"),
    field<&SignedEnvelope::signature_b64>("signature_b64"),
    field_left_out_when_default<&SignedEnvelope::mldsa_signature_b64>("mldsa_signature_b64"),
};
constexpr WireRecord<SignedEnvelope> kEnvelope{"struct Envelope", kEnvelopeFields, WireForms::object_or_array};

}  // namespace

const WireRecord<SignedEnvelope>& wire_record(std::type_identity<SignedEnvelope>) { return kEnvelope; }

}  // namespace venlox::api
