#pragma once
// keystore-fallback beside keystore-backend: left when the OS keychain refused a write and this
// install's keys went to the file store instead, holding the keychain's refusal. The keychain
// looked usable, so the user expects the keys there; the window tells them once what the file
// store means and then removes the record.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"

namespace venlox::core::keystore {

inline constexpr std::string_view kFallbackNoticeFileName = "keystore-fallback";

// Creates the folder (0700) when missing and replaces the record atomically.
CoreResult<void> write_fallback_notice(const std::filesystem::path& dir, std::string_view refusal);
// The keychain's refusal while the fall-back has not been told, else none.
CoreResult<std::optional<std::string>> read_fallback_notice(const std::filesystem::path& dir);
// Succeeds when there is no record to remove.
CoreResult<void> clear_fallback_notice(const std::filesystem::path& dir);

}  // namespace venlox::core::keystore
