/*
 * Checks a signed envelope against a pinned key text and returns the decoded payload only when
 * every required signature holds. The pin is an Ed25519 key, optionally followed by a marker and
 * an ML-DSA-44 key; the pin, not the envelope, decides whether the second signature is needed.
 * Both signatures cover the same payload, but the ML-DSA one is made over the labelled form that
 * mldsa_envelope_message builds. Each way to fail has its own error kind, with the field named
 * where base64 is at fault.
 */
#include "venlox/relay/envelope.hpp"

#include <optional>

#include "brindle/signatures.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/signed_envelope.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::relay {

namespace {

EnvelopeError fail(EnvelopeError::Kind kind, std::string field = {}) { return {kind, std::move(field)}; }

}  // namespace

// GCC 12 inlines the growth of the vector reserved here and reports the insert as writing into
// a region of size 0, a false report of that compiler.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
// The signed message is the label, one zero byte, then the payload. The label ties the signature
// to this use, so one made over the bare payload does not verify here; signer and verifier must
// build the same bytes.
crypto::Bytes mldsa_envelope_message(crypto::ByteView payload) {
  crypto::Bytes out;
  out.reserve(kEnvelopeMldsaLabel.size() + 1 + payload.size());
  out.insert(out.end(), kEnvelopeMldsaLabel.begin(), kEnvelopeMldsaLabel.end());
  out.push_back(0x00);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

std::expected<crypto::Bytes, EnvelopeError> verify_envelope(std::string_view envelope,
                                                            std::string_view pinned_key_text) {
  using Kind = EnvelopeError::Kind;
  const auto record = api::read_wire_text<api::SignedEnvelope>(envelope);
  if (!record) return std::unexpected(fail(Kind::MalformedEnvelope));
  // Decoded once: the bytes that are verified are the very bytes returned, so a caller should
  // parse these and not decode the envelope again.
  auto payload = api::base64_decode(record->payload_b64);
  if (!payload) return std::unexpected(fail(Kind::BadBase64, "payload_b64"));
  const auto signature = api::base64_decode(record->signature_b64);
  if (!signature) return std::unexpected(fail(Kind::BadBase64, "signature_b64"));

  // The marker alone makes the ML-DSA-44 part required, even with nothing after it.
  const std::string_view key_text = text::trim_unicode_white_space(pinned_key_text);
  const auto marker = key_text.find(kPinnedMldsaMarker);
  // Without a marker the position is npos, and substr then takes the whole text as the Ed25519
  // key.
  const std::string_view ed_text = text::trim_unicode_white_space(key_text.substr(0, marker));
  std::optional<std::string_view> mldsa_text;
  if (marker != std::string_view::npos)
    mldsa_text = text::trim_unicode_white_space(key_text.substr(marker + kPinnedMldsaMarker.size()));

  const auto ed_key = api::base64_decode(ed_text);
  if (!ed_key) return std::unexpected(fail(Kind::BadBase64, "pinned key"));
  if (!crypto::ed25519_public_key_decodes(*ed_key)) return std::unexpected(fail(Kind::BadPinnedKey));
  // Stays empty only when the pin has no marker. A marked key that fails to decode is an error,
  // never a fall back to Ed25519 alone.
  std::optional<crypto::mldsa::VerifyingKey> mldsa_key;
  if (mldsa_text) {
    const auto bytes = api::base64_decode(*mldsa_text);
    if (!bytes) return std::unexpected(fail(Kind::BadBase64, "pinned ML-DSA-44 key"));
    auto decoded = crypto::mldsa::VerifyingKey::decode(crypto::mldsa::ParameterSet::MlDsa44, *bytes);
    if (!decoded) return std::unexpected(fail(Kind::BadPinnedMldsaKey));
    mldsa_key = std::move(*decoded);
  }

  if (signature->size() != crypto::kEd25519SignatureLength) return std::unexpected(fail(Kind::BadSignatureLen));
  if (!crypto::ed25519_verify(*ed_key, *payload, *signature)) return std::unexpected(fail(Kind::BadSignature));
  // With an Ed25519 pin alone the ML-DSA-44 field is not looked at, whatever it holds.
  if (!mldsa_key) return std::move(*payload);

  // Reached only after the Ed25519 signature has passed, so a failure from here on concerns the
  // second signature alone.
  if (!record->mldsa_signature_b64) return std::unexpected(fail(Kind::MissingMldsaSignature));
  const auto mldsa_signature = api::base64_decode(*record->mldsa_signature_b64);
  if (!mldsa_signature) return std::unexpected(fail(Kind::BadBase64, "mldsa_signature_b64"));
  if (!brindle::signature_decodes(*mldsa_signature)) return std::unexpected(fail(Kind::BadMldsaSignature));
  if (!crypto::mldsa::verify(*mldsa_key, mldsa_envelope_message(*payload), {}, *mldsa_signature))
    return std::unexpected(fail(Kind::BadMldsaSignature));
  return std::move(*payload);
}

}  // namespace venlox::relay
