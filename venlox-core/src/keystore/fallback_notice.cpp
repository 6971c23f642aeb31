/*
 * Stores the reason a keychain write was refused as a small text file, so that it can be read back
 * later and then cleared. The three functions share one file name inside the given directory, and
 * a missing file means there is no notice.
 */
#include "venlox/core/keystore/fallback_notice.hpp"

#include <fmt/core.h>

#include "venlox/core/files.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core::keystore {
namespace fs = std::filesystem;

CoreResult<void> write_fallback_notice(const fs::path& dir, std::string_view refusal) {
  if (auto made = create_private_dir(dir); !made)
    return std::unexpected(CoreError::keystore("create dir: " + io_error_text(made.error())));
  const fs::path path = dir / kFallbackNoticeFileName;
  if (auto written = write_private_file_atomic(path, std::string(refusal) + "\n"); !written)
    return std::unexpected(
        CoreError::keystore(fmt::format("write {}: {}", path.string(), io_error_text(written.error()))));
  return {};
}

CoreResult<std::optional<std::string>> read_fallback_notice(const fs::path& dir) {
  const fs::path path = dir / kFallbackNoticeFileName;
  auto text = read_file_text(path);
  if (!text) {
    // No file is the normal state and gives an empty optional, while other read errors are passed
    // on.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(
        CoreError::keystore(fmt::format("read {}: {}", path.string(), io_error_text(text.error()))));
  }
  // Invalid UTF-8 is replaced instead of refused, so a damaged notice can still be shown. A file
  // of only white space gives an empty string, which is still a notice.
  const std::string refusal = text::utf8_lossy(*text);
  return std::optional<std::string>(std::string(text::trim_unicode_white_space(refusal)));
}

CoreResult<void> clear_fallback_notice(const fs::path& dir) {
  const fs::path path = dir / kFallbackNoticeFileName;
  std::error_code ec;
  // With no file there, remove returns false and leaves the code clear, so clearing twice
  // succeeds.
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(CoreError::keystore(fmt::format("remove {}: {}", path.string(), io_error_text(ec))));
  return {};
}

}  // namespace venlox::core::keystore
