// Canonical JSON and the manifest hash, with known answers taken from sha256sum over the
// label and the canonical text.
#include <gtest/gtest.h>

#include "venlox/app_manifest/app_hash.hpp"

namespace venlox::app_manifest {
namespace {

// Checks the canonical JSON writer, the manifest hash and its hex form against fixed answers. The
// two helpers fold success and failure into one string, with errors marked by a leading "error: ",
// so a single equality test covers either outcome. canonical_of parses the text itself and also
// compares two routes through the writer, while hash_hex hands the raw text to
// compute_manifest_hash.
std::string canonical_of(std::string_view text) {
  const auto doc = api::parse_json(text);
  if (!doc) return "not JSON: " + doc.error().text();
  // The writer over a parsed document and over a built value agree.
  const auto out = canonical_json(doc->root());
  const auto built = canonical_json(doc->root().to_ordered_json());
  // A non-fatal check, because GoogleTest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string.
  EXPECT_EQ(out, built) << text;
  return out ? *out : "error: " + out.error().text();
}

std::string hash_hex(std::string_view text) {
  const auto digest = compute_manifest_hash(text);
  return digest ? digest_hex(*digest) : "error: " + digest.error().text();
}

TEST(AppManifestHash, CanonicalForms) {
  struct Case {
    std::string_view input;
    std::string_view canonical;
  };
  // Keys come out sorted, the last of repeated keys wins and arrays keep their order. Numbers with
  // a fraction or exponent are refused even when whole, and the message shows the parsed value, so
  // 1e3 appears as 1000.0. The last row is 2^64, one above the largest accepted integer. NUL is
  // spelled as an escape in both columns, since a view built from a literal ends at a real NUL.
  const Case cases[] = {
      {R"({ "b" : 1 , "a" : 2 })", R"({"a":2,"b":1})"},
      {R"({"\u0061":1})", R"({"a":1})"},
      {R"(["\/"])", R"(["/"])"},
      {R"([18446744073709551615,-9223372036854775808,0,-1])", R"([18446744073709551615,-9223372036854775808,0,-1])"},
      {"[\"\\u001f\\u007f\\b\\f\\n\\r\\t\\u0000\"]", "[\"\\u001f\x7f\\b\\f\\n\\r\\t\\u0000\"]"},
      {R"(["\ud83d\ude00","é"])", "[\"\xF0\x9F\x98\x80\",\"\xC3\xA9\"]"},
      {R"({"\u00e9":1,"z":2,"ab":3,"a":4})", "{\"a\":4,\"ab\":3,\"z\":2,\"\xC3\xA9\":1}"},
      // UTF-16 order puts U+1F600 (first unit 0xD83D) before U+E000, unlike UTF-8 bytes.
      {R"({"\ue000":2,"\ud83d\ude00":1})", "{\"\xF0\x9F\x98\x80\":1,\"\xEE\x80\x80\":2}"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {R"([[],{},null,true,false,[3,1,2]])", R"([[],{},null,true,false,[3,1,2]])"},
      {"1.0", "error: `venlox-app.json` is not valid: non-integer number 1.0; a manifest holds whole numbers only"},
      {"[1e3]", "error: `venlox-app.json` is not valid: non-integer number 1000.0; a manifest holds whole numbers only"},
      {"{\"q\":100.0}", "error: `venlox-app.json` is not valid: non-integer number 100.0; a manifest holds whole numbers only"},
      {"[-0]", "error: `venlox-app.json` is not valid: non-integer number -0.0; a manifest holds whole numbers only"},
      {"[18446744073709551616]",
       "error: `venlox-app.json` is not valid: non-integer number 1.8446744073709552e19; a manifest holds whole "
       "numbers only"},
  };
  // Printing the input identifies the failing row, and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(canonical_of(c.input), c.canonical) << c.input;
}

TEST(AppManifestHash, KnownAnswers) {
  // sha256sum of "venlox-app-manifest-v1{}"
  EXPECT_EQ(hash_hex("{}"), "b10251af8e1ba019c30fbc2b3b745ef6be78a3492e9693454192bd49774349f5");
  // White space around the document is not part of the canonical text, so the digest equals the
  // one above.
  EXPECT_EQ(hash_hex(" \n{}\t"), "b10251af8e1ba019c30fbc2b3b745ef6be78a3492e9693454192bd49774349f5");
  // sha256sum of "venlox-app-manifest-v1{\"a\":2,\"b\":1}"
  EXPECT_EQ(hash_hex(R"({"b":1,"a":2})"), "f7a96c47b27c7c44f140c6cc55a83ca4f06401e5a08eb15b4e6ea002b9a9bd71");
  EXPECT_EQ(hash_hex(R"({ "a" : 2 , "b" : 1 })"), "f7a96c47b27c7c44f140c6cc55a83ca4f06401e5a08eb15b4e6ea002b9a9bd71");
  // The later "a" replaces the first, which leaves {"a":2,"b":1} and so the same digest again.
  EXPECT_EQ(hash_hex(R"({"a":1,"b":1,"a":2})"), "f7a96c47b27c7c44f140c6cc55a83ca4f06401e5a08eb15b4e6ea002b9a9bd71");
  // sha256sum of the label and {"<U+1F600>":1,"<U+E000>":2}
  EXPECT_EQ(hash_hex(R"({"\ue000":2,"\ud83d\ude00":1})"),
            "68e027c134b030a7950d684fcbf0d1a476c1c823d1c8ff1e0b9d8ee5c14fb2cf");
  // Any change of content changes the hash.
  EXPECT_NE(hash_hex(R"({"a":2,"b":2})"), hash_hex(R"({"a":2,"b":1})"));
}

TEST(AppManifestHash, RefusalsAreParseErrors) {
  // The stray x is the ninth character: the object takes seven and the space is the eighth.
  EXPECT_EQ(hash_hex(R"({"a":1} x)"), "error: `venlox-app.json` is not valid: trailing characters at line 1 column 9");
  EXPECT_EQ(hash_hex(R"({"q":1.0})"),
            "error: `venlox-app.json` is not valid: non-integer number 1.0; a manifest holds whole numbers only");
  // The brackets balance, so nesting depth is the only thing wrong with this input.
  const auto deep = compute_manifest_hash(std::string(200, '[') + std::string(200, ']'));
  // Must be fatal, because error() may not be called on a result that holds a value.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ManifestError::Kind::parse);
  EXPECT_NE(deep.error().text().find("recursion limit exceeded"), std::string::npos);
}

TEST(AppManifestHash, DigestHexIsSixtyFourLowerCaseDigits) {
  Digest d{};
  // Fills the bytes with 07, 0f, 17 and so on up to 31 * 8 + 7 = 255, or ff. The first two show
  // that values below 16 keep their leading zero.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 8 + 7);
  const std::string hex = digest_hex(d);
  EXPECT_EQ(hex.substr(0, 8), "070f171f");
  // Characters 56 to 63 are the last four bytes: 231, 239, 247 and 255.
  EXPECT_EQ(hex.substr(56), "e7eff7ff");
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace venlox::app_manifest
