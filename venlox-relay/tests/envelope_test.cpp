// The signed wrapper: which pins and envelopes verify, and which check refuses first.
#include <gtest/gtest.h>

#include "signed_documents.hpp"
#include "venlox/relay/envelope.hpp"

namespace venlox::relay::envelope_checks {
namespace {

using testing::DocumentSigner;
using testing::operator_signer;
using Kind = EnvelopeError::Kind;

constexpr std::string_view kPayload = R"({"version":1,"note":"signed"})";

// Takes the envelope by value, so each case edits its own copy and the shared good envelope stays
// intact. A discarded value, as removed() gives, erases the key; any other value replaces or adds
// it. A nullptr argument becomes JSON null and stays in the text, so the table can tell an absent
// field from a null one.
std::string with(api::ordered_json envelope, std::string_view key, api::ordered_json value) {
  if (value.is_discarded()) envelope.erase(std::string(key));
  else envelope[std::string(key)] = std::move(value);
  return DocumentSigner::text_of(envelope);
}
api::ordered_json removed() { return api::ordered_json(api::ordered_json::value_t::discarded); }

std::string b64(const crypto::Bytes& bytes) { return api::base64_encode(bytes); }

// The text must be valid base64, because the decoder's optional is dereferenced directly; here it
// gets only signatures the signer produced.
crypto::Bytes decoded(const std::string& text) { return *api::base64_decode(text); }

// S + L, the same signature with a non-canonical S (the group order L, little-endian).
std::string non_canonical_s(const std::string& signature_b64) {
  constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Bytes 0 to 31 hold R and stay as they are. S fills bytes 32 to 63, so the result still has the
  // right length.
  auto sig = decoded(signature_b64);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds from the least significant byte up. If the first byte of S is 0x20, then 0x20 + 0xed =
    // 0x10d, so 0x0d is stored and 1 is carried. A signer's S is below L, which is under 2^253, so
    // the sum fits in 32 bytes and the last carry is zero.
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return b64(sig);
}

// A 2,420-byte signature whose hint counts run past their bound.
std::string malformed_hint(const std::string& signature_b64) {
  auto sig = decoded(signature_b64);
  // 32 + 4 * 576 + 80 is 2,416, the first of the four trailing bytes that hold the running hint
  // counts. ML-DSA-44 allows at most 80 hints, so 81 breaks the encoding while the length stays
  // right, which keeps this case apart from the 2,419-byte one.
  sig[32 + 4 * 576 + 80] = 81;
  return b64(sig);
}

// An expected error is compared whole, so its field text counts too: the BadBase64 rows name the
// part that failed to decode, and the other kinds leave it empty.
struct Case {
  const char* name;
  std::string envelope;
  std::string pin;
  std::optional<EnvelopeError> error;  // none: verifies and gives the payload
};

// Rows with two faults fix the order of the checks. A 31-byte pin with a 63-byte signature must
// give BadPinnedKey, and an empty ML-DSA part with the same short signature BadPinnedMldsaKey, so
// both parts of the pin are judged before the signature's length. Moving a check can change the
// error such a row sees even though the input is still refused.
TEST(EnvelopeChecks, PinsAndEnvelopesInOrderOfTheChecks) {
  const DocumentSigner& signer = operator_signer();
  const auto good = signer.envelope_json(kPayload);
  const std::string ed = signer.ed_pin();
  const std::string hybrid = signer.hybrid_pin();
  const std::string sig = good["signature_b64"];
  const std::string ml_sig = good["mldsa_signature_b64"];
  const crypto::Bytes sig_bytes = decoded(sig);
  // 63 bytes encode to 84 characters without padding, so the text decodes and the length is what
  // gets it refused.
  const std::string short_sig = b64(crypto::Bytes(sig_bytes.begin(), sig_bytes.begin() + 63));
  const crypto::Bytes ml_sig_bytes = decoded(ml_sig);
  // The bytes are 2^255 - 19 in little-endian order, one more than the largest field element. The
  // length is the 32 bytes a key needs, so this row tests more than the size.
  crypto::Bytes prime(32, 0xFF);  // y = p: no point
  prime[0] = 0xED;
  prime[31] = 0x7F;
  const std::string other_ml_sig = signer.mldsa_signature_b64("another payload");
  std::string payload_with_break = good["payload_b64"];
  // Eight characters are two whole base64 groups, so the break splits none of them, and a decoder
  // that skipped whitespace would accept the text.
  payload_with_break.insert(8, "\n");

  // Under an Ed25519 pin the ML-DSA field may hold text that is not base64 and the envelope still
  // verifies, but the number 12 in its place gives MalformedEnvelope.
  const std::vector<Case> cases = {
      {"hybrid pin, both signatures", DocumentSigner::text_of(good), hybrid, std::nullopt},
      {"Ed25519 pin", DocumentSigner::text_of(good), ed, std::nullopt},
      {"Ed25519 pin ignores a broken ML-DSA field", with(good, "mldsa_signature_b64", "%%%"), ed, std::nullopt},
      {"Ed25519 pin ignores a wrong ML-DSA type", with(good, "mldsa_signature_b64", 12), ed,
       EnvelopeError{Kind::MalformedEnvelope, ""}},
      {"pin with blanks around its parts", DocumentSigner::text_of(good),
       "  " + ed + " \t+mldsa44:  " + b64(signer.mldsa_pub) + "\n", std::nullopt},
      {"unknown keys are ignored", with(good, "comment", "hello"), hybrid, std::nullopt},
      {"array form", DocumentSigner::text_of(api::ordered_json::array({good["payload_b64"], sig, ml_sig})), hybrid,
       std::nullopt},
      {"array form without the optional field", DocumentSigner::text_of(api::ordered_json::array({good["payload_b64"], sig})),
       ed, std::nullopt},
      {"a key twice", R"({"payload_b64":"e30=","payload_b64":"e30=","signature_b64":")" + sig + "\"}", ed,
       EnvelopeError{Kind::MalformedEnvelope, ""}},
      {"text after the envelope", DocumentSigner::text_of(good) + " x", ed, EnvelopeError{Kind::MalformedEnvelope, ""}},
      {"no signature_b64", with(good, "signature_b64", removed()), ed, EnvelopeError{Kind::MalformedEnvelope, ""}},
      {"payload_b64 with a line break", with(good, "payload_b64", payload_with_break), ed,
       EnvelopeError{Kind::BadBase64, "payload_b64"}},
      {"payload_b64 with surrounding blanks", with(good, "payload_b64", " " + std::string(good["payload_b64"])), ed,
       EnvelopeError{Kind::BadBase64, "payload_b64"}},
      {"signature_b64 not base64", with(good, "signature_b64", "abc"), ed,
       EnvelopeError{Kind::BadBase64, "signature_b64"}},
      {"pin not base64", DocumentSigner::text_of(good), "not*base64", EnvelopeError{Kind::BadBase64, "pinned key"}},
      {"pin of 31 bytes before a short signature", with(good, "signature_b64", short_sig), b64(crypto::Bytes(31, 1)),
       EnvelopeError{Kind::BadPinnedKey, ""}},
      {"pin that is no curve point", DocumentSigner::text_of(good), b64(prime), EnvelopeError{Kind::BadPinnedKey, ""}},
      {"marker with nothing after it, before a short signature", with(good, "signature_b64", short_sig),
       ed + "+mldsa44:", EnvelopeError{Kind::BadPinnedMldsaKey, ""}},
      {"ML-DSA part not base64", DocumentSigner::text_of(good), ed + "+mldsa44:%%",
       EnvelopeError{Kind::BadBase64, "pinned ML-DSA-44 key"}},
      {"ML-DSA part of 1,311 bytes", DocumentSigner::text_of(good),
       ed + "+mldsa44:" + b64(crypto::Bytes(signer.mldsa_pub.begin(), signer.mldsa_pub.end() - 1)),
       EnvelopeError{Kind::BadPinnedMldsaKey, ""}},
      {"63-byte signature", with(good, "signature_b64", short_sig), ed, EnvelopeError{Kind::BadSignatureLen, ""}},
      {"signature over other bytes", with(good, "payload_b64", b64(crypto::Bytes{'{', '}'})), ed,
       EnvelopeError{Kind::BadSignature, ""}},
      {"S not below the group order", with(good, "signature_b64", non_canonical_s(sig)), ed,
       EnvelopeError{Kind::BadSignature, ""}},
      {"hybrid pin, no ML-DSA signature", with(good, "mldsa_signature_b64", removed()), hybrid,
       EnvelopeError{Kind::MissingMldsaSignature, ""}},
      {"hybrid pin, null ML-DSA signature", with(good, "mldsa_signature_b64", nullptr), hybrid,
       EnvelopeError{Kind::MissingMldsaSignature, ""}},
      {"hybrid pin, ML-DSA signature not base64", with(good, "mldsa_signature_b64", "%%%"), hybrid,
       EnvelopeError{Kind::BadBase64, "mldsa_signature_b64"}},
      {"hybrid pin, ML-DSA signature of 2,419 bytes",
       with(good, "mldsa_signature_b64", b64(crypto::Bytes(ml_sig_bytes.begin(), ml_sig_bytes.end() - 1))),
       hybrid, EnvelopeError{Kind::BadMldsaSignature, ""}},
      {"hybrid pin, malformed ML-DSA hint", with(good, "mldsa_signature_b64", malformed_hint(ml_sig)), hybrid,
       EnvelopeError{Kind::BadMldsaSignature, ""}},
      {"hybrid pin, ML-DSA signature of another payload", with(good, "mldsa_signature_b64", other_ml_sig), hybrid,
       EnvelopeError{Kind::BadMldsaSignature, ""}},
      {"hybrid pin under another ML-DSA key", DocumentSigner::text_of(good),
       ed + "+mldsa44:" + b64(DocumentSigner(9).mldsa_pub), EnvelopeError{Kind::BadMldsaSignature, ""}},
  };
  for (const auto& c : cases) {
    const auto result = verify_envelope(c.envelope, c.pin);
    if (!c.error) {
      // ASSERT leaves the test at the first row with the wrong outcome, because the next line
      // reads through result. The EXPECT checks let later rows run.
      ASSERT_TRUE(result.has_value()) << c.name << ": kind " << int(result.error().kind);
      EXPECT_EQ(std::string(result->begin(), result->end()), kPayload) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": kind " << int(result.error().kind) << " field "
                                          << result.error().field;
    }
  }
}

TEST(EnvelopeChecks, MldsaMessageIsLabelZeroPayload) {
  const auto message = mldsa_envelope_message(crypto::as_bytes("ab"));
  // 32 label bytes, one zero byte and two payload bytes make 35. The size is asserted first
  // because the lines below index up to 34.
  ASSERT_EQ(message.size(), 33u + 2u);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 32), "venlox-relay-envelope-mldsa44-v1");
  EXPECT_EQ(message[32], 0x00);
  EXPECT_EQ(message[33], 'a');
  EXPECT_EQ(message[34], 'b');
}

}  // namespace
}  // namespace venlox::relay::envelope_checks
