#pragma once
// Matrix room exports as a Matrix client writes them (its JSON format with attachments): a
// ".json" file, a folder holding "export.json", a ZIP holding it, or several of these, read
// into one ParsedExport. The reader decodes and orders each export's events and indexes its
// media files; the room interpretation turns the events into the room's channel, its thread
// channels and its people. Blocking file reads only: the loader runs it on its blocking worker.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/import/parsed_export.hpp"
#include "venlox/import/zip_archive.hpp"

namespace venlox::import {

// "export.json" is read whole, at most this many bytes.
inline constexpr std::uint64_t kMatrixExportReadLimit = 1073741824;

// One event of "messages". `origin_server_ts` fits a signed 64-bit number: a larger one makes
// the event undecodable.
struct MatrixEvent {
  std::string event_id;
  std::string room_id;
  std::string sender;
  std::uint64_t origin_server_ts = 0;
  std::string type;
  api::ordered_json content;   // null when absent
  api::ordered_json unsigned_; // "unsigned"; null when absent
  std::optional<std::string> state_key;
  std::optional<std::string> redacts;
};
const api::WireRecord<MatrixEvent>& wire_record(std::type_identity<MatrixEvent>);

// A media file found beside an export, by its key.
struct MatrixMediaFile {
  MediaSource source;
  std::uint64_t size = 0;
  friend bool operator==(const MatrixMediaFile&, const MatrixMediaFile&) = default;
};
using MatrixMediaIndex = std::map<std::string, MatrixMediaFile>;

// The media folders beside "export.json", in the order their files claim a key.
inline constexpr std::string_view kMatrixMediaFolders[] = {"images", "videos", "audio", "files", "stickers"};

// A file name's key: up to its first ".", then before the first "_(" (abc_(2).png is abc).
std::string media_key_from_file_name(std::string_view file_name);
// An event id's key: its ASCII letters and digits ($Ab-9:x is Ab9x).
std::string media_key_from_event_id(std::string_view event_id);

// The first non-empty text of an extensible text object: "body", "org.matrix.msc1767.text",
// "m.text", or the "body" of the first element of an "m.text" array.
std::optional<std::string> extensible_text(const api::ordered_json& value);

// Milliseconds since 1970-01-01 UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ" (proleptic Gregorian, the
// year at least four digits).
std::string matrix_time_text(std::uint64_t millis);

// One room read from one export.
struct MatrixRoom {
  ExportChannel room;
  std::vector<ExportChannel> threads;
  std::vector<std::string> warnings;
  std::map<std::string, ExportPerson> people;
};

// The events of one export, in time order, interpreted. Never fails.
MatrixRoom interpret_matrix_room(const std::vector<MatrixEvent>& events, std::string_view room_name, std::string_view topic,
                                 const MatrixMediaIndex& media, std::string_view room_id_fallback);

// Where one export lies.
struct MatrixFileSource {
  std::filesystem::path path;  // the JSON file itself
};
struct MatrixFolderSource {
  std::filesystem::path path;  // a folder holding "export.json"
};
struct MatrixZipSource {
  std::filesystem::path path;
  std::string prefix;  // the folder of the chosen "export.json" entry, with its "/"; empty at the top
  ZipArchive archive;
};
using MatrixSource = std::variant<MatrixFileSource, MatrixFolderSource, MatrixZipSource>;

// One export (its position in the path list is `index`); the failure is the text that goes
// into "<label>: not a Matrix room export (<text>)".
std::expected<MatrixRoom, std::string> read_matrix_events(const MatrixSource& source, std::uint64_t index);

// Every path in order into one export; a path that cannot be read is a warning. Fails only
// when no room at all was read: with the first warning, or "no Matrix room export found".
std::expected<ParsedExport, std::string> import_matrix_export(const std::vector<std::filesystem::path>& paths,
                                                              const std::optional<std::string>& name);

}  // namespace venlox::import
