#pragma once
// Error texts of the device-settings file and the pseudo-terminal.
#include <string_view>
#include <system_error>

#include "venlox/core/error.hpp"

namespace venlox::core {

CoreError device_settings_serialize_error(std::string_view json_error_text);
CoreError device_settings_write_error(const std::error_code& io_error);
CoreError pty_error(const std::error_code& io_error);

}  // namespace venlox::core
