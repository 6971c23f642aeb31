/*
 * Builds diagnostics reports from scratch log folders and a fixed time, and compares them with
 * literal text. A report is a header, a dashed line, then the logs or a placeholder, so most
 * checks need just its start or end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "venlox/core/diag_report.hpp"

using namespace venlox::core;
namespace fs = std::filesystem;

namespace {

// The 345 milliseconds are there to be dropped: the expected report says 12:00:00Z.
const auto kNoon = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{12} +
                   std::chrono::milliseconds{345};

// Removes what an earlier run left, so a stale rotated log cannot slip into a report.
fs::path report_dir(const char* name) {
  fs::path dir = fs::path(::testing::TempDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(DiagnosticsReport, WithoutALogFolder) {
  EXPECT_EQ(diagnostics_report_at(std::nullopt, std::nullopt, kNoon),
            "Venlox diagnostics\napp: unknown\ncore: 1.19.29\nos: linux/x86_64\ngenerated: 2026-03-04T12:00:00Z\n"
            "----\n(no log recorded on this device)\n");
}

TEST(DiagnosticsReport, RotatedLogComesFirstAndInvalidBytesAreReplaced) {
  const fs::path dir = report_dir("diag_report_logs");
  { std::ofstream(dir / "venlox.log") << "current\n"; }
  EXPECT_TRUE(diagnostics_report_at("1.0.0", dir, kNoon).ends_with("----\ncurrent\n"));
  { std::ofstream(dir / "venlox.log.1") << "older \xff line\n"; }
  const std::string report = diagnostics_report_at("1.0.0", dir, kNoon);
  EXPECT_TRUE(report.starts_with("Venlox diagnostics\napp: 1.0.0\n"));
  // The lone 0xFF byte is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  EXPECT_TRUE(report.ends_with("----\nolder \xEF\xBF\xBD line\ncurrent\n")) << report;
  // Empty files give the placeholder.
  const fs::path empty = report_dir("diag_report_empty");
  { std::ofstream(empty / "venlox.log"); }
  EXPECT_TRUE(diagnostics_report_at("1.0.0", empty, kNoon).ends_with("----\n(no log recorded on this device)\n"));
}
