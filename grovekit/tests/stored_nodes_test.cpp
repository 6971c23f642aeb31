/*
 * Checks the JSON form of group contexts, tree nodes, extension lists and type codes in both
 * directions. Sample values are written, read back and compared, and fragments of the text are
 * matched exactly, so that a name changed in writer and reader alike still fails. Other tests give
 * the readers handmade or edited text and compare "ok" or the message through nodes_outcome. The
 * samples nest: a context holds an extension list, the list holds a ratchet tree, and the tree
 * holds a leaf with its credential and capabilities, so one round trip passes through many of the
 * readers.
 */
#include <gtest/gtest.h>

#include "stored_nodes.hpp"

using namespace grovekit;

namespace {

// The codes and byte values chosen here turn up again as literal text in the leaf tests, which
// also edit the written text by searching for them; a change here has to be followed there.
LeafNode sample_leaf(LeafNodeSource source, Extensions extensions = {}) {
  LeafNode leaf;
  leaf.payload.encryption_key = {1, 2, 3};
  leaf.payload.signature_key = {4, 5};
  leaf.payload.credential = Credential::basic({'a', ':', 'b'});
  // Each list of types mixes a named code with one that has no name of its own, so both written
  // forms appear. 65535 is the largest u16, and the reader test raises it by one to get a range
  // error.
  leaf.payload.capabilities = {{kMls10, ProtocolVersion{2}}, {1, 82, 65535}, {{7}, {0x0A0A}}, {{10}, {8}}, {{1}, {0xFAFA}}};
  leaf.payload.leaf_node_source = std::move(source);
  leaf.payload.extensions = std::move(extensions);
  leaf.signature = {9, 9};
  return leaf;
}

// The unmerged leaves run downwards, 5 before 2, so that sorting them on the way out or in would
// show.
ParentNode sample_parent() { return {{7, 7}, {8}, {5, 2}}; }

// Every named extension kind, an unknown one and a ratchet tree that nests a leaf.
Extensions all_extensions() {
  // The nested leaf takes the default empty extension list; giving it this function's result would
  // recurse without end. The last slot is blank and must survive as a null in the stored list.
  NodeVector nodes{Node{sample_leaf(LeafNodeSource::update())}, Node{ParentNode{{7, 7}, {8}, {2, 5}}}, std::nullopt};
  // An extension carries its data as encoded bytes, so the tree is encoded first. The stored
  // writer has to decode those bytes again to show the nodes as JSON.
  Extension tree{{ExtensionType::kRatchetTree}, *encode_with([&](Writer& w) { write_node_vector(w, nodes); })};
  // LastResort is in the list twice, because repeated extensions have to be kept, and in their
  // places.
  return {make_application_id_extension(Bytes{1, 2}),
          tree,
          make_required_capabilities_extension({{{3}, {0xEAEA}}, {{5}}, {{2}}}),
          make_external_pub_extension(Bytes{6}),
          make_external_senders_extension({{Bytes{1}, Credential::basic({'x'})}}),
          make_last_resort_extension(),
          Extension{{7}, {1, 2, 3}},
          make_last_resort_extension()};
}

GroupContext sample_context(Ciphersuite suite) {
  return {kMls10, suite, {0x61, 0x62}, 5, {1}, {2, 3}, all_extensions()};
}

// The value is dropped, so a case marked "ok" proves only that the text was accepted; tests that
// care about the value read it again on their own.
template <class T>
std::string nodes_outcome(const JsonResult<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

std::string read_extensions_text(std::string_view text) {
  return nodes_outcome(read_whole<Extensions>(text, read_extensions_json));
}

}  // namespace

TEST(StoredNodes, GroupContextRoundTripsForEverySuite) {
  // Walking the stored order itself means that a suite added there is covered without touching
  // this test.
  for (Ciphersuite suite : stored_ciphersuite_order()) {
    const GroupContext gc = sample_context(suite);
    const std::string text = *write_group_context_text(gc);
    auto back = read_group_context_text(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->cipher_suite, suite);
    EXPECT_EQ(back->group_id, gc.group_id);
    EXPECT_EQ(back->epoch, 5u);
    EXPECT_EQ(back->extensions, gc.extensions);
    // Writing the value again and comparing text also covers the members without a check of their
    // own here, such as the version and both hashes.
    EXPECT_EQ(*write_group_context_text(*back), text);
  }
  // Empty hashes and extensions keep the expected text short while still showing every member, its
  // order and its wrapper objects.
  const std::string text = *write_group_context_text(
      {kMls10, Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44, {0x61, 0x62}, 5, {}, {}, {}});
  EXPECT_EQ(text,
            R"({"protocol_version":"Mls10","ciphersuite":"MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44",)"
            R"("group_id":{"value":{"vec":[97,98]}},"epoch":5,"tree_hash":{"vec":[]},)"
            R"("confirmed_transcript_hash":{"vec":[]},"extensions":{"unique":[]}})");
  // The key for a group has the same shape as the `group_id` member above: a `value` around a
  // `vec` of byte numbers.
  EXPECT_EQ(group_key_text(Bytes{0x61, 0x62}), R"({"value":{"vec":[97,98]}})");

  // A code outside the named suites has no stored form: the write fails instead of guessing.
  GroupContext odd = sample_context(Ciphersuite::MLS_128_DHKEMP256_AES128GCM_SHA256_P256);
  // The sample starts with a named suite, so the code set here is the only reason for the write to
  // fail. The message shows it in decimal: 0x1234 is 4660.
  odd.cipher_suite = static_cast<Ciphersuite>(0x1234);
  auto written = write_group_context_text(odd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "cipher suite 4660 has no stored name");
}

TEST(StoredNodes, GroupContextReaderMessages) {
  const std::string suite = R"("ciphersuite":"MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44")";
  // The tail starts with a comma and closes the object, so a case can replace the version, the
  // suite or both and put this behind them. Where the group id is the member under test, the tail
  // is cut again at `,"epoch"`.
  const std::string tail = R"(,"group_id":{"value":{"vec":[1,2,3]}},"epoch":1,"tree_hash":{"vec":[]},)"
                           R"("confirmed_transcript_hash":{"vec":[]},"extensions":{"unique":[]}})";
  const std::string good = R"({"protocol_version":"Mls10",)" + suite + tail;
  // The error lists the names in stored order, so the expected text is built from the same order:
  // quoted with backticks and joined by commas, with none before the first.
  std::string all_names;
  for (Ciphersuite s : stored_ciphersuite_order())
    all_names += (all_names.empty() ? "`" : ", `") + std::string(stored_ciphersuite_name(s)) + "`";
  // A suite is accepted by its name only, in exact case; the number 82 is refused here although a
  // leaf's capabilities store suites as numbers. "Other" needs its code, so the bare word is a
  // unit variant where a newtype is due. When both epoch and tree_hash are absent, the earlier one
  // is named. In `"value":[1,2,3]` the brackets stand for the object around `vec`, so its first
  // element, 1, is taken for the list itself and refused.
  const std::pair<std::string, std::string> cases[] = {
      {good, "ok"},
      {R"({"extra":1,"protocol_version":{"Mls10":null},"ciphersuite":{"MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44":null})" + tail, "ok"},
      {R"({"protocol_version":"Mls10","ciphersuite":82)" + tail, "expected value"},
      {R"({"protocol_version":"Mls10","ciphersuite":"mls_128_dhkemx25519_aes128gcm_sha256_ed25519")" + tail,
       "unknown variant `mls_128_dhkemx25519_aes128gcm_sha256_ed25519`, expected one of " + all_names},
      {R"({"protocol_version":"Other",)" + suite + tail, "invalid type: unit variant, expected newtype variant"},
      {R"({"protocol_version":"Mls11",)" + suite + tail, "unknown variant `Mls11`, expected `Mls10` or `Other`"},
      {R"({"protocol_version":{"Other":65536},)" + suite + tail, "invalid value: integer `65536`, expected u16"},
      {good.substr(0, good.find(",\"extensions\"")) + "}", "missing field `extensions`"},
      {R"({"protocol_version":"Mls10",)" + suite + R"(,"group_id":{"value":{"vec":[]}},"confirmed_transcript_hash":{"vec":[]},"extensions":{"unique":[]}})",
       "missing field `epoch`"},
      {R"(["Mls10","MLS_256_MLKEM1024_AES256GCM_SHA384_MLDSA87",{"value":{"vec":[]}},1,{"vec":[]},{"vec":[]}])",
       "invalid length 6, expected struct GroupContext with 7 elements"},
      {R"({"protocol_version":"Mls10",)" + suite + R"(,"group_id":{"value":[1,2,3]})" + tail.substr(tail.find(",\"epoch")),
       "invalid type: integer `1`, expected a sequence"},
      {good + "x", "trailing characters"},
      {R"({"protocol_version":"Mls10",)" + suite + R"(,"group_id":{"value":{"vec":[256]}})" + tail.substr(tail.find(",\"epoch")),
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(nodes_outcome(read_group_context_text(text)), expected) << text;
  EXPECT_EQ(read_group_context_text(good)->group_id, (Bytes{1, 2, 3}));
}

TEST(StoredNodes, LeafNodesRoundTripWithEverySource) {
  const LeafNodeSource sources[] = {LeafNodeSource::key_package({1, 2}), LeafNodeSource::update(),
                                    LeafNodeSource::commit({3, 4})};
  // The three sources have three shapes, two times, nothing and a hash, and equality of the whole
  // leaf covers them together with the payload around them.
  for (const auto& source : sources) {
    const LeafNode leaf = sample_leaf(source, {make_application_id_extension(Bytes{5})});
    auto back = read_leaf_node_text(*write_leaf_node_text(leaf));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, leaf);
  }
  const std::string text = *write_leaf_node_text(sample_leaf(LeafNodeSource::key_package({1, 2})));
  // Suites are plain numbers in this list, while the other codes become names or tagged numbers.
  // The tag depends on the list: 7 is Unknown among extensions, 8 is Custom among proposals, and
  // 64250, which is 0xFAFA, is Other among credentials.
  EXPECT_NE(text.find(R"("capabilities":{"versions":["Mls10",{"Other":2}],"ciphersuites":[1,82,65535],)"
                      R"("extensions":[{"Unknown":7},{"Grease":2570}],"proposals":["SelfRemove",{"Custom":8}],)"
                      R"("credentials":["Basic",{"Other":64250}]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("leaf_node_source":{"KeyPackage":{"not_before":1,"not_after":2}})"), std::string::npos);
  EXPECT_NE(text.find(R"("credential":{"credential_type":"Basic","serialized_credential_content":{"vec":[97,58,98]}})"),
            std::string::npos);
}

TEST(StoredNodes, LeafNodeReaderMessages) {
  const std::string text = *write_leaf_node_text(sample_leaf(LeafNodeSource::update()));
  // `{"payload":` is 11 characters long, so this takes the payload's value alone. The search text
  // includes the closing quote after `signature`, which keeps it from stopping at `signature_key`
  // inside the payload.
  const std::string payload = text.substr(11, text.find(",\"signature\"") - 11);
  // Works on a fresh copy for each case and replaces the 8 characters of `"Update"`, quotes
  // included. The sample's proposal list has no Update, so the first match is the leaf's source.
  auto with_source = [&](const std::string& source) {
    std::string t = text;
    const std::size_t at = t.find("\"Update\"");
    return t.replace(at, 8, source);
  };
  // Members may come in any order and unknown ones are skipped, but the array form needs both
  // elements. A source without data is accepted as a bare name or with null; one with data is
  // refused as a bare name. A second key beside the variant's name is an error, not a choice.
  // Names are matched by case, so `ReInit` is unknown next to `Reinit`. The search for
  // `"Basic",{"Other"` finds the credential list instead of the credential's own type, which is
  // also written as "Basic".
  const std::pair<std::string, std::string> cases[] = {
      {"[" + payload + R"(,{"value":{"vec":[9,9]}}])", "ok"},
      {"[" + payload + "]", "invalid length 1, expected struct LeafNode with 2 elements"},
      {R"({"signature":{"value":{"vec":[]}},"x":[],"payload":)" + payload + "}", "ok"},
      {"{}", "missing field `payload`"},
      {with_source(R"({"Update":null})"), "ok"},
      {with_source(R"("Commit")"), "invalid type: unit variant, expected newtype variant"},
      {with_source(R"("Join")"), "unknown variant `Join`, expected one of `KeyPackage`, `Update`, `Commit`"},
      {with_source(R"({"Commit":{"vec":[1]}})"), "ok"},
      {with_source(R"({"KeyPackage":[1,2]})"), "ok"},
      {with_source(R"({"Update":null,"Commit":{"vec":[]}})"), "expected value"},
      {std::string(text).replace(text.find("[\"Mls10\""), 8, "[\"Other\""),
       "invalid type: unit variant, expected newtype variant"},
      {std::string(text).replace(text.find("\"SelfRemove\""), 12, "\"ReInit\""),
       "unknown variant `ReInit`, expected one of `Add`, `Update`, `Remove`, `PreSharedKey`, `Reinit`, "
       "`ExternalInit`, `GroupContextExtensions`, `SelfRemove`, `Grease`, `Custom`"},
      {std::string(text).replace(text.find("\"Basic\",{\"Other\""), 7, "\"Other\","),
       "invalid type: unit variant, expected newtype variant"},
      {std::string(text).replace(text.find("65535"), 5, "65536"), "invalid value: integer `65536`, expected u16"},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(nodes_outcome(read_leaf_node_text(t)), expected) << t;
  // The table only shows that these two forms are accepted; here the values are checked. The pair
  // [1,2] fills the lifetime by position, so 1 is not_before and 2 is not_after.
  auto commit = read_leaf_node_text(with_source(R"({"Commit":{"vec":[1]}})"));
  EXPECT_EQ(commit->payload.leaf_node_source, LeafNodeSource::commit({1}));
  auto lifetime = read_leaf_node_text(with_source(R"({"KeyPackage":[1,2]})"));
  EXPECT_EQ(lifetime->payload.leaf_node_source, LeafNodeSource::key_package({1, 2}));
}

TEST(StoredNodes, ExtensionListsRoundTripEveryKindInStoredOrder) {
  const Extensions list = all_extensions();
  JsonOut out;
  write_extensions_json(out, list);
  const std::string text(out.view());
  auto back = read_whole<Extensions>(text, read_extensions_json);
  ASSERT_TRUE(back) << back.error().message;
  // Equality covers the order and the repeated LastResort as well as the contents.
  EXPECT_EQ(*back, list);
  EXPECT_NE(text.find(R"({"ApplicationId":{"key_id":{"vec":[1,2]}}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"LastResort":{}})"), std::string::npos);
  EXPECT_NE(text.find(R"({"Unknown":[7,[1,2,3]]})"), std::string::npos);
  // The codes from the sample appear under their names: extension 3, proposal 5 and credential 2.
  // 0xEAEA is shown as Grease with its decimal value, 60138.
  EXPECT_NE(text.find(R"({"RequiredCapabilities":{"extension_types":["RequiredCapabilities",{"Grease":60138}],)"
                      R"("proposal_types":["Reinit"],"credential_types":["X509"]}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"RatchetTree":{"ratchet_tree":[{"LeafNode":{"payload":)"), std::string::npos);
  // The parent keeps its leaves in the order given, and the null after it is the blank last slot.
  EXPECT_NE(text.find(R"({"ParentNode":{"encryption_key":{"key":{"vec":[7,7]}},"parent_hash":{"vec":[8]},)"
                      R"("unmerged_leaves":{"list":[2,5]}}},null]}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"ExternalSenders":[{"signature_key":{"value":{"vec":[1]}},"credential":)"), std::string::npos);

  // A named type whose data does not hold its structure keeps its bytes.
  const Extensions odd{Extension{{ExtensionType::kExternalPub}, {0xFF}}};
  JsonOut odd_out;
  write_extensions_json(odd_out, odd);
  // The code 4 stays beside the raw byte, so reading gives back an extension of the same named
  // type and nothing is lost by the Unknown label.
  EXPECT_EQ(odd_out.view(), R"({"unique":[{"Unknown":[4,[255]]}]})");
  EXPECT_EQ(*read_whole<Extensions>(odd_out.view(), read_extensions_json), odd);
}

TEST(StoredNodes, ExtensionReaderMessages) {
  // The message lists the names in this fixed order, the catch-all last.
  const std::string seven = "`ApplicationId`, `RatchetTree`, `RequiredCapabilities`, `ExternalPub`, "
                            "`ExternalSenders`, `LastResort`, `Unknown`";
  // LastResort has no members, so an empty object, an empty array or an object with unknown
  // members will do, but the bare name will not, and an array element is left over as trailing
  // characters. Unknown is a pair: exactly two array elements, never an object. ExternalSenders
  // holds its list directly, while RatchetTree and ApplicationId have an object around theirs.
  // `[[]]` is the array form of the whole list object, with `unique` as its only element. An entry
  // with no key or with two keys fails in the same way.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"unique":[]})", "ok"},
      {R"([[]])", "ok"},
      {R"({"unique":[{"LastResort":{}},{"LastResort":[]},{"LastResort":{"x":1}}]})", "ok"},
      {R"({"unique":[{"LastResort":[1]}]})", "trailing characters"},
      {R"({"unique":["LastResort"]})", "invalid type: unit variant, expected newtype variant"},
      {R"({"unique":["Unknown"]})", "invalid type: unit variant, expected tuple variant"},
      {R"({"unique":["Other"]})", "unknown variant `Other`, expected one of " + seven},
      {R"({"unique":[{"Unknown":[65535,[]]}]})", "ok"},
      {R"({"unique":[{"Unknown":[65536,[]]}]})", "invalid value: integer `65536`, expected u16"},
      {R"({"unique":[{"Unknown":[-1,[]]}]})", "invalid value: integer `-1`, expected u16"},
      {R"({"unique":[{"Unknown":{"0":7}}]})", "invalid type: map, expected tuple variant Extension::Unknown with 2 elements"},
      {R"({"unique":[{"Unknown":[7]}]})", "invalid length 1, expected tuple variant Extension::Unknown with 2 elements"},
      {R"({"unique":[{"Unknown":[7,[],1]}]})", "trailing characters"},
      {R"({"unique":[{"LastResort":{},"ApplicationId":{"key_id":{"vec":[]}}}]})", "expected value"},
      {R"({"unique":[{}]})", "expected value"},
      {R"({"unique":[{1:2}]})", "key must be a string"},
      {R"({"unique":[7]})", "expected value"},
      {R"({"unique":[{"ApplicationId":{"key_id":{"vec":[1]}}},{"ApplicationId":[{"vec":[2]}]}]})", "ok"},
      {R"({"unique":[{"ApplicationId":[]}]})", "invalid length 0, expected struct ApplicationIdExtension with 1 element"},
      {R"({"unique":[{"RequiredCapabilities":{"proposal_types":[]}}]})", "missing field `extension_types`"},
      {R"({"unique":[{"RequiredCapabilities":{"extension_types":["ApplicationId",{"Grease":2570},{"Unknown":7},{"ApplicationId":null}],"proposal_types":[],"credential_types":[]}}]})", "ok"},
      {R"({"unique":[{"ExternalSenders":{"signature_key":1}}]})", "invalid type: map, expected a sequence"},
      {R"({"unique":[{"ExternalSenders":[{"signature_key":{"value":{"vec":[]}}}]}]})", "missing field `credential`"},
      {R"({"unique":[{"RatchetTree":{"ratchet_tree":[null,"LeafNode"]}}]})", "invalid type: unit variant, expected newtype variant"},
      {R"({"unique":[{"RatchetTree":{"ratchet_tree":[{"Leaf":1}]}}]})", "unknown variant `Leaf`, expected `LeafNode` or `ParentNode`"},
      {R"({"unique":[{"RatchetTree":{"ratchet_tree":[{"ParentNode":{"encryption_key":{"key":{"vec":[]}},"parent_hash":{"vec":[]},"unmerged_leaves":{"list":[4294967296]}}}]}}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"unique":[{"RatchetTree":{"ratchet_tree":[]}}]})", "ok"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_extensions_text(text), expected) << text;

  // Named values, GREASE and the catch-all are written back unchanged; a named value in
  // its object form is written as its name.
  auto types = read_whole<Extensions>(
      R"({"unique":[{"RequiredCapabilities":{"extension_types":["ApplicationId",{"Grease":2570},{"Unknown":7},{"ApplicationId":null}],"proposal_types":[{"Custom":8}],"credential_types":[{"Grease":5}]}}]})",
      read_extensions_json);
  ASSERT_TRUE(types) << types.error().message;
  auto rc = required_capabilities(*types);
  ASSERT_TRUE(rc);
  // The fourth type, given as an object with null, reads as the same code 1 as the bare name.
  EXPECT_EQ(rc->extension_types, (std::vector<ExtensionType>{{1}, {2570}, {7}, {1}}));
  // The reader takes the number under a Grease label as it stands: 5 is kept although it is not a
  // GREASE value.
  EXPECT_EQ(rc->credential_types, (std::vector<CredentialType>{{5}}));
  JsonOut written;
  write_extensions_json(written, *types);
  EXPECT_NE(written.view().find(R"("extension_types":["ApplicationId",{"Grease":2570},{"Unknown":7},"ApplicationId"])"),
            std::string::npos)
      << written.view();
  // In spite of the member's name, `unique`, the reader does not drop or refuse a repeated
  // extension.
  auto twice = read_whole<Extensions>(R"({"unique":[{"LastResort":{}},{"LastResort":{}}]})", read_extensions_json);
  EXPECT_EQ(twice->size(), 2u);
}

// A code's name depends on its table: 10 is LastResort as an extension but SelfRemove as a
// proposal. The catch-all differs too, being Unknown, Custom or Other, so the three writers cannot
// share one table.
TEST(StoredNodes, TypeCodesConvertByTheirTables) {
  auto ext = [](std::uint16_t code) {
    JsonOut o;
    write_extension_type_json(o, {code});
    return std::string(o.view());
  };
  auto prop = [](std::uint16_t code) {
    JsonOut o;
    write_proposal_type_json(o, {code});
    return std::string(o.view());
  };
  auto cred = [](std::uint16_t code) {
    JsonOut o;
    write_credential_type_json(o, {code});
    return std::string(o.view());
  };
  // 0xFAFA has the look of a GREASE value but lies past the last reserved one, 0xEAEA, so it goes
  // to the catch-all.
  EXPECT_EQ(ext(0xFAFA), R"({"Unknown":64250})");
  EXPECT_EQ(ext(0xEAEA), R"({"Grease":60138})");
  EXPECT_EQ(ext(10), R"("LastResort")");
  EXPECT_EQ(ext(0), R"({"Unknown":0})");
  EXPECT_EQ(prop(8), R"({"Custom":8})");
  EXPECT_EQ(prop(10), R"("SelfRemove")");
  EXPECT_EQ(prop(5), R"("Reinit")");
  EXPECT_EQ(cred(3), R"({"Other":3})");
  EXPECT_EQ(cred(2), R"("X509")");
}

TEST(StoredNodes, ParentNodesKeepUnmergedLeavesAsHeld) {
  JsonOut out;
  write_parent_node_json(out, sample_parent());
  // The leaves are written as held, 5 before 2, and the comparison after reading shows that the
  // reader does not sort them either.
  EXPECT_EQ(out.view(), R"({"encryption_key":{"key":{"vec":[7,7]}},"parent_hash":{"vec":[8]},"unmerged_leaves":{"list":[5,2]}})");
  auto back = read_whole<ParentNode>(out.view(), read_parent_node_json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample_parent());
  // The first case has a leaf twice, and the reader keeps no rule against that. Its double
  // brackets are needed: the outer pair stands for the object around `list`, so a plain `[]` is
  // that object with its one element missing, not an empty list of leaves. An empty array for the
  // encryption key fails for the same reason.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"key":{"vec":[]}},{"vec":[]},[[3,3]]])", "ok"},
      {R"([{"key":{"vec":[]}},{"vec":[]}])", "invalid length 2, expected struct ParentNode with 3 elements"},
      {R"({"encryption_key":{"key":{"vec":[]}},"parent_hash":{"vec":[]},"unmerged_leaves":[]})",
       "invalid length 0, expected struct UnmergedLeaves with 1 element"},
      {R"({"encryption_key":[],"parent_hash":{"vec":[]},"unmerged_leaves":{"list":[]}})",
       "invalid length 0, expected struct EncryptionKey with 1 element"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(nodes_outcome(read_whole<ParentNode>(text, read_parent_node_json)), expected) << text;

  auto lifetime = read_whole<Lifetime>("[1,2]", read_lifetime_json);
  EXPECT_EQ(*lifetime, (Lifetime{1, 2}));
  auto nodes = read_whole<NodeVector>(R"([null,{"ParentNode":[{"key":{"vec":[]}},{"vec":[]},{"list":[]}]}])", read_node_list_json);
  ASSERT_TRUE(nodes) << nodes.error().message;
  // A null becomes an empty slot that still takes its place in the vector, so the parent node
  // stays at index 1.
  EXPECT_FALSE((*nodes)[0]);
  EXPECT_TRUE(std::holds_alternative<ParentNode>(*(*nodes)[1]));
  // An empty list is a valid result of size 0, not an error.
  EXPECT_EQ(read_whole<NodeVector>("[]", read_node_list_json)->size(), 0u);
}
