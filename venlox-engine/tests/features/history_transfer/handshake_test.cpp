// The handshake records of a history copy: their exact bytes and strict readers, the request
// bounds, signatures under their own labels, the transfer key's dependence on every input, and
// the receiver's refusals of an acceptance that come before any question to the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../support/logged_state_fixture.hpp"
#include "history_test_values.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_values;


// The valid base value that the request tests copy and then spoil. Its v is left at the default,
// which is written as 1. Changing a value here also means changing the expected text in the first
// test and the substrings and lengths that the reader cases search for. RequestBounds needs at
// least one conversation, because it edits and copies conversations[0].
Req sample_req() {
  return Req{.transfer_id = "01HZX",
             .user_id = "u1",
             .dst_device_id = "d2",
             .src_device_id = "d1",
             .kem_pub_x25519 = "AAAA",
             .kem_pub_mlkem = "BBBB",
             .retention_days = 30,
             .via = "link",
             .created_at = 1767225600,
             .conversations = {ReqConversation{.conversation_id = "c1", .mls_group_id = "g1", .join_generation = 2,
                                               .join_epoch = 9, .is_dm = false}}};
}

// The comparison is byte for byte because signatures and req_hash are taken over the encoded
// bytes, not over the fields. A reordered key or an added space would still parse but would give
// another hash.
TEST(history_handshake, RecordsAreWrittenCompactlyInDeclaredOrder) {
  auto req = encode_req(sample_req());
  ASSERT_TRUE(req);
  EXPECT_EQ(text_of(*req),
            R"({"v":1,"transfer_id":"01HZX","user_id":"u1","dst_device_id":"d2","src_device_id":"d1",)"
            R"("kem_pub_x25519":"AAAA","kem_pub_mlkem":"BBBB","retention_days":30,"via":"link","created_at":1767225600,)"
            R"("conversations":[{"conversation_id":"c1","mls_group_id":"g1","join_generation":2,"join_epoch":9,"is_dm":false}]})");
  auto acc = encode_acc(Acc{.transfer_id = "01HZX", .src_device_id = "d1", .dst_device_id = "d2", .req_hash = "ab",
                            .kem_ct_x25519 = "X", .kem_ct_mlkem = "Y"});
  ASSERT_TRUE(acc);
  EXPECT_EQ(text_of(*acc), R"({"v":1,"transfer_id":"01HZX","src_device_id":"d1","dst_device_id":"d2","req_hash":"ab",)"
                           R"("kem_ct_x25519":"X","kem_ct_mlkem":"Y"})");
  // Reading the bytes back and comparing whole structs catches a field that is written but not
  // read, which the text comparison above cannot show.
  auto back = decode_req(*req);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_req());
}

TEST(history_handshake, TheRequestReaderSkipsUnknownKeysAndRefusesTheRest) {
  const std::string good = text_of(*encode_req(sample_req()));
  // The record without its outer braces, so that a case can append a key or cut one out and then
  // close the object again.
  const std::string body = good.substr(1, good.size() - 2);
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The counts passed to replace are the exact lengths of the text they remove: 24 for the comma,
  // key and ten digits of created_at, 5 for "v":1, 14 for the join_epoch pair and 19 for the
  // retention_days pair. A different sample value needs a new count, or the case would be refused
  // merely for broken JSON.
  const std::vector<Case> cases = {
      {"an unknown key", "{" + body + ",\"later\":[1,2]}", true},
      {"white space after it", good + " \n\t", true},
      {"transfer_id twice", "{" + body + ",\"transfer_id\":\"x\"}", false},
      {"no created_at", "{" + std::string(body).replace(body.find(",\"created_at\":1767225600"), 24, "") + "}", false},
      {"v 256", "{" + std::string(body).replace(0, 5, "\"v\":256") + "}", false},
      {"text after it", good + "x", false},
      {"a negative join_epoch", std::string(good).replace(good.find("\"join_epoch\":9"), 14, "\"join_epoch\":-1"), false},
      {"a fraction", std::string(good).replace(good.find("\"retention_days\":30"), 19, "\"retention_days\":30.5"),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_req(bytes_of(c.text)).has_value(), c.reads) << c.name << ": " << c.text;
  // A stored request that cannot be read gives one fixed message instead of the parser's own
  // detail.
  EXPECT_EQ(parse_stored_request(bytes_of("{")).error().display(), "stored request is corrupt");
}

TEST(history_handshake, RequestBounds) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(Req&);
    bool in_bounds;
  };
  // Limits are tested on both sides: 128 and 129 bytes, 8,192 and 8,193 conversations. The
  // conversation cases fill the list with copies of the first entry, so the 8,192 case also shows
  // that repeated conversation ids are not refused here.
  const std::vector<Case> cases = {
      {"as made", [](Req&) {}, true},
      {"retention 7", [](Req& r) { r.retention_days = 7; }, false},
      {"retention 365", [](Req& r) { r.retention_days = 365; }, true},
      {"128-byte id", [](Req& r) { r.transfer_id = std::string(128, 'a'); }, true},
      {"129-byte id", [](Req& r) { r.transfer_id = std::string(129, 'a'); }, false},
      {"empty id", [](Req& r) { r.transfer_id.clear(); }, false},
      {"empty device", [](Req& r) { r.src_device_id.clear(); }, false},
      {"via Link", [](Req& r) { r.via = "Link"; }, false},
      {"v 2", [](Req& r) { r.v = 2; }, false},
      {"8,192 conversations", [](Req& r) { r.conversations.resize(8192, r.conversations[0]); }, true},
      {"8,193 conversations", [](Req& r) { r.conversations.resize(8193, r.conversations[0]); }, false},
      {"join_generation -1", [](Req& r) { r.conversations[0].join_generation = -1; }, false},
      {"empty group id", [](Req& r) { r.conversations[0].mls_group_id.clear(); }, false},
      // The keys are not looked at here; the encapsulation refuses them.
      {"a 31-byte X25519 key", [](Req& r) { r.kem_pub_x25519 = api::base64_encode(crypto::Bytes(31, 1)); }, true},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case keeps one change from reaching the next.
    Req req = sample_req();
    c.change(req);
    EXPECT_EQ(req_in_bounds(req), c.in_bounds) << c.name;
  }
  // The X25519 key comes first and the ML-KEM key second. Here the first is one byte short, so the
  // length is what gets refused.
  auto short_key = crypto::hybrid_encapsulate(crypto::Bytes(31, 1), crypto::Bytes(1184, 0));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(crypto::fmt_transfer_crypto_error(short_key.error()), "bad key or ciphertext length");
  // Both lengths are right this time, so the error must come from the content. Bytes of 0xff
  // unpack to 12-bit coefficients of 4095, above the ML-KEM modulus 3329.
  EXPECT_EQ(crypto::hybrid_encapsulate(crypto::Bytes(32, 9), crypto::Bytes(1184, 0xff)).error(),
            crypto::TransferCryptoError::Key)
      << "coefficients not reduced modulo q";
}

TEST(history_handshake, SignaturesHoldOnlyUnderTheirOwnLabel) {
  auto pair = crypto::mldsa::generate(crypto::mldsa::ParameterSet::MlDsa44);
  ASSERT_TRUE(pair);
  // The signing key is rebuilt from the seed, so the successful check below also shows that the
  // seed and the generated public key belong together.
  auto key = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, pair->seed.view());
  ASSERT_TRUE(key);
  const crypto::Bytes req = *encode_req(sample_req());
  const crypto::Bytes signature = sign_labelled(*key, kReqLabel, req);
  ASSERT_EQ(signature.size(), 2420u);
  EXPECT_TRUE(verify_labelled(pair->public_key, kReqLabel, req, signature));
  // Key, message and signature are the ones that just passed; the label alone differs. The reverse
  // direction follows, so neither record's signature can serve for the other.
  EXPECT_EQ(verify_labelled(pair->public_key, kAccLabel, req, signature).error(),
            crypto::TransferCryptoError::Signature);
  const crypto::Bytes acc_signature = sign_labelled(*key, kAccLabel, req);
  EXPECT_EQ(verify_labelled(pair->public_key, kReqLabel, req, acc_signature).error(),
            crypto::TransferCryptoError::Signature);
  crypto::Bytes changed = req;
  // Replaces the closing brace with a space, which keeps the length and changes one byte.
  changed.back() = ' ';
  EXPECT_FALSE(verify_labelled(pair->public_key, kReqLabel, changed, signature));
  // An ML-DSA-44 public key has 1312 bytes, so this one is a byte short and is reported as a key
  // error. A signature one byte short, in the next check, gives the same error as a wrong
  // signature.
  EXPECT_EQ(verify_labelled(crypto::Bytes(1311, 0), kReqLabel, req, signature).error(), crypto::TransferCryptoError::Key);
  EXPECT_EQ(verify_labelled(pair->public_key, kReqLabel, req, crypto::Bytes(2419, 0)).error(),
            crypto::TransferCryptoError::Signature);
}

TEST(history_handshake, BothSidesDeriveOneKeyThatChangesWithAnyInput) {
  // One 96-byte secret stands for both private keys: the public halves are derived from it, and
  // decapsulation takes it whole.
  const crypto::Bytes secret = *crypto::random_bytes(96);
  auto keys = crypto::hybrid_keys_from_secret(secret);
  ASSERT_TRUE(keys);
  auto encapsulated = crypto::hybrid_encapsulate(keys->x25519_pub, keys->encaps_key);
  ASSERT_TRUE(encapsulated);
  auto decapsulated = crypto::hybrid_decapsulate(secret, encapsulated->ephemeral_pub, encapsulated->ciphertext);
  ASSERT_TRUE(decapsulated);
  // These are not real records. The derivation takes them as plain bytes, so short texts keep the
  // byte loops below small.
  const crypto::Bytes req = bytes_of("{\"request\":1}");
  const crypto::Bytes acc = bytes_of("{\"acceptance\":1}");
  // The source uses the secret from encapsulation and the receiver the one from decapsulation, so
  // equal keys show that the two KEM sides agree as well as the derivation.
  const crypto::SecretBytes source = derive_transfer_key(encapsulated->shared_secret.view(), "t1", req, acc);
  const crypto::SecretBytes receiver = derive_transfer_key(decapsulated->view(), "t1", req, acc);
  ASSERT_EQ(source.size(), 32u);
  EXPECT_TRUE(crypto::ct_equal(source.view(), receiver.view()));

  // Compares with the source's key, while the variants below start from the receiver's secret.
  // That works because the two keys were just found equal.
  auto differs = [&](const crypto::SecretBytes& other) { return !crypto::ct_equal(source.view(), other.view()); };
  EXPECT_TRUE(differs(derive_transfer_key(decapsulated->view(), "t2", req, acc)));
  EXPECT_TRUE(differs(derive_transfer_key(decapsulated->view(), "t1", acc, req))) << "the hashes swapped";
  // Flipping the lowest bit at every position shows that no byte of the request is left out of the
  // key. The acceptance gets the same treatment next.
  for (std::size_t i = 0; i < req.size(); ++i) {
    crypto::Bytes changed = req;
    changed[i] ^= 0x01;
    EXPECT_TRUE(differs(derive_transfer_key(decapsulated->view(), "t1", changed, acc))) << "request byte " << i;
  }
  for (std::size_t i = 0; i < acc.size(); ++i) {
    crypto::Bytes changed = acc;
    changed[i] ^= 0x01;
    EXPECT_TRUE(differs(derive_transfer_key(decapsulated->view(), "t1", req, changed))) << "acceptance byte " << i;
  }
  // Copied into ordinary bytes so that one can be changed. Index 63 needs a shared secret of at
  // least 64 bytes.
  crypto::Bytes other_secret(decapsulated->view().begin(), decapsulated->view().end());
  other_secret[63] ^= 0x01;
  EXPECT_TRUE(differs(derive_transfer_key(other_secret, "t1", req, acc)));
  // A low-order X25519 point gives no contribution; a short ML-KEM ciphertext is refused.
  EXPECT_EQ(crypto::hybrid_decapsulate(secret, crypto::Bytes(32, 0), encapsulated->ciphertext).error(),
            crypto::TransferCryptoError::NonContributory);
  // An ML-KEM-768 ciphertext has 1088 bytes; this is one fewer.
  EXPECT_EQ(crypto::hybrid_decapsulate(secret, encapsulated->ephemeral_pub, crypto::Bytes(1087, 0)).error(),
            crypto::TransferCryptoError::Length);
}

class history_acceptance : public testing::LoggedStateTest {
 protected:
  // Runs the check to its end and returns the reason for refusal. A refusal is a normal result
  // held in a variant, apart from the outer error. An outer error or an acceptance records a
  // failure and returns an empty string, which matches no expected reason. ASSERT macros cannot be
  // used because the function returns a value.
  std::string refusal(const std::optional<std::string>& acc, const std::optional<std::string>& acc_sig) {
    auto checked = run(verify_acceptance(state_, "u1", row_, "d2", acc, acc_sig));
    EXPECT_TRUE(checked) << checked.error().display();
    if (!checked) return {};
    const auto* refused = std::get_if<AcceptanceRefused>(&*checked);
    EXPECT_TRUE(refused) << "accepted";
    return refused ? refused->reason : std::string();
  }
  // The receiver's row for transfer t1 from device d1. The request is arbitrary bytes, since the
  // acceptance refers to it by hash alone.
  TransferLocalRow row_ = [] {
    TransferLocalRow row;
    row.transfer_id = "t1";
    row.role = TransferRole::dst;
    row.peer_device_id = "d1";
    row.req = bytes_of("{\"the\":\"request\"}");
    return row;
  }();
};

std::string b64(const Acc& acc) { return api::base64_encode(*encode_acc(acc)); }

TEST_F(history_acceptance, WhatItNamesIsCheckedBeforeTheServiceIsAsked) {
  // Matches the row in every name: transfer, peer as source, d2 as destination, and the hash of
  // the stored request. The KEM fields stay empty because no case here gets far enough to need
  // them.
  const Acc good{.transfer_id = "t1", .src_device_id = "d1", .dst_device_id = "d2", .req_hash = sha256_hex(row_.req),
                 .kem_ct_x25519 = "", .kem_ct_mlkem = ""};
  // Has the length of an ML-DSA-44 signature but signs nothing; no reason expected below depends
  // on its content.
  const std::string sig = api::base64_encode(crypto::Bytes(2420, 0));
  const std::string names_another = "acceptance names another transfer, request or device";
  EXPECT_EQ(refusal(b64(good), std::nullopt), "accepted without an acceptance");
  EXPECT_EQ(refusal(std::nullopt, sig), "accepted without an acceptance");
  EXPECT_EQ(refusal("not base64!", sig), "acceptance is not base64");
  EXPECT_EQ(refusal(b64(good), "AB=C"), "acceptance is not base64");
  EXPECT_EQ(refusal(api::base64_encode(bytes_of("{\"v\":1")), sig), "acceptance does not parse");

  // The hash must match in lower case. Digits are untouched by toupper, so this case relies on the
  // hash containing a letter, and the fixed request keeps it the same on each run.
  Acc upper = good;
  for (auto& ch : upper.req_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Acc v2 = good;
  v2.v = 2;
  Acc other_device = good;
  other_device.dst_device_id = "d3";
  Acc other_source = good;
  other_source.src_device_id = "d9";
  Acc other_transfer = good;
  other_transfer.transfer_id = "t2";
  // Each acceptance differs from the good one in a single field, so each shows that this field is
  // compared. A wrong version gets the same reason as a wrong name.
  for (const Acc& acc : {upper, v2, other_device, other_source, other_transfer}) {
    EXPECT_EQ(refusal(b64(acc), sig), names_another) << text_of(*encode_acc(acc));
  }

  // 65,536 bytes are read (and then refused for what they name); 65,537 are too large.
  std::string padded = text_of(*encode_acc(other_transfer));
  // Trailing spaces are allowed after the record, so they can fill it to the limit. The limit
  // counts decoded bytes: 65,536 and 65,537 bytes both become 87,384 base64 characters, so the
  // encoded length could not tell them apart.
  padded.append(65'536 - padded.size(), ' ');
  EXPECT_EQ(refusal(api::base64_encode(bytes_of(padded)), sig), names_another);
  padded.push_back(' ');
  EXPECT_EQ(refusal(api::base64_encode(bytes_of(padded)), sig), "acceptance too large");
  // The field name given by the caller is put before the decoder's own message, unlike the fixed
  // reason that the acceptance check returns.
  EXPECT_EQ(decode_b64_field("acc", "A").error().display(), "acc: not base64: Invalid input length.");
}

}  // namespace
}  // namespace venlox::engine::history_transfer
