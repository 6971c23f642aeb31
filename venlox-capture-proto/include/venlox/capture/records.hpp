#pragma once
// The JSON records that four capture messages carry: what the helper can capture, what the
// parent chose, and the cameras. Writers emit the compact form with keys in field order;
// readers take keys in any order, ignore unknown ones and refuse duplicates, missing required
// keys, wrong types and trailing text, describing the fault with its line and column.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::capture {

struct CaptureLimits {
  std::uint32_t max_fps = 0;     // 0: no limit given
  std::uint32_t max_height = 0;  // 0: no limit given
  bool operator==(const CaptureLimits&) const = default;
};

struct Selection {
  enum class Kind { Display, Window };
  Kind kind = Kind::Display;
  std::uint32_t id = 0;
  bool with_audio = false;
  CaptureLimits limits;
  bool operator==(const Selection&) const = default;
};

struct DisplaySource {
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
  std::optional<std::string> thumbnail_data_url;
  bool operator==(const DisplaySource&) const = default;
};

struct WindowSource {
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string title;
  std::string app_name;
  std::string bundle_id;
  std::optional<std::string> thumbnail_data_url;
  bool operator==(const WindowSource&) const = default;
};

struct SourceList {
  std::vector<DisplaySource> displays;
  std::vector<WindowSource> windows;
  bool operator==(const SourceList&) const = default;
};

struct CameraSource {
  std::string id;  // the device path
  std::string name;
  bool operator==(const CameraSource&) const = default;
};

struct CameraList {
  std::vector<CameraSource> cameras;
  bool operator==(const CameraList&) const = default;
};

struct CameraSelection {
  std::string id;
  bool operator==(const CameraSelection&) const = default;
};

// Compact JSON, keys in declaration order. A `Selection` is one flat object whose keys are
// "kind", "id", "with_audio", "max_fps", "max_height", always all five.
std::string to_json(const Selection& selection);
std::string to_json(const SourceList& list);
std::string to_json(const CameraList& list);
std::string to_json(const CameraSelection& selection);

// The readers take the whole payload; the error is the fault's description.
std::expected<Selection, std::string> read_selection(std::string_view json);
std::expected<SourceList, std::string> read_source_list(std::string_view json);
std::expected<CameraList, std::string> read_camera_list(std::string_view json);
std::expected<CameraSelection, std::string> read_camera_selection(std::string_view json);

// The text form used in log lines, e.g. `Display { id: 1, with_audio: false, limits: ... }`.
std::string debug_text(const Selection& selection);
std::string debug_text(const SourceList& list);
std::string debug_text(const CameraList& list);
std::string debug_text(const CameraSelection& selection);

}  // namespace venlox::capture
