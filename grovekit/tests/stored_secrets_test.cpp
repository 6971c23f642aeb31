/*
 * Checks the stored JSON of epoch secrets, of message secrets with their secret tree, and of the
 * compact tree form. One builder makes a small tree with filled and empty slots, and the tests
 * write it, read it back and compare texts. Error tests take valid text, swap one member or
 * fragment and check the reader's answer. The swaps look for fragments exactly as the writer emits
 * them, so the builder's bytes, the writer's member order and the test strings must change
 * together.
 */
#include <gtest/gtest.h>

#include "stored_secrets.hpp"

using namespace grovekit;

namespace {

Secret bytes(std::initializer_list<std::uint8_t> b) { return Secret(ByteView(std::data(b), b.size())); }
Bytes plain(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

KeyMaterial key_material(std::uint8_t seed) {
  // Seed 7 gives the key [7,7] and a nonce of twelve 7s, the fragments later tests look for. A
  // two-byte key could not drive ChaCha20-Poly1305, which needs 32 bytes; these values are only
  // stored here, never used to encrypt.
  KeyMaterial k{{venlox::crypto::AeadAlg::ChaCha20Poly1305, bytes({seed, seed})}, {}};
  k.nonce.fill(seed);
  return k;
}

MessageSecrets sample_message_secrets(std::optional<std::pair<std::int64_t, std::uint32_t>> added_at) {
  SecretTree::Parts parts;
  // Leaf 1 is the own leaf, so handshake slot 1 gets an encryption ratchet and slot 0 a decryption
  // ratchet. Size 3 counts two leaves and the parent over them.
  parts.own_index = 1;
  parts.size = 3;
  // The leaf and parent lists are sized first and only slot 0 is filled, so the empty slot has to
  // survive as null and keep its index.
  parts.leaf_nodes.resize(2);
  parts.leaf_nodes[0] = bytes({1});
  parts.parent_nodes.resize(2);
  parts.parent_nodes[0] = bytes({2, 2});
  DecryptionRatchet d;
  d.past_secrets.push_back(key_material(7));
  // The empty entry has to keep its place: it is written as null, and the reader must return two
  // entries, not one.
  d.past_secrets.push_back(std::nullopt);
  d.ratchet_head = {bytes({3}), 9};
  parts.handshake_sender_ratchets.resize(2);
  parts.handshake_sender_ratchets[0] = SenderRatchet(std::move(d));
  parts.handshake_sender_ratchets[1] = SenderRatchet(RatchetSecret{bytes({4}), 2});
  parts.application_sender_ratchets.resize(2);
  return MessageSecrets{bytes({5}), bytes({6}), bytes({7}), Bytes{8, 8}, SecretTree::from_parts(std::move(parts)),
                        added_at};
}

std::string text_of(const MessageSecretsStore& s) {
  auto secret = write_message_secrets_store_text(s);
  EXPECT_TRUE(secret);
  return std::string(reinterpret_cast<const char*>(secret->data()), secret->size());
}

std::string message_secrets_text(const MessageSecrets& m) {
  JsonOut out;
  write_message_secrets_json(out, m);
  return std::string(out.view());
}

std::string read_outcome(std::string_view text) {
  auto r = read_whole<MessageSecrets>(text, read_message_secrets_json);
  return r ? std::string("ok") : r.error().message;
}

// The stored message secrets with the member `key` replaced by `value`.
std::string with_member(const std::string& text, const std::string& key, const std::string& value) {
  // Rebuilds the object from captured raw values. An empty value drops the key, and an absent key
  // is appended: on {"a":1}, key a with an empty value gives {}, and key b with 2 gives
  // {"a":1,"b":2}. Names are pasted back without escaping, so only plain ones work.
  JsonIn in(text);
  std::vector<std::string> members;
  bool first = true, seen = false;
  (void)in.begin_object();
  while (true) {
    auto k = in.next_key(first);
    if (!k || !*k) break;
    auto v = in.capture_value();
    if (**k == key) {
      seen = true;
      if (!value.empty()) members.push_back("\"" + key + "\":" + value);
    } else {
      members.push_back("\"" + **k + "\":" + std::string(*v));
    }
  }
  if (!seen && !value.empty()) members.push_back("\"" + key + "\":" + value);
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

}  // namespace

TEST(StoredSecrets, EpochSecretsRoundTrip) {
  GroupEpochSecrets s{bytes({1}), bytes({2}), bytes({3}), bytes({4}), bytes({5, 6})};
  auto text = write_group_epoch_secrets_text(s);
  ASSERT_TRUE(text);
  const std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
  EXPECT_EQ(view.substr(0, 60), R"({"init_secret":{"secret":{"value":{"vec":[1]}}},"exporter_se)");
  auto back = read_group_epoch_secrets_text(view);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(plain(back->resumption_psk), (Bytes{5, 6}));
  EXPECT_EQ(plain(back->epoch_authenticator), (Bytes{3}));

  auto missing = read_group_epoch_secrets_text(R"({"init_secret":[{"value":{"vec":[7]}}]})");
  EXPECT_EQ(missing.error().message, "missing field `exporter_secret`");
  // A struct may also be written as an array of its members in order. In [[[[1]]]] the three outer
  // brackets stand for the secret, value and vec wrappers, and the innermost is the byte list. The
  // unknown ciphersuite key is skipped, so init_secret still reads as 7.
  auto extra = read_group_epoch_secrets_text(
      R"([[{"value":{"vec":[7]},"ciphersuite":1}],[[[[1]]]],[[[[1]]]],[[[[1]]]],{"secret":{"value":{"vec":[1]}}}])");
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(plain(extra->init_secret), (Bytes{7}));
}

TEST(StoredSecrets, MessageSecretsStoreRoundTripsWithPastEpochs) {
  MessageSecretsStore store{5, {}, sample_message_secrets(std::pair<std::int64_t, std::uint32_t>{12, 500})};
  store.past_epoch_trees.push_back(
      {6, sample_message_secrets(std::nullopt), {{0, Credential::basic({'a'}), {1}, {2}}, {1, Credential::basic({'b'}), {3}, {4}}}});
  const std::string text = text_of(store);
  auto back = read_message_secrets_store_text(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(text_of(*back), text);
  EXPECT_EQ(back->past_epoch_trees[0].leaves[1].signature_key, (Bytes{4}));
  EXPECT_EQ(back->message_secrets.added_at, (std::pair<std::int64_t, std::uint32_t>{12, 500}));
  const auto& ratchet = std::get<DecryptionRatchet>(*back->message_secrets.secret_tree.handshake_sender_ratchets()[0]);
  ASSERT_EQ(ratchet.past_secrets.size(), 2u);
  EXPECT_EQ(ratchet.past_secrets[0]->nonce[11], 7);
  EXPECT_FALSE(ratchet.past_secrets[1]);

  EXPECT_NE(text.find(R"("added_at":{"secs_since_epoch":12,"nanos_since_epoch":500}})"), std::string::npos);
  EXPECT_NE(text.find(R"("past_secrets":[[{"aead_mode":"ChaCha20Poly1305","value":{"vec":[7,7]}},[7,7,7,7,7,7,7,7,7,7,7,7]],null])"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"EncryptionRatchet":{"secret":{"value":{"vec":[4]}},"generation":2}})"), std::string::npos);
  EXPECT_NE(text.find(R"("secret_tree":{"own_index":1,"leaf_nodes":[{"secret":{"value":{"vec":[1]}}},null],)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("leaves":[{"index":0,"credential":{"credential_type":"Basic","serialized_credential_content":{"vec":[97]}},"encryption_key":[1],"signature_key":[2]})"),
            std::string::npos);

  // Stored as-is: no check of past epochs against max_epochs.
  std::string zero = text;
  // 14 is the length of "max_epochs":5 with its quotes, colon and digit, so the whole member is
  // replaced and nothing after it is touched.
  zero.replace(zero.find("\"max_epochs\":5"), 14, "\"max_epochs\":0");
  EXPECT_EQ(read_message_secrets_store_text(zero)->past_epoch_trees.size(), 1u);
}

TEST(StoredSecrets, AddedAtIsOptionalAndNormalised) {
  const std::string text = message_secrets_text(sample_message_secrets(std::nullopt));
  EXPECT_NE(text.find("\"added_at\":null"), std::string::npos);
  // Extra nanoseconds carry into seconds: 10 s and 2500000000 ns become 12 s and 500000000 ns.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit count can hold, hence the overflow
  // message. This struct refuses an unknown key such as zone, where the epoch secrets reader skips
  // one.
  const struct {
    std::string added_at;  // empty: the key is left out
    std::string outcome;
    std::optional<std::pair<std::int64_t, std::uint32_t>> time;
  } cases[] = {
      {"", "ok", std::nullopt},
      {"null", "ok", std::nullopt},
      {R"({"secs_since_epoch": 10, "nanos_since_epoch": 2500000000})", "ok", std::pair<std::int64_t, std::uint32_t>{12, 500000000}},
      {"[10, 0]", "ok", std::pair<std::int64_t, std::uint32_t>{10, 0}},
      {R"({"secs_since_epoch": 10})", "missing field `nanos_since_epoch`", std::nullopt},
      {R"({"nanos_since_epoch": 1})", "missing field `secs_since_epoch`", std::nullopt},
      {R"({"secs_since_epoch":10,"nanos_since_epoch":0,"zone":1})",
       "unknown field `zone`, expected `secs_since_epoch` or `nanos_since_epoch`", std::nullopt},
      {R"({"secs_since_epoch":1,"secs_since_epoch":1,"nanos_since_epoch":0})", "duplicate field `secs_since_epoch`", std::nullopt},
      {R"({"secs_since_epoch": 9223372036854775808, "nanos_since_epoch": 0})", "overflow deserializing SystemTime", std::nullopt},
      {"[1,2,3]", "trailing characters", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string t = with_member(text, "added_at", c.added_at);
    auto r = read_whole<MessageSecrets>(t, read_message_secrets_json);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.outcome) << t;
    if (r) {
      EXPECT_EQ(r->added_at, c.time) << t;
    }
  }
  // Written back: "added_at":null when none was read.
  auto none = read_whole<MessageSecrets>(with_member(text, "added_at", ""), read_message_secrets_json);
  EXPECT_NE(message_secrets_text(*none).find("\"added_at\":null"), std::string::npos);
  // One second before 1970 fits the in-memory pair but can't be stored. The failure shows when
  // take_text is called on the JsonOut, so a caller has to check that result.
  MessageSecrets before_epoch = sample_message_secrets(std::pair<std::int64_t, std::uint32_t>{-1, 0});
  JsonOut out;
  write_message_secrets_json(out, before_epoch);
  EXPECT_FALSE(out.take_text());
}

TEST(StoredSecrets, MessageSecretsReaderMessages) {
  const std::string text = message_secrets_text(sample_message_secrets(std::nullopt));
  JsonIn in(text);
  std::vector<std::string> values;
  (void)in.begin_object();
  bool first = true;
  while (true) {
    auto k = in.next_key(first);
    if (!k || !*k) break;
    values.emplace_back(*in.capture_value());
  }
  auto array_of = [&](std::size_t n) {
    std::string a = "[";
    for (std::size_t i = 0; i < n; ++i) a += (i ? "," : "") + values[i % values.size()];
    return a + "]";
  };
  // Index 4 is secret_tree, which relies on the order in which the writer emits members; added_at
  // follows it as the last one.
  const std::string tree = values[4];
  // Replaces only the first match of from, which has to be present: otherwise find returns npos
  // and replace throws std::out_of_range.
  auto with_tree = [&](const std::string& from, const std::string& to) {
    std::string t = tree;
    t.replace(t.find(from), from.size(), to);
    return with_member(text, "secret_tree", t);
  };
  const std::string encryption = R"({"EncryptionRatchet":{"secret":{"value":{"vec":[4]}},"generation":2}})";
  const std::string nonce12 = "[7,7,7,7,7,7,7,7,7,7,7,7]";
  // Five items are enough because the last, added_at, is optional; four are too few and a seventh
  // is trailing. With two members missing, the message names serialized_context, which precedes
  // secret_tree. A nonce needs exactly twelve bytes: eleven give a length error, thirteen trailing
  // characters. The last row grows leaf_nodes from two entries to four while size stays 3, and
  // still reads, so this reader doesn't tie the two together.
  const std::pair<std::string, std::string> cases[] = {
      {array_of(5), "ok"},
      {array_of(6), "ok"},
      {array_of(4), "invalid length 4, expected struct MessageSecrets with 6 elements"},
      {array_of(5).substr(0, array_of(5).size() - 1) + ",null,1]", "trailing characters"},
      {with_member(with_member(text, "secret_tree", ""), "serialized_context", ""), "missing field `serialized_context`"},
      {with_tree(encryption, R"({"DualUse":{"ratchet_head":{"secret":{"value":{"vec":[1,2,3]}},"generation":4}}})"), "ok"},
      {with_tree(encryption, R"("EncryptionRatchet")"), "invalid type: unit variant, expected newtype variant"},
      {with_tree(encryption, R"({"Ratchet":{}})"),
       "unknown variant `Ratchet`, expected one of `EncryptionRatchet`, `DecryptionRatchet`, `DualUse`"},
      {with_tree(nonce12, "[7,7,7,7,7,7,7,7,7,7,7]"), "invalid length 11, expected an array of length 12"},
      {with_tree(nonce12, "[7,7,7,7,7,7,7,7,7,7,7,7,7]"), "trailing characters"},
      {with_tree(nonce12, "[7,7,7,7,7,7,7,7,7,7,7,256]"), "invalid value: integer `256`, expected u8"},
      {with_tree(R"("ChaCha20Poly1305")", R"({"Aes256Gcm":null})"), "ok"},
      {with_tree(R"("ChaCha20Poly1305")", R"("Aes192Gcm")"),
       "unknown variant `Aes192Gcm`, expected one of `Aes128Gcm`, `Aes256Gcm`, `ChaCha20Poly1305`"},
      {with_tree(R"("past_secrets":[)", R"("past_secrets":[[{"aead_mode":"Aes128Gcm","value":{"vec":[]}}],)"),
       "invalid length 1, expected a tuple of size 2"},
      {with_tree(R"("own_index":1)", R"("own_index":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with_tree(R"("leaf_nodes":[{"secret")", R"("leaf_nodes":[[{"value":{"vec":[1]}}],null,{"secret")"), "ok"},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(read_outcome(t), expected) << t;

  // DualUse is accepted on reading but not kept as a kind of its own: it is written out as
  // EncryptionRatchet with the same secret and generation 4.
  auto dual = read_whole<MessageSecrets>(
      with_tree(encryption, R"({"DualUse":{"ratchet_head":{"secret":{"value":{"vec":[1,2,3]}},"generation":4}}})"),
      read_message_secrets_json);
  EXPECT_NE(message_secrets_text(*dual).find(R"({"EncryptionRatchet":{"secret":{"value":{"vec":[1,2,3]}},"generation":4}})"),
            std::string::npos);
  auto aes = read_whole<MessageSecrets>(with_tree(R"("ChaCha20Poly1305")", R"({"Aes256Gcm":null})"),
                                        read_message_secrets_json);
  const auto& d = std::get<DecryptionRatchet>(*aes->secret_tree.handshake_sender_ratchets()[0]);
  EXPECT_EQ(d.past_secrets[0]->key.aead_mode, venlox::crypto::AeadAlg::Aes256Gcm);
}

TEST(StoredSecrets, EveryCutShortStoreIsAnErrorNotACrash) {
  MessageSecretsStore store{2, {}, sample_message_secrets(std::pair<std::int64_t, std::uint32_t>{1, 2})};
  store.past_epoch_trees.push_back({1, sample_message_secrets(std::nullopt), {{0, Credential::basic({'a'}), {1}, {2}}}});
  const std::string text = text_of(store);
  // The text ends with the outer closing brace, so each proper prefix, from the empty one up, is
  // incomplete JSON. Reading the full text after the loop shows that the failures come from the
  // cut.
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto r = read_message_secrets_store_text(std::string_view(text).substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_FALSE(r.error().message.empty()) << n;
  }
  EXPECT_TRUE(read_message_secrets_store_text(text));
}

// The compact tree keeps every filled entry at its index, every list at its length, and
// the epoch's context, so reading it back gives the same tree as the full form.
TEST(StoredSecrets, CompactTreeRoundTripsToTheSameTree) {
  const MessageSecrets sample = sample_message_secrets(std::nullopt);
  const auto text = write_compact_secret_tree_text(sample, RatchetPlace::InTree).value();
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  auto back = read_compact_secret_tree_text(view);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->serialized_context, sample.serialized_context);
  // The compact form carries the tree and its context, so the three other secrets are supplied
  // again with the sample's values 5, 6 and 7. The parts are moved out here, so anything needed
  // from them must be read earlier.
  MessageSecrets rebuilt{bytes({5}), bytes({6}), bytes({7}), Bytes{8, 8}, SecretTree::from_parts(std::move(back->parts)),
                         std::nullopt};
  EXPECT_EQ(message_secrets_text(rebuilt), message_secrets_text(sample));
  // Empty entries are left out: a fresh tree of a thousand leaves (only its root filled)
  // costs what one of two leaves costs, give or take the digits of its sizes.
  const auto fresh = [](std::uint32_t size) {
    MessageSecrets m{bytes({5}), bytes({6}), bytes({7}), Bytes{8, 8}, SecretTree(bytes({9}), size, 0), std::nullopt};
    return write_compact_secret_tree_text(m, RatchetPlace::OwnRows).value().size();
  };
  // 1999 is 1000 leaves and 999 parents; 3 is two leaves and one parent. Writing null and a comma
  // for each of the 998 extra leaves would add 4990 bytes, so 24 leaves room for longer numbers
  // but not for empty slots.
  EXPECT_LT(fresh(1999), fresh(3) + 24);
}

TEST(StoredSecrets, CompactTreeRefusesEntriesOutsideOrTwiceInAList) {
  const std::string head = R"({"serialized_context":[1],"own_index":0,"size":3,"leaf_nodes":)";
  const std::string tail =
      R"(,"parent_nodes":{"length":2,"entries":[]},"handshake_sender_ratchets":{"length":2,"entries":[]},)"
      R"("application_sender_ratchets":{"length":2,"entries":[]}})";
  const std::string node = R"({"secret":{"value":{"vec":[1]}}})";
  struct Case {
    std::string leaves;
    bool reads;
  };
  // With length 2 the valid indexes are 0 and 1. Index 1 alone reads, index 2 is out of range,
  // index 0 twice is a duplicate, and [0] has no node.
  for (const Case& c : {Case{R"({"length":2,"entries":[[1,)" + node + "]]}", true},
                        Case{R"({"length":2,"entries":[[2,)" + node + "]]}", false},
                        Case{R"({"length":2,"entries":[[0,)" + node + "],[0," + node + "]]}", false},
                        Case{R"({"length":2,"entries":[[0]]})", false}}) {
    auto read = read_compact_secret_tree_text(head + c.leaves + tail);
    EXPECT_EQ(read.has_value(), c.reads) << c.leaves;
  }
}

// A compact tree names the leaves whose ratchets are in rows of their own; a leaf it names
// must be inside the tree, named once, and hold no ratchet in the compact form itself. The
// form older builds wrote, with the ratchets inside and no names, reads as it always did.
TEST(StoredSecrets, CompactTreeNamesOnlyLeavesWithoutRatchetsInsideIt) {
  const std::string ratchet =
      R"({"DecryptionRatchet":{"past_secrets":[null],"ratchet_head":{"secret":{"value":{"vec":[4]}},"generation":3}}})";
  // application is pasted inside the entries brackets and rows after the last list, so rows must
  // be empty or start with a comma. Empty rows leave the ratchet_rows key out entirely.
  const auto tree_text = [&](const std::string& application, const std::string& rows) {
    return R"({"serialized_context":[1],"own_index":0,"size":3,"leaf_nodes":{"length":2,"entries":[]},)"
           R"("parent_nodes":{"length":2,"entries":[]},"handshake_sender_ratchets":{"length":2,"entries":[]},)"
           R"("application_sender_ratchets":{"length":2,"entries":[)" +
           application + "]}" + rows + "}";
  };
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Leaf 2 is refused because two leaves have indexes 0 and 1. A name clashes only with a ratchet
  // for the same leaf: with a ratchet in slot 1, naming 1 is refused, but naming 0 reads and puts
  // both words in the outcome.
  const std::vector<Case> cases = {
      {tree_text("[1," + ratchet + "]", ""), "inside: 1"},
      {tree_text("", R"(,"ratchet_rows":[1])"), "rows: 1"},
      {tree_text("", R"(,"ratchet_rows":[0,1])"), "rows: 0 1"},
      {tree_text("", R"(,"ratchet_rows":[2])"), "refused"},
      {tree_text("", R"(,"ratchet_rows":[1,1])"), "refused"},
      {tree_text("[1," + ratchet + "]", R"(,"ratchet_rows":[1])"), "refused"},
      {tree_text("[1," + ratchet + "]", R"(,"ratchet_rows":[0])"), "inside: 1 rows: 0"},
  };
  for (const auto& c : cases) {
    auto read = read_compact_secret_tree_text(c.text);
    std::string outcome;
    if (!read) {
      outcome = "refused";
    } else {
      const auto& application = read->parts.application_sender_ratchets;
      std::vector<std::string> words;
      for (std::size_t i = 0; i < application.size(); ++i)
        if (application[i]) words.push_back("inside: " + std::to_string(i));
      if (!read->ratchet_rows.empty()) {
        std::string rows = "rows:";
        for (LeafNodeIndex leaf : read->ratchet_rows) rows += " " + std::to_string(leaf);
        words.push_back(rows);
      }
      for (const auto& w : words) outcome += (outcome.empty() ? "" : " ") + w;
    }
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
  // The old form's ratchet keeps its generation and window.
  auto old_form = read_compact_secret_tree_text(cases[0].text);
  ASSERT_TRUE(old_form);
  const auto& d = std::get<DecryptionRatchet>(*old_form->parts.application_sender_ratchets[1]);
  EXPECT_EQ(d.ratchet_head.generation, 3u);
  // The one past entry is null, yet it still counts: the list's length is kept, not just its
  // filled entries.
  EXPECT_EQ(d.past_secrets.size(), 1u);
}
