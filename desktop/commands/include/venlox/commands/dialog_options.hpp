#pragma once
// The pickers' option records as the interface sends them (camel-case keys; unknown keys
// ignored; a repeated key, a mistyped value or a filter without both keys refused).
#include <expected>
#include <string>

#include "venlox/api/json.hpp"
#include "venlox/commands/shell.hpp"

namespace venlox::commands {

// The dialog to show, or the JSON reader's reason for refusing the record.
std::expected<FileDialogRequest, std::string> read_save_dialog_options(const api::JsonValue& value);
std::expected<FileDialogRequest, std::string> read_open_dialog_options(const api::JsonValue& value);

// Record readers for the command table: empty when valid, else the reason.
std::string check_save_dialog_options(const api::JsonValue& value);
std::string check_open_dialog_options(const api::JsonValue& value);

}  // namespace venlox::commands
