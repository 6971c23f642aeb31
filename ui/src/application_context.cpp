/*
 * Fills one ApplicationContext from build-time macros, fixed values and the caller's asset table.
 * The version is parsed before anything else is built, so a bad one returns early with no partial
 * record. The own-thread variant runs the same builder and hands its result back through a struct
 * on the caller's stack. The two finders return pointers into the context, valid only while it
 * lives and its lists stay unchanged.
 */
#include "venlox/ui/application_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#ifndef VENLOX_VERSION
#error "VENLOX_VERSION must be defined by the build"
#endif
#ifndef VENLOX_CONTENT_HOST
#error "VENLOX_CONTENT_HOST must be defined by the build"
#endif
#ifndef VENLOX_UPDATER_PUBKEY
#error "VENLOX_UPDATER_PUBKEY must be defined by the build"
#endif
#ifndef VENLOX_UI_DIST_DIR
#define VENLOX_UI_DIST_DIR "ui/dist"
#endif

namespace venlox::ui {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Accepts decimal digits only: the end check turns away "3x", which from_chars would read as 3. A
// lone "0" passes but "01" does not, and a value beyond 64 bits fails through ec. The error quotes
// the whole version text, not just the part.
std::expected<std::uint64_t, std::string> parse_version_number(std::string_view part, std::string_view whole) {
  std::uint64_t value = 0;
  const bool leading_zero = part.size() > 1 && part.front() == '0';
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || leading_zero || ec != std::errc{} || end != part.data() + part.size())
    return std::unexpected(fmt::format("\"{}\" is not a semantic version", whole));
  return value;
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Venlox";
  w.width = 650.0;
  w.height = 480.0;
  w.min_width = 420.0;
  w.min_height = 360.0;
  // No system frame: the interface draws its own title bar, window buttons and rounded
  // corners on a transparent background.
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  return w;
}

// Projects the point onto the line from a to b and clamps the position t to 0..1, so past either
// end the distance is to that end point and strokes get round ends. The two ends must differ, or
// the division is by zero.
double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The product mark at 32 x 32: an amber rounded square carrying a dark "V".
WindowIcon default_window_icon() {
  constexpr std::uint32_t size = 32;
  WindowIcon icon{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
  constexpr double radius = 7.0;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      // How far the pixel centre lies outside the inner square from 7 to 25, per axis; zero inside
      // it. Pixel (0, 0) has centre 0.5, giving 6.5 on both axes and a distance of about 9.2, over
      // the radius, so it stays transparent; pixel (2, 2) gives about 6.4 and is filled.
      const double qx = std::max({radius - cx, cx - (size - radius), 0.0});
      const double qy = std::max({radius - cy, cy - (size - radius), 0.0});
      if (std::hypot(qx, qy) > radius) continue;
      // Two strokes meet at (16, 23.5), each 4.2 pixels wide since the limit applies on both sides
      // of its line.
      const bool on_mark = std::min(distance_to_segment(cx, cy, 9.5, 9, 16, 23.5),
                                    distance_to_segment(cx, cy, 22.5, 9, 16, 23.5)) < 2.1;
      std::uint8_t* px = &icon.rgba[(y * size + x) * 4];
      if (on_mark) {
        px[0] = 0x0a, px[1] = 0x09, px[2] = 0x07;
      } else {
        px[0] = 0xfa, px[1] = 0xbf, px[2] = 0x5a;
      }
      px[3] = 0xff;
    }
  }
  return icon;
}

nlohmann::json updater_settings() {
  const std::string host = VENLOX_CONTENT_HOST;
  // fmt halves doubled braces, so the four on each side leave {{bundle_type}} in the address as
  // literal text.
  return nlohmann::json{
      {"endpoints",
       {fmt::format("https://{}/releases/update-{{{{bundle_type}}}}.json", host),
        fmt::format("https://{}/releases/update.json", host)}},
      {"pubkey", VENLOX_UPDATER_PUBKEY},
      {"requireSignedVersion", true},
  };
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // The build part is cut off first because it may itself contain "-": "1.2.3-rc.1+b-5" gives
  // build "b-5", then pre-release "rc.1", then core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (version.build.empty()) return std::unexpected(fmt::format("\"{}\" is not a semantic version", text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (version.pre_release.empty()) return std::unexpected(fmt::format("\"{}\" is not a semantic version", text));
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected(fmt::format("\"{}\" is not a semantic version", text));
    auto number = parse_version_number(core.substr(0, dot), text);
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return version;
}

std::expected<ApplicationContext, std::string> build_application_context(const AssetTable& assets) {
  ApplicationContext context;
  auto version = parse_semantic_version(VENLOX_VERSION);
  if (!version) return std::unexpected(version.error());
  // Filled by position, and most members are strings, so swapped values would still compile; keep
  // the order of PackageInfo.
  context.package = PackageInfo{"Venlox", "venlox", VENLOX_VERSION, std::move(*version), "com.venlox.app",
                                VENLOX_UI_DIST_DIR, "http://localhost:5173/"};
  context.windows.push_back(main_window());
  context.content_security_policy = interface_content_security_policy();
  context.package_settings.icons = {"icons/32x32.png", "icons/64x64.png",  "icons/128x128.png",
                                    "icons/128x128@2x.png", "icons/icon.png", "icons/icon.ico",
                                    "icons/AppIcon.icns", "icons/Assets.car"};
  context.package_settings.external_binaries = {"binaries/venlox-capture-linux"};
  context.plugins.emplace_back("deep-link", nlohmann::json{{"desktop", {{"schemes", {"venlox"}}}}});
  context.plugins.emplace_back("updater", updater_settings());
  context.permissions = build_window_permissions();
  context.default_window_icon = default_window_icon();
  // Copies only the spans; the arrays behind them must outlive the context.
  context.assets = assets;
  return context;
}

std::expected<ApplicationContext, std::string> build_application_context_on_own_thread(const AssetTable& assets) {
  // Lives in this stack frame while the thread writes to it, which works because the function
  // joins the thread before it returns.
  struct Job {
    const AssetTable* assets;
    std::expected<ApplicationContext, std::string> result = std::unexpected(std::string("not run"));
  } job{&assets};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  ::pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int created = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->result = build_application_context(*j->assets);
        return nullptr;
      },
      &job);
  ::pthread_attr_destroy(&attr);
  if (created != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  ::pthread_join(thread, nullptr);
  return std::move(job.result);
}

const nlohmann::json* plugin_setting(const ApplicationContext& context, std::string_view name) {
  for (const auto& [plugin, value] : context.plugins)
    if (plugin == name) return &value;
  return nullptr;
}

const WindowConfig* find_window(const ApplicationContext& context, std::string_view label) {
  for (const auto& window : context.windows)
    if (window.label == label) return &window;
  return nullptr;
}

}  // namespace venlox::ui
