#include "venlox/core/ds/identity_records.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<IdentityKeyEnvelope> kIdentityKeyEnvelopeFields[] = {
    field<&IdentityKeyEnvelope::account_id_pub>("account_id_pub"), field<&IdentityKeyEnvelope::salt>("salt"),
    field<&IdentityKeyEnvelope::nonce>("nonce"), field<&IdentityKeyEnvelope::wrapped_key>("wrapped_key")};
constexpr api::WireRecord<IdentityKeyEnvelope> kIdentityKeyEnvelope{"struct IdentityKeyEnvelope", kIdentityKeyEnvelopeFields};

constexpr WireField<RotateIdentityRequest> kRotateFields[] = {
    field<&RotateIdentityRequest::based_on_version>("based_on_version"),
    field<&RotateIdentityRequest::account_id_pub>("account_id_pub"), field<&RotateIdentityRequest::salt>("salt"),
    field<&RotateIdentityRequest::nonce>("nonce"), field<&RotateIdentityRequest::wrapped_key>("wrapped_key"),
    field<&RotateIdentityRequest::user_id>("user_id")};
constexpr api::WireRecord<RotateIdentityRequest> kRotate{"struct RotateIdentityRequest", kRotateFields};

constexpr WireField<ResetRecoverRequest> kResetRecoverRequestFields[] = {
    field<&ResetRecoverRequest::current_device_id>("current_device_id"),
    field<&ResetRecoverRequest::user_id>("user_id")};
constexpr api::WireRecord<ResetRecoverRequest> kResetRecoverRequest{"struct ResetRecoverRequest", kResetRecoverRequestFields};

constexpr WireField<RotateIdentityOk> kRotateOkFields[] = {
    field<&RotateIdentityOk::status>("status"), field<&RotateIdentityOk::identity_version>("identity_version")};
constexpr api::WireRecord<RotateIdentityOk> kRotateOk{"internally tagged enum RotateIdentityResponse",
                                                      kRotateOkFields};


// Every value of these records is a plain text or number, which always serialises.
std::string compact(const api::ordered_json& value) { return api::to_json_text(value).value_or(std::string()); }

}  // namespace

const api::WireRecord<IdentityKeyEnvelope>& wire_record(std::type_identity<IdentityKeyEnvelope>) { return kIdentityKeyEnvelope; }
const api::WireRecord<RotateIdentityOk>& wire_record(std::type_identity<RotateIdentityOk>) { return kRotateOk; }
const api::WireRecord<RotateIdentityRequest>& wire_record(std::type_identity<RotateIdentityRequest>) {
  return kRotate;
}
const api::WireRecord<ResetRecoverRequest>& wire_record(std::type_identity<ResetRecoverRequest>) { return kResetRecoverRequest; }

IdentityKeyEnvelope identity_key_envelope(crypto::ByteView account_id_pub, crypto::ByteView salt,
                                          crypto::ByteView nonce, crypto::ByteView wrapped_key) {
  return IdentityKeyEnvelope{.account_id_pub = api::base64_encode(account_id_pub),
                             .salt = api::base64_encode(salt),
                             .nonce = api::base64_encode(nonce),
                             .wrapped_key = api::base64_encode(wrapped_key)};
}

std::string identity_key_envelope_json(const IdentityKeyEnvelope& envelope) {
  return compact(api::to_wire_json(envelope));
}
std::string rotate_identity_request_json(const RotateIdentityRequest& request) {
  return compact(api::to_wire_json(request));
}
std::string reset_recover_request_json(const ResetRecoverRequest& request) {
  return compact(api::to_wire_json(request));
}

std::expected<std::int64_t, api::JsonError> read_rotate_identity_response(std::string_view body) {
  auto read = api::read_wire_text<RotateIdentityOk>(body);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->status != "ok") {
    return std::unexpected(api::JsonError{fmt::format("unknown variant `{}`, expected `ok`", read->status)});
  }
  return read->identity_version;
}

}  // namespace venlox::core
