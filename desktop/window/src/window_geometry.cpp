/*
 * Turns the window's geometry into a one-line JSON text and back, and moves that text to and from
 * disk. Reading is strict: the file's text goes through the parser, where one missing or unfit
 * number drops the whole record, so a caller gets four usable numbers or none.
 */
#include "window_geometry.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/error.hpp"

namespace venlox::window {

namespace {

// The smallest window the shell allows, and more than any screen has.
constexpr int kMinWidth = 420;
constexpr int kMinHeight = 360;
constexpr int kMaxSide = 8192;

std::optional<int> whole(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<long long>();
  // Checked while still a long long, so the cast to int below cannot cut bits off. Both ends count
  // as inside: 8192 passes, 8193 does not.
  if (value < -kMaxSide || value > kMaxSide) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<KeptGeometry> parse_kept_geometry(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, text that does not parse comes back as a discarded value, which is no
  // object either, so it ends here too.
  if (!doc.is_object()) return std::nullopt;
  const auto width = whole(doc, "width"), height = whole(doc, "height"), x = whole(doc, "x"), y = whole(doc, "y");
  if (!width || !height || !x || !y) return std::nullopt;
  // Only the sizes have a lower bound; x and y may be negative, as on a screen left of the main
  // one.
  if (*width < kMinWidth || *height < kMinHeight) return std::nullopt;
  return KeptGeometry{*width, *height, *x, *y};
}

std::string kept_geometry_text(const KeptGeometry& geometry) {
  // Doubled braces print as single ones. The keys must stay those the parser looks up.
  return fmt::format(R"({{"width":{},"height":{},"x":{},"y":{}}})", geometry.width, geometry.height, geometry.x,
                     geometry.y);
}

std::filesystem::path kept_geometry_file(const std::filesystem::path& data_dir) { return data_dir / "window-state.json"; }

std::optional<KeptGeometry> read_kept_geometry(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return parse_kept_geometry(text);
}

void keep_geometry(const std::filesystem::path& file, const KeptGeometry& geometry) {
  // A failure ends in the log; the caller is not told.
  if (auto written = core::write_private_file_atomic(file, kept_geometry_text(geometry)); !written)
    core::diag_logf("[window] could not keep the window's size in {}: {}", file.string(), core::io_error_text(written.error()));
}

}  // namespace venlox::window
