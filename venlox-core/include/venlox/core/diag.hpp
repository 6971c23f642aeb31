#pragma once
// The one log writer. Every line is sanitised (home directory, e-mail local parts,
// network addresses and long secret-looking tokens are hidden), written to standard
// error, and appended with a UTC timestamp to logs/venlox.log of the server folder,
// which rotates to venlox.log.1 when it would pass 512 KiB.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

namespace venlox::core {

inline constexpr std::uint64_t kLogRotationLimit = 524288;

// Logs one line; never fails its caller.
void diag_log(std::string_view message);

template <class... Args>
void diag_logf(fmt::format_string<Args...> format, Args&&... args) {
  diag_log(fmt::format(format, std::forward<Args>(args)...));
}

// The sanitised copy of a text (the four rules, in order).
std::string redact_text(std::string_view text);

// Opens (or re-opens elsewhere) the log file in `dir` (created 0700; the file 0600),
// installs the terminate-time report once per process, and logs the opening line.
std::expected<void, std::error_code> open_diagnostics_log(const std::filesystem::path& dir);

// The folder holding venlox.log, once the log is open.
std::optional<std::filesystem::path> diagnostics_log_dir();

// "%Y-%m-%dT%H:%M:%S.mmmZ" for the current UTC time.
std::string log_timestamp_now();

}  // namespace venlox::core
