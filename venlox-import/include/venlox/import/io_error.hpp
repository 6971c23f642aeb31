#pragma once
// The error of reading an export or unpacking one of its files: a kind the caller can tell
// apart (the platform's own error, data that cannot be read, a write that took nothing), the
// text shown to the user, and, behind an invalid-data error, the archive or JSON reader's own
// error.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace venlox::import {

// The error of the library that read the bytes (libzip's code and message, for one).
struct ReaderError {
  int code = 0;
  std::string text;
  friend bool operator==(const ReaderError&, const ReaderError&) = default;
};

struct IoError {
  enum class Kind : std::uint8_t { platform, invalid_data, write_zero };
  Kind kind = Kind::platform;
  std::errc code{};  // the platform's error, for Kind::platform
  std::string text;
  std::optional<ReaderError> inner;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The platform's error for an errno value, with the platform's text ("No such file or
// directory").
IoError platform_error(int errno_value);
// A platform kind with a text of our own ("no result.json in ...": not found).
IoError platform_error(std::errc code, std::string text);
IoError invalid_data_error(std::string text, std::optional<ReaderError> inner = std::nullopt);
// The reader's error behind an invalid-data error whose text is the reader's own.
IoError invalid_data_error(ReaderError inner);

}  // namespace venlox::import
