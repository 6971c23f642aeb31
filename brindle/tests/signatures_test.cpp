// Tree-head and key-set signatures under keys made in the test: the exact signed bytes, the
// texts that must fail before any verification, and every refusal of a key set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/signatures.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "test_keys.hpp"

namespace {

namespace mldsa = venlox::crypto::mldsa;
using brindle::KeySetStatement;
using brindle::SignerEntry;
using brindle::Sth;

using brindle_test::signed_head;
using brindle_test::TestKey;
using brindle_test::upper;

TEST(TreeHeadSignatures, SignedBytesOfASizeOneHead) {
  const brindle::Hash zero{};
  const auto bytes = brindle::sth_signed_bytes(brindle::kAccountKeysLabel, 1, zero, 0);
  std::vector<std::uint8_t> expected(brindle::kAccountKeysLabel.begin(), brindle::kAccountKeysLabel.end());
  // The tree size takes eight bytes, most significant first, so a size of one ends in the 1.
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 1}) expected.push_back(b);
  // The root goes in as 32 raw bytes, not as the hex text a head carries, followed by the
  // timestamp in eight bytes.
  expected.insert(expected.end(), 32, 0);
  expected.insert(expected.end(), 8, 0);
  // The label's 41 bytes, 8 for the size, 32 for the root and 8 for the timestamp make 89; the
  // label has neither a length before it nor a terminator after it.
  EXPECT_EQ(bytes.size(), 89u);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(brindle::kAccountKeysLabel.size(), 41u);
  // The labels are part of the signed bytes, so a change to one of them makes signatures issued
  // under it fail. The lengths catch an accidental edit.
  EXPECT_EQ(brindle::kBinariesLabel.size(), 37u);
  EXPECT_EQ(brindle::kCommitLogLabel.size(), 41u);
  EXPECT_EQ(brindle::kAnyTreeLabel.size(), 28u);
  EXPECT_EQ(brindle::kKeySetLabel.size(), 31u);
}

// A signature binds the label as well as the head: the same head and key must fail under another
// log's label, so a head of one log cannot pass for a head of another.
TEST(TreeHeadSignatures, VerifiesOnlyWhatWasSigned) {
  const TestKey log(7);
  const TestKey other(8);
  const Sth head = signed_head(log, brindle::kAccountKeysLabel, 5);
  EXPECT_TRUE(brindle::verify_sth_signature(head, log.verifying(), brindle::kAccountKeysLabel));
  EXPECT_FALSE(brindle::verify_sth_signature(head, log.verifying(), brindle::kBinariesLabel));
  EXPECT_FALSE(brindle::verify_sth_signature(head, other.verifying(), brindle::kAccountKeysLabel));

  // Root and signature are decoded from hex before use, so their letter case has no effect on the
  // bytes that are verified.
  Sth upper_case = head;
  upper_case.root_hash = upper(head.root_hash);
  upper_case.signature = upper(head.signature);
  EXPECT_TRUE(brindle::verify_sth_signature(upper_case, log.verifying(), brindle::kAccountKeysLabel));

  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(Sth&);
  };
  // An ML-DSA-44 signature is 2420 bytes, or 4840 characters, so 4838 and 4842 are one byte short
  // and one byte long. Its last four bytes are running counts of hints that may not exceed 80;
  // overwriting them with 0xff keeps the length right but makes the signature undecodable.
  const Case cases[] = {
      {"4838 characters", [](Sth& h) { h.signature.resize(4838); }},
      {"4842 characters", [](Sth& h) { h.signature += "00"; }},
      {"a non-hexadecimal character", [](Sth& h) { h.signature[10] = 'x'; }},
      {"another size", [](Sth& h) { h.tree_size = 6; }},
      {"another timestamp", [](Sth& h) { h.timestamp += 1; }},
      {"a root of 63 characters", [](Sth& h) { h.root_hash.pop_back(); }},
      {"a malformed hint part", [](Sth& h) { h.signature.replace(h.signature.size() - 8, 8, "ffffffff"); }},
  };
  for (const auto& c : cases) {
    // Starts again from the signed head, so each case differs from it in one respect.
    Sth changed = head;
    c.change(changed);
    EXPECT_FALSE(brindle::verify_sth_signature(changed, log.verifying(), brindle::kAccountKeysLabel)) << c.name;
  }
}

TEST(KeyTexts, PublicKeysAndKeyIds) {
  const TestKey key(3);
  // Parsing takes upper-case text, which lets the next checks show that the id depends on the
  // decoded key and not on its spelling.
  const auto parsed = brindle::parse_public_key_hex(upper(key.hex()));
  ASSERT_TRUE(parsed);
  // The id is the digest of the encoded key, in lower case, whatever case the key came in.
  EXPECT_EQ(brindle::key_id_of(*parsed), brindle::key_id_of(key.verifying()));
  EXPECT_EQ(brindle::key_id_of(*parsed).size(), 64u);
  // The digest is taken over the 1312 raw key bytes, not over their hex text; its 32 bytes give
  // the 64 characters above.
  EXPECT_EQ(brindle::key_id_of(*parsed), brindle::encode_hex(venlox::crypto::hash(venlox::crypto::HashAlg::Sha256,
                                                                                  key.pair.public_key)));

  // Dropping one digit leaves an odd count, which fails as hex; dropping two leaves valid hex for
  // 1311 bytes, which fails on length.
  EXPECT_EQ(brindle::parse_public_key_hex(key.hex().substr(1)).error().text(), "invalid hex: Odd number of digits");
  EXPECT_EQ(brindle::parse_public_key_hex(key.hex().substr(2)).error().text(),
            "malformed public key: expected 1312 bytes, got 1311");
  // The two replaced characters keep the length at 2624, so it is the digit that is refused.
  EXPECT_EQ(brindle::parse_public_key_hex("zz" + key.hex().substr(2)).error().text(),
            "invalid hex: Invalid character 'z' at position 0");

  struct Case {
    std::string text;
    std::string error;
  };
  // This decoder counts characters where parse_public_key_hex counts bytes, and it reports under
  // the key-set prefix. Upper case is accepted; the last text is for a character that is no hex
  // digit at all.
  const std::vector<Case> cases = {
      {key.hex(), ""},
      {upper(key.hex()), ""},
      {key.hex().substr(2), "invalid key-set statement: public key must be 2624 hex chars, got 2622"},
      {key.hex() + "ab", "invalid key-set statement: public key must be 2624 hex chars, got 2626"},
      {"g" + key.hex().substr(1), "invalid key-set statement: public key is not lowercase hex"},
  };
  for (const auto& c : cases) {
    const auto decoded = brindle::decode_signer_public_key(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, key.pair.public_key);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().text(), c.error);
    }
  }
}

// One root key signs the statements, and two separate log keys are listed in them as signers.
// Tests build a statement here, then change it and either sign it again or expect the old
// signature to fail.
struct KeySetFixture {
  TestKey root{1};
  TestKey log_a{2};
  TestKey log_b{4};

  // The statement is complete before it is signed; later changes to a signed field make the
  // signature stale.
  KeySetStatement statement(std::vector<SignerEntry> signers) const {
    KeySetStatement s{.format_version = 1, .issued_at_ms = 1000, .not_after_ms = std::nullopt,
                      .signers = std::move(signers), .signature = "", .root_key_id = std::nullopt};
    sign(s);
    return s;
  }
  void sign(KeySetStatement& s) const {
    // A statement this test cannot encode is signed with nothing, which no check accepts.
    auto bytes = brindle::key_set_signed_bytes(s);
    // The signature and root_key_id are not among the signed bytes, so writing the signature
    // afterwards does not invalidate it, and signing again simply replaces it.
    s.signature = bytes ? root.sign_hex(*bytes) : "";
  }
  // Unless told otherwise, a signer may sign only the account-key tree and has no expiry of its
  // own.
  SignerEntry signer(std::string key_id, const TestKey& key, std::vector<std::string> trees = {
                                                                   std::string(brindle::kAccountKeysLabel)}) const {
    return SignerEntry{std::move(key_id), key.hex(), std::move(trees), std::nullopt};
  }
};

TEST(KeySets, SignedBytesLayout) {
  const KeySetFixture f;
  KeySetStatement s = f.statement({f.signer("ab", f.log_a, {"t1", "tree2"})});
  // Setting the expiries after signing leaves the signature stale, which does not matter here
  // because only the encoding is examined. Each value has two different low bytes, so a wrong byte
  // order would show.
  s.not_after_ms = 0x0102;
  s.signers[0].not_after_ms = 0x0304;
  const auto bytes = *brindle::key_set_signed_bytes(s);
  std::vector<std::uint8_t> expected(brindle::kKeySetLabel.begin(), brindle::kKeySetLabel.end());
  // Appends raw bytes, so each call below spells out one field as it must appear in the signed
  // statement.
  auto put = [&](std::initializer_list<std::uint8_t> b) { expected.insert(expected.end(), b); };
  put({0, 0, 0, 1});                        // format version
  put({0, 0, 0, 0, 0, 0, 0x03, 0xe8});      // issued at 1000
  put({0, 0, 0, 0, 0, 0, 0x01, 0x02});      // statement expiry
  put({0, 0, 0, 1});                        // one signer
  put({0, 0, 0, 2, 'a', 'b'});              // its key id
  // The key is the one variable-content field without a length in front, since its size is fixed
  // at 1312 bytes.
  expected.insert(expected.end(), f.log_a.pair.public_key.begin(), f.log_a.pair.public_key.end());
  put({0, 0, 0, 0, 0, 0, 0x03, 0x04});      // its expiry
  put({0, 0, 0, 2});                        // two trees
  // Each tree name carries its own four-byte length, so moving a character from one name to the
  // next changes the signed bytes. The whole statement comes to 1400 bytes, of which the label
  // takes 31 and the key 1312.
  put({0, 0, 0, 2, 't', '1', 0, 0, 0, 5, 't', 'r', 'e', 'e', '2'});
  EXPECT_EQ(bytes, expected);

  // The key's letter case does not change what is signed.
  KeySetStatement upper_key = s;
  // Works because the signed bytes hold the decoded key, not the text from the statement.
  upper_key.signers[0].public_key = upper(upper_key.signers[0].public_key);
  EXPECT_EQ(*brindle::key_set_signed_bytes(upper_key), bytes);
}

TEST(KeySets, AcceptanceRefusesInOrder) {
  const KeySetFixture f;
  // "a" sorts before "ab" as its prefix, which makes this the valid order that the later cases
  // disturb.
  const KeySetStatement good = f.statement({f.signer("a", f.log_a), f.signer("ab", f.log_b)});
  // The unchanged statement has to be accepted first, or the refusals below would prove nothing
  // about their single change. The root key may be given in either letter case.
  ASSERT_TRUE(brindle::accept_key_set(good, f.root.hex()));
  ASSERT_TRUE(brindle::accept_key_set(good, upper(f.root.hex())));

  struct Case {
    const char* name;
    KeySetStatement statement;
    std::string root;
    std::string error;  // empty: accepted
  };
  // With resign set, the changed statement is signed anew, so a stale signature cannot be the
  // reason for its refusal. Without it, the old signature stays, for changes to the signature
  // itself or changes that must break it.
  auto changed = [&](auto change, bool resign) {
    KeySetStatement s = good;
    change(s);
    if (resign) f.sign(s);
    return s;
  };
  // The exact texts also fix the order of the checks. The 2626-character signer key comes with an
  // old signature, yet the key is what gets reported. A signature is judged as hex first, then on
  // its 2420 bytes, then on decoding, and only then against the root. The last case is accepted
  // because root_key_id is not signed, so nothing may rely on its value.
  const std::vector<Case> cases = {
      {"another root", good, f.log_a.hex(), "key-set signature does not verify"},
      {"a short root", good, f.root.hex().substr(2), "public key must be 2624 hex chars, got 2622"},
      {"format 2", changed([](auto& s) { s.format_version = 2; }, true), f.root.hex(),
       "unsupported key-set format version 2 (this build understands 1)"},
      {"no signers", changed([](auto& s) { s.signers.clear(); }, true), f.root.hex(),
       "a key-set statement naming no signers would retire the log; refusing"},
      {"ab before a", changed([](auto& s) { std::swap(s.signers[0], s.signers[1]); }, true), f.root.hex(),
       "signers must be sorted by key_id with no duplicates"},
      {"the same id twice", changed([](auto& s) { s.signers[1].key_id = "a"; }, true), f.root.hex(),
       "signers must be sorted by key_id with no duplicates"},
      {"a signer with no trees", changed([](auto& s) { s.signers[1].trees.clear(); }, true), f.root.hex(),
       "signer ab names no trees, so it may sign nothing; omit it instead"},
      {"a signer key of 2626 characters", changed([](auto& s) { s.signers[0].public_key += "00"; }, false),
       f.root.hex(), "public key must be 2624 hex chars, got 2626"},
      {"a signature that is not hex", changed([](auto& s) { s.signature[0] = 'q'; }, false), f.root.hex(),
       "signature is not hex"},
      {"a signature of an odd length", changed([](auto& s) { s.signature.resize(4837); }, false), f.root.hex(),
       "signature is not hex"},
      {"a signature of 2419 bytes", changed([](auto& s) { s.signature.resize(4838); }, false), f.root.hex(),
       "signature is not 2420 bytes"},
      {"a signature of 2421 bytes", changed([](auto& s) { s.signature += "00"; }, false), f.root.hex(),
       "signature is not 2420 bytes"},
      {"a hint part that does not decode",
       changed([](auto& s) { s.signature.replace(s.signature.size() - 8, 8, "ffffffff"); }, false), f.root.hex(),
       "signature does not decode"},
      {"a changed issue time", changed([](auto& s) { s.issued_at_ms += 1; }, false), f.root.hex(),
       "key-set signature does not verify"},
      {"a changed root key id", changed([](auto& s) { s.root_key_id = "whatever"; }, false), f.root.hex(), ""},
  };
  for (const auto& c : cases) {
    const auto accepted = brindle::accept_key_set(c.statement, c.root);
    if (c.error.empty()) {
      EXPECT_TRUE(accepted) << c.name;
    } else {
      ASSERT_FALSE(accepted) << c.name;
      // Refusals share one prefix, added here so that the table holds only the part that differs.
      EXPECT_EQ(accepted.error().text(), "invalid key-set statement: " + c.error) << c.name;
    }
  }
}

TEST(KeySets, AuthorisedKeysByTreeAndTime) {
  const KeySetFixture f;
  KeySetStatement s = f.statement({
      f.signer("a", f.log_a, {std::string(brindle::kAccountKeysLabel), std::string(brindle::kBinariesLabel)}),
      f.signer("b", f.log_b, {std::string(brindle::kAnyTreeLabel)}),
  });
  // The key is spelled in upper case in the statement but is expected back in the form hex()
  // gives, so callers can compare the returned texts directly.
  s.signers[0].public_key = upper(s.signers[0].public_key);
  const std::uint64_t now = 5000;
  // A signer counts only for the trees it lists, so log_b does not appear here even though its
  // entry names kAnyTreeLabel.
  EXPECT_EQ(brindle::authorised_log_keys(s, brindle::kAccountKeysLabel, now), std::vector{f.log_a.hex()});
  // The key listed under kAnyTreeLabel is returned for the commit log's label, whereas the unknown
  // label on the next line gets no key.
  EXPECT_EQ(brindle::authorised_log_keys(s, brindle::kCommitLogLabel, now), std::vector{f.log_b.hex()});
  EXPECT_TRUE(brindle::authorised_log_keys(s, "venlox-verifiable-log:sth:v2:other", now).empty());

  // A signer's expiry is inclusive: at 5000 an expiry of 5000 still counts, and 4999 does not.
  // Only signer a lists the binaries tree, so the result falls from one key to none.
  s.signers[0].not_after_ms = now;
  EXPECT_EQ(brindle::authorised_log_keys(s, brindle::kBinariesLabel, now).size(), 1u);
  // The statement has been changed since it was signed and still gives answers: this function does
  // not check the signature, so accept_key_set has to come first.
  s.signers[0].not_after_ms = now - 1;
  EXPECT_TRUE(brindle::authorised_log_keys(s, brindle::kBinariesLabel, now).empty());

  // Clearing the signer's expiry leaves the statement's own as the sole limit; it follows the same
  // inclusive rule and, once past, withdraws the signer although that signer has no expiry.
  s.signers[0].not_after_ms.reset();
  s.not_after_ms = now;
  EXPECT_EQ(brindle::authorised_log_keys(s, brindle::kBinariesLabel, now).size(), 1u);
  s.not_after_ms = now - 1;
  EXPECT_TRUE(brindle::authorised_log_keys(s, brindle::kBinariesLabel, now).empty());
}

TEST(KeySets, ReadLeniently) {
  using venlox::api::read_wire_text;
  // Forms may be nested in either way: here an object holds a signer in array form, whose null
  // last element means no expiry. The unknown member is skipped.
  const auto object = read_wire_text<KeySetStatement>(
      R"({"format_version":1,"issued_at_ms":2,"signers":[["k","p",["t"],null]],"signature":"s","extra":[1,{}]})");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(object->signers.at(0).key_id, "k");
  EXPECT_EQ(object->signers.at(0).trees, std::vector<std::string>{"t"});
  // A statement without this member reads as having no expiry, the same result as an explicit
  // null.
  EXPECT_FALSE(object->not_after_ms);
  // The array order is format, issue time, expiry, signers and signature, and root_key_id may be
  // left off the end. An empty signer list is readable; refusing it is left to accept_key_set.
  const auto positional = read_wire_text<KeySetStatement>(R"([1, 2, null, [], "s"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->issued_at_ms, 2u);

  struct Case {
    const char* text;
    const char* error;
  };
  // Lenient reading still stops at a repeated or missing member. The repeated name is reported at
  // its closing quote, column 36, and the missing one at the closing brace, column 53.
  const Case cases[] = {
      {R"({"format_version":1,"format_version":1,"issued_at_ms":2,"signers":[],"signature":"s"})",
       "duplicate field `format_version` at line 1 column 36"},
      {R"({"format_version":1,"issued_at_ms":2,"signature":"s"})", "missing field `signers` at line 1 column 53"},
  };
  for (const auto& c : cases) {
    const auto read = read_wire_text<KeySetStatement>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error);
  }
}

}  // namespace
