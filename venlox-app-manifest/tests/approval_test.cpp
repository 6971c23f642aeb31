// Approvals: the canonical payload, signing and decoding with the canonical-form check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/app_manifest/approval.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::app_manifest {
namespace {

namespace mldsa = crypto::mldsa;

// Builds one sample record of each approval kind, checks the exact bytes that get signed, then
// sends records through signing and decoding. An approval becomes a canonical JSON payload; the
// kind's label, a zero byte and that payload form the signed message. Payload and signature travel
// as base64 texts inside a small JSON record, which is itself base64 encoded. Decoding undoes
// these layers from the outside in and reports the first one that fails. It does not verify the
// signature, which is a separate step that needs the public key and the label of the right kind.
AppApproval production() {
  AppApproval a;
  a.app_hash = "ab12";
  a.approver_device_id = "d1";
  a.approver_user_id = "u1";
  a.bot_user_id = "b1";
  a.grants.channels = {{"c1", "general"}};
  a.grants.actions = {ActionKind::reply, ActionKind::post};
  a.grants.events = {EventKind::created};
  a.group_id = "g1";
  a.installation_id = "b1";
  a.issued_at = 1000;
  a.manifest_hash = "9f0e";
  a.seq = 1;
  return a;
}

// Carries developer_key where the production sample has app_hash, source and auto_update, so
// neither payload can be read as the other kind. The negative issued_at shows that the field is
// signed, and the egress hosts are given out of order so that the expected payload shows them
// sorted.
DevApproval development() {
  DevApproval a;
  a.approver_device_id = "d1";
  a.approver_user_id = "u1";
  a.bot_user_id = "b1";
  a.developer_key = "k1";
  a.grants.egress = {"b.example", "a.example"};
  a.group_id = "g1";
  a.installation_id = "b1";
  a.issued_at = -5;
  a.manifest_hash = "9f0e";
  a.seq = 7;
  a.v = 2;
  return a;
}

// Keys stand in alphabetical order at both levels with no white space, and values that hold
// nothing are still written: null for source, [] for egress, false for auto_update. The actions
// were set as reply, post and come out as post, reply. The refusal test below edits this text by
// searching for fragments of it, so a change here has to keep those fragments in step.
constexpr std::string_view kProductionPayload =
    R"({"app_hash":"ab12","approver_device_id":"d1","approver_user_id":"u1","auto_update":false,"bot_user_id":"b1",)"
    R"("grants":{"actions":["post","reply"],"channels":[{"id":"c1","name":"general"}],"egress":[],"events":["created"],)"
    R"("history":0},"group_id":"g1","installation_id":"b1","issued_at":1000,"manifest_hash":"9f0e","seq":1,)"
    R"("source":null,"v":1})";

struct Keys {
  mldsa::KeyPair pair;
  mldsa::SigningKey signing;
};

Keys make_keys() {
  auto pair = mldsa::generate(mldsa::ParameterSet::MlDsa44);
  EXPECT_TRUE(pair);
  // The signing key is derived from the seed of the pair just generated, so what it signs verifies
  // under pair.public_key.
  auto signing = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, pair->seed);
  EXPECT_TRUE(signing);
  return Keys{std::move(*pair), std::move(*signing)};
}

// The text form of a signed record around any payload and signature texts.
std::string envelope(std::string_view payload_b64, std::string_view signature_b64) {
  // Doubled braces are fmt's escape for literal ones. Both texts go in without JSON escaping, so a
  // caller may pass an escape sequence: the C++ literal "AA\\nAA" puts a backslash and an n into
  // the JSON, which the JSON reader then turns into a real line break.
  const std::string json = fmt::format(R"({{"payload":"{}","signature":"{}"}})", payload_b64, signature_b64);
  return api::base64_encode(crypto::as_bytes(json));
}

std::string envelope_of_payload(std::string_view payload) {
  // An empty signature text is valid base64 for zero bytes, so any refusal of such an envelope
  // comes from its payload.
  return envelope(api::base64_encode(crypto::as_bytes(payload)), "");
}

// Folds the outcome into one comparable string: "ok" for a decoded approval, the failure's text,
// or "(no text)" for a failure that has none. The last form cannot tell such failures apart.
std::string failure_of(ApprovalKind kind, std::string_view text) {
  const auto decoded = decode_signed_approval(kind, text);
  if (decoded) return "ok";
  const auto message = approval_decode_failure_text(decoded.error());
  return message ? std::string(*message) : "(no text)";
}

TEST(AppManifestApproval, PayloadIsTheCanonicalRecord) {
  EXPECT_EQ(approval_payload(Approval{production()}), kProductionPayload);
  EXPECT_EQ(approval_payload(Approval{development()}),
            R"({"approver_device_id":"d1","approver_user_id":"u1","bot_user_id":"b1","developer_key":"k1",)"
            R"("grants":{"actions":[],"channels":[],"egress":["a.example","b.example"],"events":[],"history":0},)"
            R"("group_id":"g1","installation_id":"b1","issued_at":-5,"manifest_hash":"9f0e","seq":7,"v":2})");
  const auto message = approval_signed_message(kDevApprovalLabel, crypto::as_bytes(std::string_view("{}")));
  // The label takes 26 bytes, the separator 1 and the payload "{}" 2, so 29 in all.
  ASSERT_EQ(message.size(), 26u + 1 + 2);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 26), "venlox-app-dev-approval-v1");
  // The zero byte marks where the label ends, so no label and payload can run together into the
  // message of another label.
  EXPECT_EQ(message[26], 0);
  EXPECT_EQ(message[27], '{');
  // An empty payload still gets the separator: 22 bytes of label and 1 zero byte make 23.
  EXPECT_EQ(approval_signed_message(kAppApprovalLabel, {}).size(), 23u);
}

TEST(AppManifestApproval, BothKindsRoundTripAndTheSignatureVerifies) {
  const Keys keys = make_keys();
  for (const Approval& approval : {Approval{production()}, Approval{development()}}) {
    const std::string text = sign_approval(approval, keys.signing);
    const auto decoded = decode_signed_approval(approval.kind(), text);
    // Stops here on failure, because the lines below dereference the result.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->approval, approval);
    const std::string payload = approval_payload(approval);
    // The decoder hands back the exact payload bytes, so the signed message can be rebuilt from
    // them without serialising the record again.
    EXPECT_EQ(std::string(decoded->payload.begin(), decoded->payload.end()), payload);
    // ML-DSA-44 signatures have a fixed length of 2420 bytes; another parameter set would change
    // this number.
    EXPECT_EQ(decoded->signature.size(), 2420u);
    const auto signed_message = approval_signed_message(approval_label(approval.kind()), decoded->payload);
    EXPECT_TRUE(mldsa::verify(mldsa::ParameterSet::MlDsa44, keys.pair.public_key, signed_message, {},
                              decoded->signature));
    // Under the other kind's label it does not verify.
    const auto other = approval_signed_message(
        approval_label(approval.kind() == ApprovalKind::development ? ApprovalKind::production : ApprovalKind::development),
        decoded->payload);
    EXPECT_FALSE(mldsa::verify(mldsa::ParameterSet::MlDsa44, keys.pair.public_key, other, {}, decoded->signature));
    // The outer text is the compact record, payload first.
    const auto outer = api::base64_decode(text);
    ASSERT_TRUE(outer);
    EXPECT_TRUE(std::string(outer->begin(), outer->end()).starts_with("{\"payload\":\""));
  }
  // Covers the two fields the samples leave at their defaults, so a source that is present and a
  // true auto_update also survive the round trip.
  AppApproval sourced = production();
  sourced.source = "https://example.test/app";
  sourced.auto_update = true;
  const auto decoded = decode_signed_approval(ApprovalKind::production, sign_approval(Approval{sourced}, keys.signing));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->approval, Approval{sourced});
  EXPECT_EQ(approval_common_fields(decoded->approval).seq, 1);
  // Comparing addresses rather than values shows that the grants are reached inside the variant's
  // own record and not copied. The approval therefore has to outlive what is obtained this way.
  EXPECT_EQ(&approval_common_fields(decoded->approval).grants, &std::get<AppApproval>(decoded->approval.record).grants);
}

TEST(AppManifestApproval, DecodingRefusesByTheFirstFailingStep) {
  const std::string payload(kProductionPayload);
  // Works on a fresh copy and changes only the first match. If the fragment is absent, find
  // returns npos and std::string::replace throws std::out_of_range, so an outdated fragment fails
  // the test instead of leaving the payload unchanged.
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string out = payload;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::string good_b64 = api::base64_encode(crypto::as_bytes(payload));
  // White space may follow the record; it makes the outer text end in fill.
  std::string record_json = fmt::format(R"({{"payload":"{}","signature":""}})", good_b64);
  while (record_json.size() % 3 == 0) record_json += ' ';
  // A length that is not a multiple of 3 guarantees at least one '=' at the end. The unpadded case
  // cuts the text at the first '='; without one, find would return npos and substr would keep the
  // whole valid text.
  const std::string record_b64 = api::base64_encode(crypto::as_bytes(record_json));
  struct Case {
    std::string_view what;
    ApprovalKind kind;
    std::string text;
    std::string_view outcome;
  };
  // The rows follow the decoding steps: outer base64, JSON shape, payload base64, signature
  // base64, then reading the payload and comparing it with its canonical form. A payload that
  // cannot be read as the requested kind gives "(no text)". One that reads but serialises
  // differently is not canonical: without its source key the record still reads, yet writing it
  // back adds "source":null and the bytes differ.
  const Case cases[] = {
      {"canonical, empty signature", ApprovalKind::production, envelope_of_payload(payload), "ok"},
      {"array form of the record", ApprovalKind::production,
       api::base64_encode(crypto::as_bytes(fmt::format(R"(["{}","AAAA"])", good_b64))), "ok"},
      {"outer without padding", ApprovalKind::production, record_b64.substr(0, record_b64.find('=')),
       "approval is not base64"},
      {"outer with its fill", ApprovalKind::production, record_b64, "ok"},
      {"outer with a line break", ApprovalKind::production, record_b64.substr(0, 8) + "\n" + record_b64.substr(8),
       "approval is not base64"},
      {"third key", ApprovalKind::production,
       api::base64_encode(crypto::as_bytes(fmt::format(R"({{"payload":"{}","signature":"","x":1}})", good_b64))),
       "approval is not JSON"},
      {"payload a number", ApprovalKind::production,
       api::base64_encode(crypto::as_bytes(std::string_view(R"({"payload":5,"signature":""})"))), "approval is not JSON"},
      {"not JSON at all", ApprovalKind::production, api::base64_encode(crypto::as_bytes(std::string_view("nope"))),
       "approval is not JSON"},
      {"payload without padding", ApprovalKind::production, envelope("e30", ""), "payload is not base64"},
      {"signature with a line break", ApprovalKind::production, envelope(good_b64, "AA\\nAA"), "signature is not base64"},
      {"white space", ApprovalKind::production, envelope_of_payload(replace("\"seq\":1", "\"seq\": 1")),
       "payload is not canonical"},
      {"reordered keys", ApprovalKind::production,
       envelope_of_payload(replace(R"("app_hash":"ab12","approver_device_id":"d1")",
                                   R"("approver_device_id":"d1","app_hash":"ab12")")),
       "payload is not canonical"},
      {"escaped letter", ApprovalKind::production, envelope_of_payload(replace(R"("ab12")", R"("\u0061b12")")),
       "payload is not canonical"},
      {"no source key", ApprovalKind::production, envelope_of_payload(replace(R"(,"source":null)", "")),
       "payload is not canonical"},
      {"unknown key", ApprovalKind::production, envelope_of_payload(replace(R"("v":1)", R"("v":1,"w":2)")),
       "(no text)"},
      {"no auto_update", ApprovalKind::production, envelope_of_payload(replace(R"("auto_update":false,)", "")),
       "(no text)"},
      {"a float", ApprovalKind::production, envelope_of_payload(replace(R"("seq":1)", R"("seq":1.0)")), "(no text)"},
      {"production read as development", ApprovalKind::development, envelope_of_payload(payload), "(no text)"},
      {"development read as production", ApprovalKind::production,
       envelope_of_payload(approval_payload(Approval{development()})), "(no text)"},
  };
  // The row's description is printed on a mismatch, since the texts themselves are long base64
  // strings.
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.kind, c.text), c.outcome) << c.what;
  // The escaped form reads as the same record: only the canonical check refuses it.
  EXPECT_TRUE(api::read_wire_text<AppApproval>(replace(R"("ab12")", R"("\u0061b12")")));
  // With `source` given as null the payload is its own re-serialisation.
  const auto decoded = decode_signed_approval(ApprovalKind::production, envelope_of_payload(payload));
  ASSERT_TRUE(decoded);
  // Decoding accepts an empty signature, so a decoded approval is well formed but not yet
  // authenticated; callers still have to verify it.
  EXPECT_TRUE(decoded->signature.empty());
  EXPECT_FALSE(std::get<AppApproval>(decoded->approval.record).source);
}

}  // namespace
}  // namespace venlox::app_manifest
