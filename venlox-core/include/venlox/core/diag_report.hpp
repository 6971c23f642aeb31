#pragma once
// The plain-text diagnostics report a user can show or save for an administrator: a
// header naming the versions, the platform and the time, then the log files' text.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace venlox::core {

// The report for the running process: the log folder recorded by the diagnostics log,
// the current UTC time. Never fails; missing log files only change the text.
std::string diagnostics_report(std::optional<std::string_view> app_version);

// The same from explicit inputs (the log folder, if any, and the time of the report).
std::string diagnostics_report_at(std::optional<std::string_view> app_version,
                                  const std::optional<std::filesystem::path>& log_dir,
                                  std::chrono::system_clock::time_point now);

}  // namespace venlox::core
