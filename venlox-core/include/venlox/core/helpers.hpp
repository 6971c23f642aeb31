#pragma once
// Small helpers that several features share.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "venlox/core/error.hpp"

namespace venlox::core {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// The fixed-size form of a SHA-256 digest (always 32 bytes).
std::array<std::uint8_t, 32> digest_to_array32(std::span<const std::uint8_t> digest);

// True when the message content (a MessageContent JSON object) lists at least one
// attachment reference under "_att": an element with both a string "hash" and a string "key".
bool content_has_attachments(std::string_view content);

// The build's own value when it has one; else the environment variable; else the Config
// error "missing env var: <name>".
CoreResult<std::string> build_or_env_value(std::string_view name, std::optional<std::string_view> build_value);

// Error texts of the device-settings file and the pseudo-terminal.
CoreError device_settings_serialize_error(std::string_view json_error_text);
CoreError device_settings_write_error(const std::error_code& io_error);
CoreError pty_error(const std::error_code& io_error);

}  // namespace venlox::core
