// The content record of a message with files: both forms of an entry written through the one
// declaration, key for key, and the lenient reading of what a peer sent.
#include <gtest/gtest.h>

#include "venlox/api/attachment_content.hpp"

namespace venlox::api {
namespace {

TEST(attachment_content, BothFormsAreWrittenInTheDeclaredOrderLeavingUnsetValuesOut) {
  // Set and zero is not the same as unset: height 0 is written as "h":0, while the members not
  // named here leave no key behind.
  const AttachmentEntry queued{.name = "a.png", .content_type = "image/png", .size = 12, .blurhash = "LKO2",
                               .width = 640, .height = 0, .sensitive = true, .poster = "UE9T"};
  const AttachmentEntry sent_content_keyed{.key = "k", .url = "", .name = "a.png", .content_type = "image/png",
                                           .size = 12, .hash = "h", .scheme_version = 2, .sha = "s",
                                           .blurhash = "LKO2", .width = 640, .height = 480, .sensitive = true,
                                           .poster = "UE9T"};
  // Has key_version but no scheme_version, so "kv" appears and "v" does not; its empty strings and
  // zeros are still written.
  const AttachmentEntry sent_ring_keyed{.key = "k", .url = "u", .name = "", .content_type = "", .size = 0,
                                        .hash = "", .key_version = 0, .sha = ""};
  // The content's own two parts follow different rules: an empty text leaves "_txt" out, but
  // "_att" is written even for an empty list.
  const struct {
    AttachmentContent content;
    std::string text;
  } cases[] = {
      {{.attachments = {queued}, .text = "hi"},
       R"({"_att":[{"name":"a.png","ct":"image/png","size":12,"bh":"LKO2","w":640,"h":0,"sens":true,"pv":"UE9T"}],"_txt":"hi"})"},
      {{.attachments = {sent_content_keyed, sent_ring_keyed}, .text = ""},
       R"({"_att":[{"key":"k","url":"","name":"a.png","ct":"image/png","size":12,"hash":"h","v":2,"sha":"s","bh":"LKO2",)"
       R"("w":640,"h":480,"sens":true,"pv":"UE9T"},{"key":"k","url":"u","name":"","ct":"","size":0,"hash":"","kv":0,"sha":""}]})"},
      {{.attachments = {AttachmentEntry{}}, .text = ""}, R"({"_att":[{}]})"},
      {{}, R"({"_att":[]})"},
  };
  for (const auto& c : cases) {
    // The direct text and the one made through a JSON value must agree byte for byte, and reading
    // it back must give an equal record, with a missing "_txt" read as the empty text.
    EXPECT_EQ(to_wire_text(c.content).value(), c.text);
    EXPECT_EQ(to_json_text(to_wire_json(c.content)).value(), c.text);
    EXPECT_EQ(read_wire_text<AttachmentContent>(c.text).value(), c.content) << c.text;
  }
}

TEST(attachment_content, APeersEntryIsReadValueByValue) {
  const struct {
    const char* element;
    // Empty when the element is not an object at all; an object always gives an entry, if need be
    // one with nothing set.
    std::optional<AttachmentEntry> read;
  } cases[] = {
      {"7", std::nullopt},
      {"[\"k\",\"h\"]", std::nullopt},
      {"null", std::nullopt},
      {"{}", AttachmentEntry{}},
      {R"({"key":1,"url":null,"name":[],"ct":{},"size":-1,"hash":true,"v":1.0,"kv":9223372036854775808,"sha":2,)"
       R"("bh":0,"w":4294967296,"h":-1,"sens":"yes","pv":false})",
       AttachmentEntry{}},
      {R"({"key":"a","key":"b","size":0,"kv":-3,"v":18446744073709551615,"w":4294967295,"h":0,"sens":true,"other":1})",
       AttachmentEntry{.key = "b", .size = 0, .scheme_version = UINT64_MAX, .key_version = -3, .width = UINT32_MAX,
                       .height = 0, .sensitive = true}},
  };
  // An unfit value unsets only its own member. 4294967296 is one too many for the 32-bit width and
  // 9223372036854775808 one too many for the signed key version, whereas the last case uses the
  // largest values that still fit. There the second "key" wins and the unknown "other" is ignored.
  for (const auto& c : cases) {
    auto doc = parse_json(c.element);
    ASSERT_TRUE(doc) << c.element;
    EXPECT_EQ(attachment_entry_as_written(doc->root()), c.read) << c.element;
  }
}

// The parts are handed over as raw JSON values, so "_att" may be a string here; checking its type
// is left to whoever uses it.
TEST(attachment_content, TheContentsPartsAreItsLastValuesOfAnyType) {
  auto doc = parse_json(R"({"_txt":1,"_att":"x","_txt":"t","other":[]})");
  ASSERT_TRUE(doc);
  const auto parts = content_parts(doc->root());
  ASSERT_TRUE(parts && parts->text && parts->attachments);
  EXPECT_EQ(parts->text->as_string(), "t");
  EXPECT_EQ(parts->attachments->as_string(), "x");
  auto neither = parse_json(R"({"att":[]})");
  ASSERT_TRUE(neither);
  // An object without the expected names still gives parts, only with empty members; a root that
  // is not an object, as in the list below, gives no parts.
  EXPECT_FALSE(content_parts(neither->root())->attachments);
  auto list = parse_json(R"([{"_att":[]}])");
  ASSERT_TRUE(list);
  EXPECT_FALSE(content_parts(list->root()));
}

}  // namespace
}  // namespace venlox::api
