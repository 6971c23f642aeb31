#pragma once
// What the window shell tells the page of its own: a download's end, a drag over the window
// and its drop, and the window's and the monitors' places and sizes in physical pixels. Each
// is declared here once and written through its declaration.
#include <optional>
#include <string>
#include <vector>

#include "venlox/api/wire_record.hpp"

namespace venlox::window {

// "download:done": {"saved", "path" (null unless saved), "error" (only when it failed)}.
struct DownloadDone {
  bool saved = false;
  std::optional<std::string> path;
  std::optional<std::string> error;
};

// "window:drag-drop": {"type"}, and for "drop" the dropped files' "paths".
struct DragDrop {
  std::string type;
  std::vector<std::string> paths;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
};

struct PhysicalSize {
  int width = 0;
  int height = 0;
};

// A monitor as the page's window facade expects it.
struct MonitorPlace {
  PhysicalPosition position;
  PhysicalSize size;
  int scale_factor = 1;
};

const api::WireRecord<DownloadDone>& wire_record(std::type_identity<DownloadDone>);
const api::WireRecord<DragDrop>& wire_record(std::type_identity<DragDrop>);
const api::WireRecord<PhysicalPosition>& wire_record(std::type_identity<PhysicalPosition>);
const api::WireRecord<PhysicalSize>& wire_record(std::type_identity<PhysicalSize>);
const api::WireRecord<MonitorPlace>& wire_record(std::type_identity<MonitorPlace>);

}  // namespace venlox::window
