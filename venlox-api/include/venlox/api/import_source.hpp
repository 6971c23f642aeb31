#pragma once
// The import's sources by name: the enum every layer that names a source uses (the readers, the
// origin record, the commands), read from and written as its wire key. The facts of each source
// are lines of import_sources.inc.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::api {

enum class ImportSource : std::uint8_t {
#define VENLOX_IMPORT_SOURCE(id, ...) id,
#include "venlox/api/import_sources.inc"
#undef VENLOX_IMPORT_SOURCE
};

// How a source's user and message ids are written (an origin's ids must keep that shape).
enum class ImportIdShape : std::uint8_t {
  digits,  // 1 to 32 digits
  slack,   // Slack user ids and message timestamps
  matrix,  // `@name:server` user ids and Matrix event ids
};

struct ImportSourceName {
  ImportSource source;
  std::string_view key;
  std::string_view title;
  ImportIdShape id_shape;
  std::string_view unknown_author_id;
};

inline constexpr std::array kImportSourceNames = {
#define VENLOX_IMPORT_SOURCE(id, key, title, id_shape, unknown_author_id, ...) \
  ImportSourceName{ImportSource::id, key, title, ImportIdShape::id_shape, unknown_author_id},
#include "venlox/api/import_sources.inc"
#undef VENLOX_IMPORT_SOURCE
};

// The words of one of a line's space-separated fields ("zip folder"), in order.
inline std::vector<std::string_view> import_source_words(std::string_view field) {
  std::vector<std::string_view> out;
  while (!field.empty()) {
    const auto space = field.find(' ');
    if (space != 0) out.push_back(field.substr(0, space));
    if (space == std::string_view::npos) break;
    field.remove_prefix(space + 1);
  }
  return out;
}

// The source's wire key ("telegram") and its service's own name ("Telegram").
std::string_view import_source_key(ImportSource source);
std::string_view import_source_title(ImportSource source);
const ImportSourceName& import_source_name(ImportSource source);
std::optional<ImportSource> find_import_source(std::string_view key);
// The source named by `key` exactly; anything else is the JSON layer's unknown-variant text,
// which names what was given and every source.
std::expected<ImportSource, std::string> import_source_from_key(std::string_view key);
// "discord, slack, telegram, matrix".
std::string import_source_key_list();

}  // namespace venlox::api
