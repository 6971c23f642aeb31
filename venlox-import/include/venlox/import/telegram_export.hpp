#pragma once
// The Telegram Desktop export reader: "result.json" of a group or supergroup, streamed (the
// top level key by key, each message built alone, converted and dropped), into a "general"
// channel and one channel per forum topic, with markdown bodies, attachments inside the export
// folder, reactions, pins, people and the notes of what was tolerated. Personal chats,
// channels, saved messages and whole-account exports are refused with texts that say what to
// export instead.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/import/io_error.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::import {

// Containers open at once past which a file is no export (the JSON layer's own limit).
inline constexpr std::size_t kTelegramNestingLimit = 128;

// Reads the export from `in` (the loader's buffered reader over `file`; the path is only
// named in errors); media paths are taken inside `base`. Errors are invalid data.
std::expected<ParsedExport, IoError> import_telegram_export(std::istream& in, const std::filesystem::path& file,
                                                            const std::filesystem::path& base);

// The value rules of the export's fields: an integer is a JSON number without fraction or
// exponent in the signed 64-bit range, or a string of ASCII digits with one optional sign
// (white space around it ignored); a number is any JSON number or a decimal string.
std::optional<std::int64_t> telegram_integer_text(std::string_view text);
std::optional<double> telegram_number_text(std::string_view text);
// The shortest plain decimal form that reads back the same (5 -> "5", 55.75 -> "55.75").
std::string telegram_number_form(double value);

}  // namespace venlox::import
