// The link-preview record: its JSON both ways, the rules that keep a preview only for a
// link the message text holds, the cleaning of its texts and the image checks.
#include <gtest/gtest.h>

#include "venlox/core/db/link_preview.hpp"

namespace venlox::core::db {
namespace {

const std::string kHex(64, 'a');

// The valid image that the tests start from. The key has to be "media/" + hash + ".enc", so a case
// that changes the hash must rebuild the key too. Width 600 and height 1 sit right at their
// limits: 601 and 0 are refused further down.
PreviewImage good_image() {
  PreviewImage img;
  img.hash = kHex;
  img.key = "media/" + kHex + ".enc";
  img.url = "https://media.example/x";
  img.kv = 1;
  // Upper-case hex is accepted here, while a "v2-" hash in upper case is refused.
  img.sha = std::string(64, 'B');
  img.ct = "image/jpeg";
  img.size = 1000;
  img.w = 600;
  img.h = 1;
  return img;
}

LinkPreview preview(std::string url) { return LinkPreview{std::move(url), "Title", std::nullopt, std::nullopt}; }

// Each text breaks UTF-8 in its own way: 0xFF never occurs in it, 0xC3 opens a two-byte sequence
// that never ends, and ED A0 80 encodes the surrogate U+D800. The writer has to hand back an error
// value for each of the three fields, with the same prefix.
TEST(link_preview, ATextThatIsNotUtf8IsAnErrorNotAStop) {
  struct Case {
    const char* name;
    LinkPreview preview;
  };
  LinkPreview bad_title = preview("https://x.org/a");
  bad_title.title = "T\xff";
  LinkPreview bad_description = preview("https://x.org/a");
  bad_description.description = "\xc3";
  LinkPreview bad_blurhash = preview("https://x.org/a");
  bad_blurhash.image = good_image();
  bad_blurhash.image->bh = "\xed\xa0\x80";
  for (const auto& c : {Case{"title", bad_title}, Case{"description", bad_description}, Case{"blurhash", bad_blurhash}}) {
    const auto json = link_preview_to_json(c.preview);
    ASSERT_FALSE(json) << c.name;
    EXPECT_TRUE(json.error().display().starts_with("link preview: ")) << json.error().display();
  }
}

TEST(link_preview, JsonWritesDeclaredKeysAndReadsBothForms) {
  // The whole string is compared, so this fixes the key order and shows that an absent description
  // or image is left out instead of being written as null.
  EXPECT_EQ(link_preview_to_json(preview("https://x.org/a")).value(), R"({"url":"https://x.org/a","title":"Title"})");
  LinkPreview full = preview("https://x.org/a");
  full.description = "d";
  full.image = good_image();
  const auto json = link_preview_to_json(full).value();
  EXPECT_EQ(json, R"({"url":"https://x.org/a","title":"Title","description":"d","image":{"key":"media/)" + kHex +
                      R"(.enc","url":"https://media.example/x","hash":")" + kHex + R"(","kv":1,"sha":")" +
                      std::string(64, 'B') + R"(","ct":"image/jpeg","size":1000,"w":600,"h":1}})");
  EXPECT_EQ(parse_link_preview(json), full);
  // The first round trip had these two fields unset; setting them covers the optional part of the
  // image as well.
  full.image->v = 2;
  full.image->bh = "LKO2";
  EXPECT_EQ(parse_link_preview(link_preview_to_json(full).value()), full);

  // In the array form position alone tells the fields apart: -1 lands in kv, the last number in h,
  // and the null in third place is an absent description. Parsing does not judge values, so a
  // negative kv gets through here and is refused only by accept_against_text.
  const auto array = parse_link_preview(R"(["https://x.org/a","T",null,["k","u","h",-1,null,"s","c",1,2,3]])");
  ASSERT_TRUE(array);
  ASSERT_TRUE(array->image);
  EXPECT_EQ(array->image->kv, -1);
  EXPECT_EQ(array->image->h, 3u);
  EXPECT_FALSE(array->description);

  // In turn: no title, a repeated key, a title of the wrong type, text after the object, an array
  // that is too short, a bare null, and an image lacking most of its fields. Such an incomplete
  // image fails the whole parse, whereas a complete one that breaks a rule is dropped alone.
  for (const char* bad : {R"({"url":"u"})", R"({"url":"u","title":"t","title":"t"})", R"({"url":"u","title":1})",
                          R"({"url":"u","title":"t"} x)", R"(["u"])", "null",
                          R"({"url":"u","title":"t","image":{"key":"k"}})"}) {
    EXPECT_FALSE(parse_link_preview(bad)) << bad;
  }
  EXPECT_TRUE(parse_link_preview(" {\"url\":\"u\",\"title\":\"t\",\"other\":[1]} \n")) << "unknown keys are ignored";
}

TEST(link_preview, UrlsThatCanBePreviewed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://x.org", true},
      {"https://x.org/a?b#c", true},
      {"HTTPS://X.ORG/", true},
      {"http://x.org/", false},
      {"https://", false},
      {"https:///path", true},  // extra slashes are skipped: the host is "path"
      {"ftp://x.org", false},
      {"x.org", false},
      {"https://bad host/", false},
      {"https://x.org:99999/", false},
      {"https://" + std::string(2040, 'a') + ".org", false},
      {"https://" + std::string(2036, 'a') + ".org", true},  // exactly 2,048 bytes
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_previewable_url(url), ok) << url.substr(0, 40);
}

TEST(link_preview, AcceptedOnlyForALinkTheTextHolds) {
  struct Case {
    std::string url;
    std::string text;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"https://x.org/a", "see https://x.org/a.", true},
      {"https://x.org/a", "https://x.org/a, then", true},
      {"https://x.org/a", "(https://x.org/a)", true},
      {"https://x.org/a", "\"https://x.org/a\"", true},
      {"https://x.org/a", "look:\u00A0https://x.org/a\u3000ok", true},   // Unicode white space around it
      {"https://x.org/a", "xhttps://x.org/a", false},                    // glued to a letter
      {"https://x.org/a", "https://x.org/ab", false},                    // a longer link
      {"https://x.org/a", "nothing here", false},
      {"https://www.x.org/", "Go to WWW.X.ORG!", true},                  // normalised: host lower-cased, "/" added
      {"https://x.org/", "HTTPS://X.org", true},
      {"https://x.org/a/c", "https://x.org/a/b/../c", true},             // dot segments resolved
      {"https://x.org/", "https://x.org:443", true},                      // default port dropped
      {"https://x.org/a%20b", "https://x.org/a%20b", true},
      {"https://x.org/", "www.y.org", false},
      {"http://x.org/", "http://x.org/", false},                          // never http
      {"https://b\u00FCcher.example/", "https://xn--bcher-kva.example/", true},  // international host
  };
  for (const auto& c : cases) {
    const auto got = accept_against_text(preview(c.url), c.text);
    EXPECT_EQ(got.has_value(), c.kept) << c.url << " in " << c.text;
    if (got) {
      EXPECT_EQ(got->url, c.url) << "the url is kept as given";
    }
  }
}

TEST(link_preview, TextsAreCleanedAndCut) {
  EXPECT_EQ(clean_preview_text("  two\t\nwords  ", 200), "two words");
  // The direction marks and the 0x01 control vanish without a gap, but U+0085 is a line break and
  // so turns into a space. The literal is split after \x01 because a hex escape would otherwise
  // take the following "e" as another digit.
  EXPECT_EQ(clean_preview_text("a\u202Eb\u200Fc\u061Cd\x01" "e\u0085f", 200), "abcde f");
  const std::string long_title(201, 'x');
  const auto cut = clean_preview_text(long_title, 200);
  // The ellipsis counts towards the limit: 201 characters become 199 plus the ellipsis, 200 in
  // all.
  EXPECT_EQ(cut, std::string(199, 'x') + "\u2026");
  EXPECT_EQ(clean_preview_text(std::string(200, 'x'), 200), std::string(200, 'x'));
  // Five characters in nine bytes, so a limit counted in bytes would cut this.
  EXPECT_EQ(clean_preview_text("\u00E9\u00E9\u00E9 \u00E9", 5), "\u00E9\u00E9\u00E9 \u00E9") << "characters, not bytes";
  EXPECT_EQ(clean_preview_text("\u00E9\u00E9\u00E9 \u00E9", 4), "\u00E9\u00E9\u00E9\u2026");
  // Three characters fit before the ellipsis, the third being the space; trimming it leaves a
  // result of three characters, one below the limit.
  EXPECT_EQ(clean_preview_text("\u00E9\u00E9 \u00E9\u00E9", 4), "\u00E9\u00E9\u2026") << "space before the cut trimmed";

  auto p = preview("https://x.org/a");
  // Tab, spaces and a control character: the title is not empty as given, only after cleaning.
  p.title = " \t\x07 ";
  EXPECT_FALSE(accept_against_text(p, "https://x.org/a")) << "an empty title drops the preview";
  p.title = "T";
  p.description = "\n\n";
  auto kept = accept_against_text(p, "https://x.org/a");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->description) << "an empty description becomes absent";
}

TEST(link_preview, ABadImageIsDroppedAlone) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(PreviewImage&);
    bool kept;
  };
  // Every case starts from a fresh good_image(), so a refusal comes from the change named. The
  // size limit is inclusive: 262,144 is kept and 262,145 is not.
  const std::vector<Case> cases = {
      {"as built", [](PreviewImage&) {}, true},
      {"content type", [](PreviewImage& i) { i.ct = "image/png"; }, false},
      {"width 601", [](PreviewImage& i) { i.w = 601; }, false},
      {"height 0", [](PreviewImage& i) { i.h = 0; }, false},
      {"size 0", [](PreviewImage& i) { i.size = 0; }, false},
      {"size 262145", [](PreviewImage& i) { i.size = 262145; }, false},
      {"size 262144", [](PreviewImage& i) { i.size = 262144; }, true},
      {"key", [](PreviewImage& i) { i.key = "media/other.enc"; }, false},
      {"v 1", [](PreviewImage& i) { i.v = 1; }, false},
      {"negative kv", [](PreviewImage& i) { i.kv = -1; }, false},
      {"short sha", [](PreviewImage& i) { i.sha.pop_back(); }, false},
      {"blurhash 128", [](PreviewImage& i) { i.bh = std::string(128, 'x'); }, true},
      {"blurhash 129", [](PreviewImage& i) { i.bh = std::string(129, 'x'); }, false},
      {"v2 hash",
       [](PreviewImage& i) {
         // A v2 image needs all of these together: kv 0 instead of 1, the prefixed hash, and a key
         // rebuilt from that hash.
         i.v = 2;
         i.kv = 0;
         i.hash = "v2-" + std::string(64, 'c');
         i.key = "media/" + i.hash + ".enc";
       },
       true},
      {"v2 with kv 1",
       [](PreviewImage& i) {
         // kv keeps the 1 from good_image(), which is the only thing wrong here.
         i.v = 2;
         i.hash = "v2-" + std::string(64, 'c');
         i.key = "media/" + i.hash + ".enc";
       },
       false},
      {"v2 upper-case hash",
       [](PreviewImage& i) {
         i.v = 2;
         i.kv = 0;
         i.hash = "v2-" + std::string(64, 'C');
         i.key = "media/" + i.hash + ".enc";
       },
       false},
  };
  for (const auto& c : cases) {
    auto p = preview("https://x.org/a");
    p.description = "d";
    p.image = good_image();
    c.change(*p.image);
    const auto got = accept_against_text(p, "https://x.org/a");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->image.has_value(), c.kept) << c.name;
    // The preview itself survives with its other fields, whatever happens to the image.
    EXPECT_EQ(got->description, "d") << c.name;
  }
}

TEST(link_preview, ReceivedSectionsAreBoundedStoredOnesAreNot) {
  const std::string text = "https://x.org/a";
  std::string json = R"({"url":"https://x.org/a","title":"T","pad":")";
  // The 2 taken off leaves room for the closing quote and brace, so the total is exactly 8,193.
  // The padding sits under an unknown key, which parsing ignores, leaving the length as the only
  // ground for refusal.
  json += std::string(8193 - json.size() - 2, 'p') + "\"}";
  ASSERT_EQ(json.size(), 8193u);
  EXPECT_FALSE(decode_link_preview(json, text));
  EXPECT_TRUE(link_preview_from_stored(json, text));
  const std::string small = R"({"url":"https://x.org/a","title":"T"})";
  EXPECT_TRUE(decode_link_preview(small, text));
  // Decoding a received section also applies the check against the message text, so well-formed
  // JSON alone is not enough.
  EXPECT_FALSE(decode_link_preview(small, "other text"));
}

}  // namespace
}  // namespace venlox::core::db
