// The leaf records and the served documents as the reader takes them: lenient where the log
// may add members or write positions, strict on types, duplicates and what is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/documents.hpp"
#include "brindle/records.hpp"

namespace {

using brindle::AccountKeyLeaf;

// Iterators do not convert to bytes, so the braces select the range constructor and copy the text
// without a terminator.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(LeafRecords, AccountKeyLeafReading) {
  // The member order here is also the order of the array form, so ["u",1,"ab",0] must read to this
  // same value.
  const AccountKeyLeaf u1{"u", 1, "ab", 0};
  struct Case {
    const char* text;
    std::optional<AccountKeyLeaf> leaf;  // none: fails with `error`
    const char* error;
  };
  // Columns count from 1 and mark the last character read: the 1.5 ends at column 67, a repeated
  // name is reported at its closing quote, and a missing field at the closing brace. A short array
  // reports column 0 instead. Unknown members and outer whitespace are skipped, and seq may be
  // negative while identity_version may not.
  const Case cases[] = {
      {R"({"user_id":"u","identity_version":1,"account_id_pub":"ab","seq":0})", u1, ""},
      {R"( {"seq":0,"more":{"x":[1]},"account_id_pub":"ab","identity_version":1,"user_id":"u"} )", u1, ""},
      {R"(["u",1,"ab",0])", u1, ""},
      {R"({"user_id":"u","identity_version":1,"account_id_pub":"ab","seq":-1})", AccountKeyLeaf{"u", 1, "ab", -1}, ""},
      {R"(["u",1,"ab"])", std::nullopt,
       "invalid length 3, expected struct AccountKeyLeaf with 4 elements at line 1 column 0"},
      {R"({"user_id":"u","identity_version":1,"account_id_pub":"ab","seq":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected i64 at line 1 column 67"},
      {R"({"user_id":"u","identity_version":1,"account_id_pub":"ab","seq":"0"})", std::nullopt,
       "invalid type: string \"0\", expected i64 at line 1 column 67"},
      {R"({"user_id":"u","identity_version":-1,"account_id_pub":"ab","seq":0})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"user_id":"u","user_id":"v","identity_version":1,"account_id_pub":"ab","seq":0})", std::nullopt,
       "duplicate field `user_id` at line 1 column 24"},
      {R"({"user_id":"u","identity_version":1,"account_id_pub":"ab"})", std::nullopt,
       "missing field `seq` at line 1 column 58"},
      {R"({"user_id":"u","identity_version":1,"account_id_pub":"ab","seq":0} x)", std::nullopt,
       "trailing characters at line 1 column 68"},
  };
  for (const auto& c : cases) {
    const auto read = brindle::read_account_key_leaf(bytes_of(c.text));
    // The presence of an expected leaf chooses the branch; a case without one must fail with
    // exactly the given text, position included.
    if (c.leaf) {
      // This must stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.leaf) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

// These bytes become the entry's data and so go into the leaf hash; a space or a changed member
// order would give a different leaf for the same record.
TEST(LeafRecords, AccountKeyLeafWrittenCompactInDeclarationOrder) {
  const auto data = brindle::account_key_leaf_data({"u", 2, "ab", 7});
  const std::string text(data.begin(), data.end());
  EXPECT_EQ(text, R"({"user_id":"u","identity_version":2,"account_id_pub":"ab","seq":7})");
  // The fixed part up to the value of seq takes 64 characters with these values, and the digit and
  // closing brace make 66.
  EXPECT_EQ(data.size(), 66u);
  // Quotation marks, backslashes and control characters escaped; other characters as UTF-8.
  const auto odd = brindle::account_key_leaf_data({"a\"b\\c\n\xc3\xa9", 1, "ab", -3});
  EXPECT_EQ(std::string(odd.begin(), odd.end()),
            "{\"user_id\":\"a\\\"b\\\\c\\n\xc3\xa9\",\"identity_version\":1,\"account_id_pub\":\"ab\",\"seq\":-3}");
  const auto entry = brindle::account_key_entry({"u", 2, "ab", 7});
  EXPECT_EQ(entry.tenant, "account-key");
  // The entry must carry the very bytes the writer gives, so both routes lead to the same leaf
  // hash.
  EXPECT_EQ(entry.data, data);
}

// The layer is spliced in as raw JSON, so callers pass their own quotation marks, or a whole
// object, to try different encodings of the variant.
std::string binary_text(std::string_view layer, bool with_provenance = true) {
  std::string text = R"({"release_tag":"v1","commit":"c","platform":"linux","arch":"x86_64","bundle":"appimage",)"
                     R"("artifact_name":"a.AppImage","layer":)";
  text += layer;
  text += R"(,"payload_sha256":"p","artifact_sha256":"s",)"
          R"("toolchain":{"rustc":"1","node":"2","pnpm":"3","runner_image":"r","source_date_epoch":9})";
  // The comma belongs to the optional member, so leaving it out still gives valid JSON and the
  // reader fails on the missing field, not on syntax.
  if (with_provenance) text += R"(,"provenance_uri":"https://x/p")";
  return text + "}";
}

TEST(LeafRecords, BinaryRecordReading) {
  const auto payload = brindle::read_binary_record(bytes_of(binary_text(R"("payload")")));
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->layer, brindle::Layer::Payload);
  EXPECT_EQ(payload->toolchain.source_date_epoch, 9u);
  EXPECT_EQ(payload->provenance_uri, "https://x/p");
  // A variant may also be written as an object with one member whose value is null; it reads the
  // same as the plain string.
  const auto signed_layer = brindle::read_binary_record(bytes_of(binary_text(R"({"signed":null})")));
  ASSERT_TRUE(signed_layer) << signed_layer.error();
  EXPECT_EQ(signed_layer->layer, brindle::Layer::Signed);
  EXPECT_EQ(brindle::read_binary_record(bytes_of(binary_text(R"("exe")"))).value().layer, brindle::Layer::Exe);

  // Variant names are matched with their letter case, unlike the hex digits elsewhere. Only the
  // start of the message is compared, which leaves the exact column out of the test.
  const auto capitalised = brindle::read_binary_record(bytes_of(binary_text(R"("Payload")")));
  ASSERT_FALSE(capitalised);
  EXPECT_TRUE(capitalised.error().starts_with(
      "unknown variant `Payload`, expected one of `payload`, `signed`, `exe` at line 1 column"))
      << capitalised.error();
  const auto no_provenance = brindle::read_binary_record(bytes_of(binary_text(R"("payload")", false)));
  ASSERT_FALSE(no_provenance);
  EXPECT_TRUE(no_provenance.error().starts_with("missing field `provenance_uri` at line 1 column"))
      << no_provenance.error();
  // The outer array has all eleven elements, so the error can come only from the nested toolchain,
  // which has three of its five.
  const auto short_toolchain = brindle::read_binary_record(bytes_of(
      R"(["v1","c","linux","x86_64","appimage","a","payload","p","s",["1","2","3"],"u"])"));
  ASSERT_FALSE(short_toolchain);
  EXPECT_TRUE(short_toolchain.error().starts_with("invalid length 3, expected struct Toolchain with 5 elements"))
      << short_toolchain.error();
  // The display name is capitalised, a form the reader above refuses as input; the two spellings
  // are not interchangeable.
  EXPECT_EQ(brindle::layer_display_name(brindle::Layer::Signed), "Signed");
}

TEST(ServedDocuments, SthForms) {
  // The first two cases read to this one value: a null key_id and an array that ends before it
  // both give the empty key_id.
  const brindle::Sth expected{.tree_size = 5, .root_hash = "ab", .timestamp = 1, .signature = "cd", .key_id = {}};
  struct Case {
    const char* text;
    const char* error;  // empty: reads as `expected`
  };
  // The array form may stop before key_id, the fifth element, but not earlier: four elements pass
  // and two fail, although the message names all five. In object form the other four members are
  // required and may appear once.
  const Case cases[] = {
      {R"({"tree_size":5,"root_hash":"ab","timestamp":1,"signature":"cd","key_id":null,"extra":[1,[2]]})", ""},
      {R"([5,"ab",1,"cd"])", ""},
      {R"([5,"ab"])", "invalid length 2, expected struct Sth with 5 elements at line 1 column 0"},
      {R"({"tree_size":5,"tree_size":5,"root_hash":"ab","timestamp":1,"signature":"cd"})",
       "duplicate field `tree_size` at line 1 column 26"},
      {R"({"tree_size":-1,"root_hash":"ab","timestamp":1,"signature":"cd"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"root_hash":"ab","timestamp":1,"signature":"cd"})", "missing field `tree_size` at line 1 column 49"},
  };
  for (const auto& c : cases) {
    const auto read = brindle::read_sth(c.text);
    // Looks at the first character of the C string, so an empty error text marks a case that must
    // read.
    if (!*c.error) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, expected);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ServedDocuments, EntriesAndProofs) {
  // One list may mix object and array entries. The data is decoded from hex in either case, 7B7D
  // giving the two bytes of "{}", and empty data is accepted, since this reader does not interpret
  // the leaf.
  const auto entries = brindle::read_entries(R"([{"tenant":"account-key","data":"7B7D"},["binaries",""]])");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].data, bytes_of("{}"));
  EXPECT_TRUE((*entries)[1].data.empty());

  // A lone entry is not taken as a list of one.
  const auto object = brindle::read_entries(R"({"tenant":"account-key","data":"00"})");
  ASSERT_FALSE(object);
  EXPECT_TRUE(object.error().starts_with("invalid type: map, expected a sequence")) << object.error();
  // One bad entry fails the whole read; the valid entry before it is not returned on its own.
  const auto odd = brindle::read_entries(R"([{"tenant":"a","data":"00"},{"tenant":"a","data":"abc"}])");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().starts_with("Odd number of digits at line 1 column")) << odd.error();
  // The message holds two places: the position inside the hex string, from zero, and then the line
  // and column in the document.
  const auto bad_digit = brindle::read_entries(R"([{"tenant":"a","data":"0g"}])");
  ASSERT_FALSE(bad_digit);
  EXPECT_TRUE(bad_digit.error().starts_with("Invalid character 'g' at position 1 at line 1 column"))
      << bad_digit.error();

  const auto proof = brindle::read_inclusion_proof(R"({"leaf_index":3,"tree_size":7,"audit_path":["aa","BB"]})");
  ASSERT_TRUE(proof) << proof.error();
  // Path elements stay as written, with neither case nor length checked here; verify_inclusion is
  // what refuses an element of the wrong length.
  EXPECT_EQ(proof->audit_path, (std::vector<std::string>{"aa", "BB"}));
  const auto short_proof = brindle::read_inclusion_proof("[3,7]");
  ASSERT_FALSE(short_proof);
  EXPECT_EQ(short_proof.error(), "invalid length 2, expected struct InclusionProof with 3 elements at line 1 column 0");
}

TEST(ServedDocuments, KeyDocumentsAndEffectiveKeys) {
  const auto bare = brindle::read_public_key_doc(R"({"public_key":"AbC"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->keys.empty());
  // With no key list, the primary key becomes a single entry with an empty id and no expiry. Its
  // text is carried over unchanged, so "AbC" is not decoded at this point.
  const auto effective = brindle::effective_keys(*bare, 10);
  ASSERT_EQ(effective.size(), 1u);
  EXPECT_EQ(effective[0], (brindle::PublicKeyEntry{"", "ML-DSA-44", "AbC", std::nullopt}));

  const auto listed = brindle::read_public_key_doc(
      R"({"public_key":"p","keys":[{"key_id":"a","algorithm":"ML-DSA-44","public_key":"k1","not_after":100},)"
      R"(["b","ML-DSA-44","k2",99],{"key_id":"c","algorithm":"ML-DSA-44","public_key":"k3","not_after":null}]})");
  ASSERT_TRUE(listed) << listed.error();
  // Reduces keys to their ids, so the comparisons below also pin the order of the result.
  auto ids = [](const std::vector<brindle::PublicKeyEntry>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.key_id);
    return out;
  };
  // The expiry is inclusive: at 99 key b, which ends at 99, still counts; at 100 it is gone and a
  // remains; at 101 a is gone too. Key c has a null expiry and stays throughout.
  EXPECT_EQ(ids(brindle::effective_keys(*listed, 99)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(brindle::effective_keys(*listed, 100)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(brindle::effective_keys(*listed, 101)), (std::vector<std::string>{"c"}));

  brindle::PublicKeyDoc expired = *listed;
  // Removes c, the key without an expiry, leaving a and b, both past their time at 101. The list
  // is expired but not empty, which is a different case from having no list.
  expired.keys.pop_back();
  EXPECT_TRUE(brindle::effective_keys(expired, 101).empty());  // the primary is not added back

  const std::vector<brindle::PublicKeyEntry> keys = {{"1", "ML-DSA-44", "abCD", {}}, {"2", "ML-DSA-44", "ef", {}}};
  // The key to leave out is matched by its text without regard to letter case, so "ABcd" removes
  // key 1, written "abCD".
  EXPECT_EQ(ids(brindle::other_keys(keys, "ABcd")), (std::vector<std::string>{"2"}));
  // A key that is not in the list removes nothing, and the order is kept.
  EXPECT_EQ(ids(brindle::other_keys(keys, "00")), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
