// The JSON records: what the writers emit, what the readers take and what they refuse.
#include "venlox/capture/records.hpp"

#include <gtest/gtest.h>

namespace venlox::capture {
namespace {

TEST(CaptureRecords, SelectionKeysMayComeInAnyOrder) {
  auto first = read_selection(R"({"kind":"window","id":5,"with_audio":true,"max_fps":30,"max_height":720})");
  // With `kind` last, the reader cannot pick the variant from the first key; it has to hold the
  // other fields until the whole object is known.
  auto last = read_selection(R"({"max_height":720,"id":5,"max_fps":30,"with_audio":true,"kind":"window"})");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(*first, *last);
  EXPECT_EQ(*first, (Selection{Selection::Kind::Window, 5, true, {30, 720}}));
}

TEST(CaptureRecords, SelectionWithOnlyKindAndIdTakesTheDefaultsAndWritesAllKeys) {
  // The `limits` object is an unknown key and is ignored, so its `max_fps` of 9 does not leak into
  // the result. The limits count only as top-level keys, and they default to 0, as `with_audio`
  // does to false.
  auto s = read_selection(R"({"kind":"display","id":2,"limits":{"max_fps":9}})");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(*s, (Selection{Selection::Kind::Display, 2, false, {0, 0}}));
  EXPECT_EQ(to_json(*s), R"({"kind":"display","id":2,"with_audio":false,"max_fps":0,"max_height":0})");
}

TEST(CaptureRecords, SelectionRefusals) {
  struct Case {
    const char* json;
    const char* names;  // what the fault must say
  };
  // 4294967296 is 2^32, one more than a u32 holds; the largest id, 4294967295, is accepted after
  // the loop. A repeated key is refused outright, so neither its first nor its last value wins.
  const Case cases[] = {
      {R"({"kind":"screen","id":1})", "unknown variant `screen`"},
      {R"({"kind":"display","id":-1})", "u32"},
      {R"({"kind":"display","id":4294967296})", "u32"},
      {R"({"kind":"display","id":1.5})", "u32"},
      {R"({"kind":"display","id":"1"})", "u32"},
      {R"({"kind":"display","id":1,"max_fps":5,"max_fps":6})", "duplicate field `max_fps`"},
      {R"({"kind":"display","kind":"window","id":1})", "duplicate field `kind`"},
      {R"({"id":1})", "missing field `kind`"},
      {R"({"kind":"window"})", "missing field `id`"},
      {R"({"kind":"window","id":1,"with_audio":1})", "boolean"},
      {R"(["display",1])", "internally tagged enum Selection"},
      {R"({"kind":"display","id":1} x)", "trailing"},
      {R"({"kind":"display","id":1)", "end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = read_selection(c.json);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().find(c.names), std::string::npos) << s.error();
    // Faults of syntax, type and missing fields must all carry a place, since the text is what
    // reaches whoever has to find the mistake.
    EXPECT_NE(s.error().find(" at line "), std::string::npos) << s.error();
  }
  EXPECT_TRUE(read_selection(R"({"kind":"display","id":4294967295})").has_value());
}

TEST(CaptureRecords, FaultsSayWhere) {
  auto s = read_selection("{\n  \"kind\": \"display\",\n  \"id\": 1,\n  \"id\": 2\n}");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "duplicate field `id` at line 4, column 3");
  // A missing field has no place of its own, so the fault points at the object's closing brace,
  // the third byte here.
  auto missing = read_camera_selection("{ }");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `id` at line 1, column 3");
}

TEST(CaptureRecords, ThumbnailAbsentOrNullIsNone) {
  for (const char* json : {R"({"displays":[{"id":1,"width":2,"height":3,"name":"A"}],"windows":[]})",
                           R"({"displays":[{"id":1,"width":2,"height":3,"name":"A","thumbnail_data_url":null}],"windows":[]})"}) {
    SCOPED_TRACE(json);
    auto list = read_source_list(json);
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->displays.size(), 1u);
    EXPECT_FALSE(list->displays[0].thumbnail_data_url.has_value());
    // Absent and null read as the same thing, and the writer leaves the key out, so a null does
    // not survive a round trip.
    EXPECT_EQ(to_json(*list), R"({"displays":[{"id":1,"width":2,"height":3,"name":"A"}],"windows":[]})");
  }
}

TEST(CaptureRecords, SourceListAndCameraRefusals) {
  struct Case {
    const char* json;
    const char* names;
    bool cameras;
  };
  // The camera id is a string, so the number 0 is refused, whereas display and window ids are
  // numbers. `bundle_id` must be present even though it may be empty.
  const Case cases[] = {
      {R"({"displays":[],"windows":[{"id":1,"width":2,"height":3,"title":"t","app_name":"a"}]})",
       "missing field `bundle_id`", false},
      {R"({"displays":[]})", "missing field `windows`", false},
      {R"({"displays":{},"windows":[]})", "array", false},
      {R"({"displays":[7],"windows":[]})", "struct DisplaySource", false},
      {R"({"displays":[{"id":1,"width":2,"height":3,"name":5}],"windows":[]})", "field `name`", false},
      {R"(null)", "struct SourceList", false},
      {R"({"cameras":[{"id":0,"name":"x"}]})", "field `id`", true},
      {R"({"cameras":[{"id":"/dev/video0"}]})", "missing field `name`", true},
      {R"({})", "missing field `cameras`", true},
      {R"("cameras")", "struct CameraList", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Every case here has to be one that is refused: `error()` may be called only on a result that
    // holds no value.
    std::string fault = c.cameras ? read_camera_list(c.json).error() : read_source_list(c.json).error();
    EXPECT_NE(fault.find(c.names), std::string::npos) << fault;
  }
}

TEST(CaptureRecords, AcceptedListsReadAsWritten) {
  auto empty = read_source_list(" {\"windows\": [], \"displays\": []}\n");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, SourceList{});
  // The empty texts count as present, so no field is missing, and the unknown `extra` key is
  // skipped together with its nested values.
  auto window = read_source_list(
      R"({"displays":[],"windows":[{"id":1,"width":2,"height":3,"title":"","app_name":"","bundle_id":"","extra":[1,{}]}]})");
  ASSERT_TRUE(window.has_value()) << window.error();
  EXPECT_EQ(window->windows.at(0).bundle_id, "");
  auto cameras = read_camera_list(R"({"cameras":[]})");
  ASSERT_TRUE(cameras.has_value());
  EXPECT_TRUE(cameras->cameras.empty());
}

TEST(CaptureRecords, TextsAreEscapedAndReadBack) {
  CameraList list{{CameraSource{"/dev/video0", "Cam \"HD\" \\ é\n\x01"}}};
  std::string json = to_json(list);
  EXPECT_EQ(json, "{\"cameras\":[{\"id\":\"/dev/video0\",\"name\":\"Cam \\\"HD\\\" \\\\ é\\n\\u0001\"}]}");
  auto back = read_camera_list(json);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, list);
  // The pair d83d de00 combines into U+1F600, stored as the four bytes F0 9F 98 80, and `\/`
  // decodes to a plain slash.
  auto escaped = read_camera_selection(R"({"id":"\u00e9\ud83d\ude00\/"})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error();
  EXPECT_EQ(escaped->id, "é\xF0\x9F\x98\x80/");
  EXPECT_FALSE(read_camera_selection(R"({"id":"\ud83d"})").has_value());
  // Raw bytes that are not UTF-8 are refused in a record, while an Error message has them replaced
  // and is still accepted.
  EXPECT_FALSE(read_camera_selection("{\"id\":\"\xFF\"}").has_value());
}

}  // namespace
}  // namespace venlox::capture
