// The content of a message with files, in its two forms (queued, sent): the exact text each
// writer puts in the database and in sealed messages, and what the readers take from a
// content a peer may have written oddly.
#include <gtest/gtest.h>

#include "venlox/api/attachment_content.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/engine/export/archive.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::messages {
namespace {

// Checks the JSON text that carries a message's attachments, first as it is written and then as it
// is read back. The first test feeds text, row values and uploads to the two writers and compares
// whole strings, so a change in key order or an extra key fails it. The second feeds hand-written
// contents to the attachment, text, export and bounds readers, which have to agree on what counts
// as an attachment. This helper builds an upload whose url and hashes derive from its key, so "k1"
// gives "h-k1" and "s-k1", and a mixed-up field shows in the text.
UploadedAttachment upload(std::string key, std::uint8_t scheme, std::int64_t key_version) {
  return UploadedAttachment{.key = key,
                            .url = "https://store/" + key,
                            .file_name = "a.png",
                            .content_type = "image/png",
                            .content_hash = "h-" + key,
                            .sha256 = "s-" + key,
                            .blurhash = std::nullopt,
                            .width = std::nullopt,
                            .height = std::nullopt,
                            .size = 12,
                            .key_version = key_version,
                            .scheme_version = scheme};
}

// The expected strings are compared byte for byte, so the order of the keys is part of what is
// checked.
TEST(AttachmentContent, BothFormsAreWrittenKeyForKeyAsPeersAndTheStoreExpect) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<outbox::OutboxAttachmentMeta> queued;  // the queued form when no uploads
    std::vector<OutboxAttachmentMeta> rows;
    std::vector<UploadedAttachment> uploads;
    std::string expected;
  };
  // A height of 0 is a known value and must be written as "h":0; only an absent value leaves its
  // key out.
  const outbox::OutboxAttachmentMeta full_queued{.filename = "a.png",
                                                 .content_type = "image/png",
                                                 .blurhash = "LKO2",
                                                 .poster = "UE9T",
                                                 .width = 640,
                                                 .height = 0,
                                                 .size = 12,
                                                 .sensitive = true};
  // Scheme 1 is written as its key version, "kv":0, even when that is zero. Scheme 2 is written as
  // "v":2 without "kv", although the upload in that case has key version 9.
  UploadedAttachment measured = upload("k2", 1, 0);
  // The upload has a blurhash and a width but no height, so against a row of "row-bh", 1 and 2 the
  // result takes "up-bh" and 7 from the upload and falls back to the row's 2.
  measured.blurhash = "up-bh";
  measured.width = 7;
  // An empty text leaves "_txt" out, while an empty list of uploads still writes "_att":[]. In the
  // queued form the stray byte \xff becomes the three bytes of U+FFFD, and the valid two-byte
  // letter in the text passes unchanged.
  const std::vector<Case> cases = {
      {"queued, every value known", "hi", {full_queued}, {}, {},
       R"({"_att":[{"name":"a.png","ct":"image/png","size":12,"bh":"LKO2","w":640,"h":0,"sens":true,"pv":"UE9T"}],"_txt":"hi"})"},
      {"queued, nothing known and no text", "", {outbox::OutboxAttachmentMeta{}}, {}, {},
       R"({"_att":[{"name":"","ct":"","size":0}]})"},
      {"queued, a name that is not UTF-8 kept with U+FFFD", "caf\xc3\xa9 \"q\"\n",
       {outbox::OutboxAttachmentMeta{.filename = "a\xff.png", .content_type = "x", .size = 1}}, {}, {},
       "{\"_att\":[{\"name\":\"a\xef\xbf\xbd.png\",\"ct\":\"x\",\"size\":1}],\"_txt\":\"caf\xc3\xa9 \\\"q\\\"\\n\"}"},
      {"sent, content-keyed, the row's values", "hi", {},
       {OutboxAttachmentMeta{.blurhash = "LKO2", .width = 640, .height = 480, .sensitive = true, .poster = "UE9T"}},
       {upload("k1", 2, 9)},
       R"({"_att":[{"key":"k1","url":"https://store/k1","name":"a.png","ct":"image/png","size":12,"hash":"h-k1","v":2,)"
       R"("sha":"s-k1","bh":"LKO2","w":640,"h":480,"sens":true,"pv":"UE9T"}],"_txt":"hi"})"},
      {"sent, ring-keyed at version 0, the upload's values first", "", {},
       {OutboxAttachmentMeta{.blurhash = "row-bh", .width = 1, .height = 2}}, {measured},
       R"({"_att":[{"key":"k2","url":"https://store/k2","name":"a.png","ct":"image/png","size":12,"hash":"h-k2","kv":0,)"
       R"("sha":"s-k2","bh":"up-bh","w":7,"h":2}]})"},
      {"sent, nothing uploaded", "t", {}, {}, {}, R"({"_att":[],"_txt":"t"})"},
  };
  for (const auto& c : cases) {
    // The form is picked by the queued list alone: a case with neither queued files nor uploads
    // goes to the sent writer. There value() throws on a refusal, which fails the test.
    const std::string written = c.queued.empty() ? content_with_attachments(c.text, c.rows, c.uploads).value()
                                                 : outbox::pending_attachment_envelope(c.text, c.queued);
    EXPECT_EQ(written, c.expected) << c.name;
  }
  // The sent form refuses what is not UTF-8, naming the byte.
  auto bad = upload("k3", 2, 0);
  // The byte index counts from zero: 'v' is byte 0 and \xff is byte 1, the number in the expected
  // error.
  bad.file_name = "v\xffmp4";
  // One default row stands beside the one upload, which leaves the file name as the only thing to
  // refuse.
  const auto refused = content_with_attachments("", std::vector<OutboxAttachmentMeta>(1), std::vector{bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "message content: string is not valid UTF-8 (byte 1)");
}

// An entry is dropped only when it is no object or lacks a text key or hash. A bad value in
// another member leaves just that member unset.
TEST(AttachmentContent, APeersOdditiesAreReadAsAbsentNotAsAFault) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<ContentAttachment> read;
    std::string text;
  };
  // The least an entry needs to be read; cases with unusable extra values expect exactly this.
  const ContentAttachment bare{.key = "k", .hash = "h"};
  // Works on a copy, so a case states only what differs from the bare attachment and leaves the
  // shared one unchanged.
  auto with = [&](auto set) {
    ContentAttachment a = bare;
    set(a);
    return a;
  };
  // The key version is signed and the other two numbers are not: "kv":-4 is kept, "size":-1 and
  // "v":-1 read as absent, and so does a "kv" of 9223372036854775808, one past the signed maximum.
  // Repeated keys resolve at both levels: the second "_att" wins, and inside it the second "key",
  // giving "d". With a space before the brace no attachments are expected, yet "_txt" still yields
  // "t".
  const std::vector<Case> cases = {
      {"entries that are no objects are skipped", R"({"_att":[1,"x",null,[],{"key":"k","hash":"h"}]})", {bare}, ""},
      {"an entry without a text key or hash is skipped",
       R"({"_att":[{"hash":"h"},{"key":"k"},{"key":5,"hash":"h"},{"key":"k","hash":null}]})", {}, ""},
      {"empty key and hash are still texts", R"({"_att":[{"key":"","hash":""}]})", {ContentAttachment{}}, ""},
      {"wrong-typed values read as absent",
       R"({"_att":[{"key":"k","hash":"h","name":5,"ct":null,"size":-1,"kv":1.5,"v":"2","sha":true}]})", {bare}, ""},
      {"a size that is no whole byte count", R"({"_att":[{"key":"k","hash":"h","size":1.0}]})", {bare}, ""},
      {"the largest numbers each member holds",
       R"({"_att":[{"key":"k","hash":"h","size":18446744073709551615,"kv":9223372036854775807,"v":18446744073709551615}]})",
       {with([](ContentAttachment& a) {
         // The literals in the content are exactly these limits, so a reader going through a
         // signed or floating-point number would lose them.
         a.size = UINT64_MAX;
         a.key_version = INT64_MAX;
         a.scheme_version = UINT64_MAX;
       })},
       ""},
      {"a key version past the signed range, and a negative one",
       R"({"_att":[{"key":"k","hash":"h","kv":9223372036854775808},{"key":"k","hash":"h","kv":-4,"v":-1}]})",
       {bare, with([](ContentAttachment& a) { a.key_version = -4; })}, ""},
      {"every value as written", R"({"_att":[{"key":"k","hash":"h","sha":"s","name":"n","ct":"c","size":3,"kv":2,"v":1}]})",
       {ContentAttachment{.key = "k", .hash = "h", .sha = "s", .name = "n", .content_type = "c", .size = 3,
                          .key_version = 2, .scheme_version = 1}},
       ""},
      {"a key given twice keeps its last value",
       R"({"_att":[{"key":"a","hash":"h","key":"b"}],"_txt":"x","_att":[{"key":"c","hash":"h2","key":"d"}]})",
       {ContentAttachment{.key = "d", .hash = "h2"}}, "x"},
      {"a list that is no array", R"({"_att":{"key":"k","hash":"h"},"_txt":"t"})", {}, "t"},
      {"a content with white space before it is plain text", R"( {"_att":[{"key":"k","hash":"h"}],"_txt":"t"})", {}, "t"},
      {"a text that is no string", R"({"_att":[],"_txt":["t"]})", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachments_from_content(c.content), c.read) << c.name;
    EXPECT_EQ(text_from_content(c.content), c.text) << c.name;
    // The yes-or-no check must match the full read: a list that holds only skipped entries counts
    // as having no attachments.
    EXPECT_EQ(core::content_has_attachments(c.content), !c.read.empty()) << c.name;
    const auto exported = data_export::export_text_and_attachments(c.content);
    std::size_t usable = 0;  // the archive also wants a hash that is not empty
    // An entry with empty key and hash is in the read list but not in the archive, so that case
    // expects one attachment read and none exported.
    for (const auto& a : c.read) usable += a.hash.empty() ? 0 : 1;
    EXPECT_EQ(exported.attachments.size(), usable) << c.name;
  }
  // The bound checks read the same keys and keep their texts.
  EXPECT_EQ(content_bounds_fault(R"({"_att":[{"size":1,"size":"1"}]})"), "an attachment size that is no byte count");
  // The 7 is passed over as no object, and the entry after it is still checked.
  EXPECT_EQ(content_bounds_fault(R"({"_att":[7,{"w":1.5}]})"), "an attachment width of 1.5, not a pixel count");
  // The offending value is quoted as JSON text, whatever its type.
  EXPECT_EQ(content_bounds_fault(R"({"_att":[{"h":[1]}]})"), "an attachment height of [1], not a pixel count");
  // The second "_att" replaces the first, so the text size in the first is never looked at. In the
  // second, a poster that is no string is no fault, and neither is a width of 0.
  EXPECT_EQ(content_bounds_fault(R"({"_att":[{"size":"x","name":1}],"_att":[{"pv":5,"w":0}]})"), std::nullopt);
}

}  // namespace
}  // namespace venlox::engine::messages
