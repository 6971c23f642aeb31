#pragma once
// The pickers' option records as the interface sends them (camel-case keys; unknown keys
// ignored; a repeated key, a mistyped value or a filter without both keys refused). A save
// dialog takes only a safe file name from the page, never a folder: where it opens is the
// shell's choice (the downloads folder), so a name a peer chose cannot aim it.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "venlox/api/json.hpp"
#include "venlox/commands/shell.hpp"

namespace venlox::commands {

// The longest file name a save dialog proposes, in bytes: below the file systems' 255, so
// that a " (2)" the user or the shell adds still fits.
inline constexpr std::size_t kMaxProposedNameBytes = 240;

// A name that came from elsewhere (a peer's attachment, a page's suggestion) made safe to
// propose as one file name in the folder the user is shown: only its last path component;
// no control characters (C0, DEL, C1, so no terminal escapes), no bidirectional controls
// (a "U+202E" that shows "exe.png" as "gnp.exe"), no character drawn as nothing (zero-width,
// soft hyphen, fillers, variation selectors, tags), no line or paragraph separator; every
// space character becomes one plain space, runs of them one, and none is kept just before
// the extension; bytes that are no UTF-8 replaced; no leading or trailing dots and spaces (no hidden file, no "." or
// ".."); at most kMaxProposedNameBytes bytes, shortened before its extension. `fallback`
// when nothing is left.
std::string safe_file_name(std::string_view suggested, std::string_view fallback);

// The dialog to show, or the JSON reader's reason for refusing the record.
std::expected<FileDialogRequest, std::string> read_save_dialog_options(const api::JsonValue& value);
std::expected<FileDialogRequest, std::string> read_open_dialog_options(const api::JsonValue& value);

// Record readers for the command table: empty when valid, else the reason.
std::string check_save_dialog_options(const api::JsonValue& value);
std::string check_open_dialog_options(const api::JsonValue& value);

}  // namespace venlox::commands
