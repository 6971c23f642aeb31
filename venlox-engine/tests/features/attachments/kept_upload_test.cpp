// The kept reference of a finished upload: the text written beside the file's row, and which
// texts a later attempt takes back (anything else means uploading the file again).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "venlox/engine/attachments/kept_upload.hpp"

namespace venlox::engine::attachments {
namespace {

// Every field has a value, including the optional picture ones, and the texts all differ, so a
// swapped pair would show. The quotes in the file name make the writer escape them.
const messages::UploadedAttachment kUpload{.key = "media/k.enc",
                                           .url = "https://store/k",
                                           .file_name = "a \"b\".png",
                                           .content_type = "image/png",
                                           .content_hash = "hh",
                                           .sha256 = "ss",
                                           .blurhash = "LKO2",
                                           .width = 640,
                                           .height = 480,
                                           .size = 12,
                                           .key_version = 3,
                                           .scheme_version = 1};

TEST(KeptUpload, IsWrittenInItsOwnOrderAndReadBackWhole) {
  // Compared as exact text, so the order of keys counts: size and the two versions come before the
  // picture values, unlike the order of the fields above.
  EXPECT_EQ(kept_upload_json(kUpload),
            R"({"key":"media/k.enc","url":"https://store/k","file_name":"a \"b\".png","content_type":"image/png",)"
            R"("content_hash":"hh","sha256":"ss","size":12,"key_version":3,"scheme_version":1,"blurhash":"LKO2",)"
            R"("width":640,"height":480})");
  EXPECT_EQ(read_kept_upload(kept_upload_json(kUpload)), kUpload);
  // Without picture values the keys are left out altogether. Writing them as null would not do,
  // because the reader refuses a null there and the upload would be repeated.
  messages::UploadedAttachment bare = kUpload;
  bare.blurhash.reset();
  bare.width.reset();
  bare.height.reset();
  EXPECT_EQ(kept_upload_json(bare).find("blurhash"), std::string::npos);
  EXPECT_EQ(read_kept_upload(kept_upload_json(bare)), bare);
}

// The kept text with `tail` in place of its picture values and `part` in place of one of the
// values before them ("size":12 by default).
std::string kept(std::string_view part = R"("size":12)", std::string_view tail = "") {
  // Doubled braces are fmt's escape for literal ones. The part is followed by a comma of the
  // template, so it must not end in one, though it may hold several keys. The tail goes right
  // before the closing brace, so it must bring its own leading comma.
  return fmt::format(R"({{"key":"k","url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s",{},)"
                     R"("key_version":3,"scheme_version":2{}}})",
                     part, tail);
}

TEST(KeptUpload, TakesBackOnlyWhatItsWriterCouldHaveWritten) {
  struct Case {
    std::string text;
    bool taken;
  };
  // The limits are tested from both sides. A size may be 0 to 109051904, which is 104 MiB, and one
  // byte more is refused. The key version ends at 9223372036854775807, the largest signed 64-bit
  // number, the scheme version at 255, and width and height at 4294967295, the largest unsigned
  // 32-bit number. Empty is judged by field: an empty blurhash is taken back, an empty key or
  // content hash is not. Numbers must be JSON integers, so both "12" in quotes and 12.0 are
  // refused.
  const Case cases[] = {
      {kept(), true},
      {kept(R"("size":109051904)"), true},
      {kept(R"("size":0)", R"(,"blurhash":"","width":0,"height":4294967295)"), true},
      {kept(R"("size":1,"later":[null])"), true},  // a key it does not know
      {R"({"key":"k","url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,)"
       R"("key_version":9223372036854775807,"scheme_version":255})",
       true},
      // Not the record at all.
      {"", false},
      {"{\"key\":", false},
      {"[]", false},
      {R"(["k","u","f","c","h","s",12,3,2])", false},
      // A value missing, or of another type.
      {R"({"url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,"key_version":3,"scheme_version":2})",
       false},
      {R"({"key":"k","url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","key_version":3,"scheme_version":2})",
       false},
      {R"({"key":"k","url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,"scheme_version":2})",
       false},
      {R"({"key":"k","url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,"key_version":3})",
       false},
      {R"({"key":"k","url":null,"file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,"key_version":3,"scheme_version":2})",
       false},
      {R"({"key":7,"url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,"key_version":3,"scheme_version":2})",
       false},
      {kept(R"("size":"12")"), false},
      {kept(R"("size":12.0)"), false},
      // Out of range, or empty where its writer never leaves it so.
      {kept(R"("size":-1)"), false},
      {kept(R"("size":109051905)"), false},
      {R"({"key":"k","url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,"key_version":-1,"scheme_version":2})",
       false},
      {R"({"key":"k","url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,"key_version":9223372036854775808,"scheme_version":2})",
       false},
      {R"({"key":"k","url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,"key_version":3,"scheme_version":256})",
       false},
      {R"({"key":"","url":"u","file_name":"f","content_type":"c","content_hash":"h","sha256":"s","size":1,"key_version":3,"scheme_version":2})",
       false},
      {R"({"key":"k","url":"u","file_name":"f","content_type":"c","content_hash":"","sha256":"s","size":1,"key_version":3,"scheme_version":2})",
       false},
      // A picture value present without a value of its type.
      {kept(R"("size":1)", R"(,"blurhash":null)"), false},
      {kept(R"("size":1)", R"(,"blurhash":5)"), false},
      {kept(R"("size":1)", R"(,"width":null)"), false},
      {kept(R"("size":1)", R"(,"height":null)"), false},
      {kept(R"("size":1)", R"(,"width":4294967296)"), false},
      {kept(R"("size":1)", R"(,"height":-1)"), false},
      {kept(R"("size":1)", R"(,"width":"640")"), false},
  };
  // Only whether a value comes back is checked here, since the round trip above compares the
  // content. Broken JSON must also end as an empty result: an exception from the reader would fail
  // the test. The text is printed on a mismatch because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(read_kept_upload(c.text).has_value(), c.taken) << c.text;
}

}  // namespace
}  // namespace venlox::engine::attachments
