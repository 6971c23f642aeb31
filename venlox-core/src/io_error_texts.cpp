/*
 * Builds the CoreError messages for three failures: each function puts a fixed phrase naming the
 * failed step before the parser's or the system's own text.
 */
#include "venlox/core/io_error_texts.hpp"

#include <string>

namespace venlox::core {

CoreError device_settings_serialize_error(std::string_view json_error_text) {
  return CoreError::message("serialize device settings: " + std::string(json_error_text));
}

CoreError device_settings_write_error(const std::error_code& io_error) {
  return CoreError::message("write device-settings.json: " + io_error_text(io_error));
}

CoreError pty_error(const std::error_code& io_error) { return CoreError::message("PTY error: " + io_error_text(io_error)); }

}  // namespace venlox::core
