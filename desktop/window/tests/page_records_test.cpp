// What the shell tells the page of its own, as the page reads it: the end of a download, a
// drag and its drop, and places and sizes in physical pixels.
#include <gtest/gtest.h>

#include "page_records.hpp"

namespace venlox::window {
namespace {

TEST(PageRecords, EachIsWrittenWithItsKeysInOrder) {
  const std::pair<api::ordered_json, std::string> cases[] = {
      {api::to_wire_json(DownloadDone{.saved = false}), R"({"saved":false,"path":null})"},
      {api::to_wire_json(DownloadDone{.saved = true, .path = "/home/a/kit.pdf"}),
       R"({"saved":true,"path":"/home/a/kit.pdf"})"},
      {api::to_wire_json(DownloadDone{.saved = false, .error = "disk full"}),
       R"({"saved":false,"path":null,"error":"disk full"})"},
      {api::to_wire_json(DragDrop{.type = "enter"}), R"({"type":"enter"})"},
      {api::to_wire_json(DragDrop{.type = "drop", .paths = {"/a", "/b"}}), R"({"type":"drop","paths":["/a","/b"]})"},
      {api::to_wire_json(DragDrop{.type = "drop"}), R"({"type":"drop","paths":[]})"},
      {api::to_wire_json(PhysicalSize{.width = 1600, .height = 1200}), R"({"width":1600,"height":1200})"},
      {api::to_wire_json(PhysicalPosition{.x = -10, .y = 20}), R"({"x":-10,"y":20})"},
      {api::to_wire_json(MonitorPlace{.position = {.x = 0, .y = 0}, .size = {.width = 3840, .height = 2160}, .scale_factor = 2}),
       R"({"position":{"x":0,"y":0},"size":{"width":3840,"height":2160},"scaleFactor":2})"},
  };
  for (const auto& [written, text] : cases) EXPECT_EQ(written.dump(), text);
}

}  // namespace
}  // namespace venlox::window
