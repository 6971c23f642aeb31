/*
 * Builds a plain-text report: a header with versions, system and UTC time, then the text of the
 * log files. diagnostics_report supplies the open log's directory and the current time to
 * diagnostics_report_at, which takes both as arguments.
 */
#include "venlox/core/diag_report.hpp"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/version.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

// The rotated file first, then the current one; unreadable files add nothing.
std::string collect_log_text(const std::optional<std::filesystem::path>& log_dir) {
  std::string text;
  if (!log_dir) return text;
  for (const char* name : {"venlox.log.1", "venlox.log"}) {
    if (auto bytes = read_file_bytes(*log_dir / name)) text += text::utf8_lossy(*bytes);
  }
  return text;
}

}  // namespace

std::string diagnostics_report_at(std::optional<std::string_view> app_version,
                                  const std::optional<std::filesystem::path>& log_dir,
                                  std::chrono::system_clock::time_point now) {
  std::string log_text = collect_log_text(log_dir);
  // Stands in for a missing directory, unreadable files and empty files alike.
  if (log_text.empty()) log_text = "(no log recorded on this device)\n";
  // Cut to whole seconds so that %S prints no fraction: 12:00:05.9 gives 12:00:05. The system
  // clock counts in UTC, hence the literal Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return fmt::format("Venlox diagnostics\napp: {}\ncore: {}\nos: {}/{}\ngenerated: {:%Y-%m-%dT%H:%M:%S}Z\n----\n{}",
                     app_version.value_or("unknown"), core_version(), build_os(), build_arch(), seconds, log_text);
}

std::string diagnostics_report(std::optional<std::string_view> app_version) {
  return diagnostics_report_at(app_version, diagnostics_log_dir(), std::chrono::system_clock::now());
}

}  // namespace venlox::core
