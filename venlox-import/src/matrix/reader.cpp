// Reading Matrix room exports: which file of a picked path holds the room, its bytes under
// the size limit, its events decoded and put in time order, the media files beside it, and
// the rooms of several paths joined into one export.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "venlox/api/json.hpp"
#include "venlox/import/export_time.hpp"
#include "venlox/import/io_error.hpp"
#include "venlox/import/matrix_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using api::field;
using api::WireField;
using api::WireForms;
using api::WireRecord;

constexpr std::string_view kExportFileName = "export.json";
// A picked file that starts with these four bytes is opened as a ZIP; another one is read as the
// export itself.
constexpr std::array<unsigned char, 4> kZipSignature = {0x50, 0x4B, 0x03, 0x04};

// "export.json": the room's name and topic, and where each element of "messages" lies in
// the parsed document (each is decoded on its own, so one bad event costs only itself).
struct ExportFile {
  std::string room_name;
  std::string topic;
  // Node numbers in the parsed document, of use only while that document is kept.
  std::vector<std::uint32_t> messages;
};

// Leaves `out` empty when the value does not read as an array.
void read_message_nodes(const api::ValueReader& value, std::vector<std::uint32_t>& out) {
  const api::ArrayReader items = value.array();
  out.clear();
  if (!items.ok()) return;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back(items[i].value().node());
}

// An export file is only ever read; its declaration needs a writer all the same.
api::ordered_json write_message_nodes(const std::vector<std::uint32_t>&) { return api::ordered_json::array(); }

constexpr WireField<ExportFile> kExportFileFields[] = {
    field<&ExportFile::room_name>("room_name"),
    field<&ExportFile::topic>("topic"),
    api::field_with<&ExportFile::messages, &read_message_nodes, &write_message_nodes>("messages"),
};
constexpr WireRecord<ExportFile> kExportFile{"struct ExportFile", kExportFileFields, WireForms::foreign};

// The member is `unsigned_` because `unsigned` is a C++ keyword; the name in the JSON has no
// underscore.
constexpr WireField<MatrixEvent> kEventFields[] = {
    field<&MatrixEvent::event_id>("event_id"),   field<&MatrixEvent::room_id>("room_id"),
    field<&MatrixEvent::sender>("sender"),       field<&MatrixEvent::origin_server_ts>("origin_server_ts"),
    field<&MatrixEvent::type>("type"),           field<&MatrixEvent::content>("content"),
    field<&MatrixEvent::unsigned_>("unsigned"),  field<&MatrixEvent::state_key>("state_key"),
    field<&MatrixEvent::redacts>("redacts"),
};
constexpr WireRecord<MatrixEvent> kEvent{"struct Event", kEventFields, WireForms::foreign};

const WireRecord<ExportFile>& wire_record(std::type_identity<ExportFile>) { return kExportFile; }

std::string larger_than_limit() { return fmt::format("larger than {} bytes", kMatrixExportReadLimit); }

// The first byte that starts no well-formed UTF-8 sequence. Exports are mostly ASCII, taken
// eight bytes at a time: a gibibyte is checked in a fraction of the time a step per byte takes.
std::optional<std::size_t> first_invalid_text_byte(std::string_view bytes) {
  // The top bit of each of eight bytes. ASCII bytes have it clear, so one test covers a whole
  // word.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint64_t word = 0;
    while (i + sizeof word <= bytes.size()) {
      // Copied rather than read through a cast pointer, since the text need not be aligned for a
      // 64-bit read.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighBits) != 0) break;
      i += sizeof word;
    }
    // The inner loop may have taken the last bytes, and `bytes[i]` must not be read past the end.
    if (i >= bytes.size()) break;
    // A word with a non-ASCII byte in it, or fewer than eight bytes at the end, is taken one
    // character at a time; after each one the eight-byte step is tried again.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto step = venlox::text::utf8_step(bytes, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return std::nullopt;
}

// Gives back the text it was handed, or an error naming the first bad byte: for "ok" followed by
// 0xFF the offset is 2.
std::expected<std::string, std::string> checked_text(std::string bytes) {
  if (const auto bad = first_invalid_text_byte(bytes)) {
    return std::unexpected(fmt::format("not UTF-8 text (an invalid byte at offset {})", *bad));
  }
  return bytes;
}

// A file's whole content, its size checked before anything is read and again while reading
// (a file may grow between the two).
std::expected<std::string, std::string> read_file_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform_error(errno).text);
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(platform_error(errno).text);
  // st_size tells how much there is to read just for a regular file; for a pipe or a device the
  // loop below holds the limit alone.
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > kMatrixExportReadLimit) {
    return std::unexpected(larger_than_limit());
  }
  std::string bytes;
  if (S_ISREG(info.st_mode)) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 1 << 16> buffer;
  // Reading goes on until the limit is passed, by one buffer at most, and not merely reached: a
  // file of exactly the limit is accepted, and one byte more is noticed after the loop.
  while (bytes.size() <= kMatrixExportReadLimit) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A signal that interrupts the read is no failure of the file, so the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(platform_error(errno).text);
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > kMatrixExportReadLimit) return std::unexpected(larger_than_limit());
  return checked_text(std::move(bytes));
}

std::expected<std::string, std::string> read_zip_text(const MatrixZipSource& source) {
  const std::string name = source.prefix + std::string(kExportFileName);
  auto index = source.archive.find(name);
  if (!index) return std::unexpected(index.error().text);
  auto entries = source.archive.entries();
  if (!entries) return std::unexpected(entries.error().text);
  // Testing the size the archive states spares unpacking an entry that is declared too large. The
  // bounded read below then holds the limit for the actual bytes, whatever size was stated.
  for (const ZipEntryInfo& entry : *entries) {
    if (entry.index == *index && entry.size > kMatrixExportReadLimit) return std::unexpected(larger_than_limit());
  }
  auto read = source.archive.read_bounded(*index, kMatrixExportReadLimit);
  if (!read) return std::unexpected(read.error().text);
  if (read->over_limit) return std::unexpected(larger_than_limit());
  return checked_text(std::move(read->bytes));
}

std::expected<std::string, std::string> read_export_text(const MatrixSource& source) {
  if (const auto* file = std::get_if<MatrixFileSource>(&source)) return read_file_text(file->path);
  if (const auto* folder = std::get_if<MatrixFolderSource>(&source)) return read_file_text(folder->path / kExportFileName);
  // The ZIP form is what remains; std::get throws for another alternative, so a new kind of source
  // needs its own branch above.
  return read_zip_text(std::get<MatrixZipSource>(source));
}

// A name already in the form the ZIP module makes safe (no "..", ".", empty or "\"
// components, nothing absolute): only such entries are chosen or indexed.
bool is_canonical_entry_name(std::string_view raw) {
  const auto components = safe_entry_components(raw);
  if (!components) return false;
  std::string joined;
  for (const std::string_view component : *components) {
    if (!joined.empty()) joined += '/';
    joined.append(component);
  }
  // Comparing with the joined form turns away a name that has usable components but is not written
  // in exactly that way.
  return joined == raw;
}

// Folder and ZIP exports both come through here, so their files get keys by the same rule.
void add_media(MatrixMediaIndex& index, std::string_view file_name, MediaSource source, std::uint64_t size) {
  index.emplace(media_key_from_file_name(file_name), MatrixMediaFile{std::move(source), size});
}

// Looks at the files directly inside each media folder, not deeper. A folder that is missing or
// cannot be listed is passed over, so it does not fail the import.
MatrixMediaIndex folder_media(const fs::path& folder) {
  MatrixMediaIndex index;
  for (const std::string_view media_folder : kMatrixMediaFolders) {
    const fs::path dir = folder / media_folder;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) continue;
    // This form of increment reports through `error` instead of throwing; a failure ends this
    // folder and keeps the files found so far.
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      std::error_code status_error;
      if (!fs::is_regular_file(it->status(status_error)) || status_error) continue;
      const fs::path name = it->path().filename();
      std::error_code size_error;
      const std::uintmax_t size = it->file_size(size_error);
      // The key is made from the name as valid UTF-8, while the path keeps the native bytes, so a
      // file with an ill-formed name can still be opened. A size that cannot be read is recorded
      // as 0.
      add_media(index, venlox::text::utf8_lossy(name.native()), LocalMedia{dir / name}, size_error ? 0 : size);
    }
  }
  return index;
}

// Picks the entries directly inside a media folder of the chosen room. With the prefix "room/",
// the entry "room/F/a.png" leaves "F/a.png" and counts when F is in kMatrixMediaFolders;
// "room/F/x/a.png" does not. An archive that cannot be listed gives an empty index.
MatrixMediaIndex zip_media(const MatrixZipSource& source) {
  MatrixMediaIndex index;
  auto entries = source.archive.entries();
  if (!entries) return index;
  for (const ZipEntryInfo& entry : *entries) {
    const std::string_view name = entry.name;
    if (name.ends_with('/') || name.ends_with('\\') || !is_canonical_entry_name(name) || !name.starts_with(source.prefix)) continue;
    const std::string_view rest = name.substr(source.prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view media_folder = rest.substr(0, slash);
    const std::string_view file_name = rest.substr(slash + 1);
    const bool listed = std::find(std::begin(kMatrixMediaFolders), std::end(kMatrixMediaFolders), media_folder) !=
                        std::end(kMatrixMediaFolders);
    if (!listed || file_name.empty() || file_name.find('/') != std::string_view::npos) continue;
    add_media(index, file_name, ArchivedMedia{source.path, entry.name}, entry.size);
  }
  return index;
}

// The result refers into `source` and lasts no longer than it. The lambda names its return type
// because a deduced one would make it return a copy.
const fs::path& source_path(const MatrixSource& source) {
  return std::visit([](const auto& s) -> const fs::path& { return s.path; }, source);
}

// The last component of a path, as a path's file name is read: trailing separators and "."
// components do not count ("a/b/" and "a/b/." give "b"); a path ending in ".." or a root has
// none.
std::optional<fs::path> last_component(const fs::path& path) {
  for (auto it = path.end(); it != path.begin();) {
    --it;
    if (it->empty() || *it == ".") continue;
    if (*it == ".." || *it == path.root_directory() || *it == path.root_name()) return std::nullopt;
    return *it;
  }
  return std::nullopt;
}

// A path without a last component, such as "..", is shown whole.
std::string source_label(const fs::path& path) {
  if (const auto name = last_component(path)) return venlox::text::utf8_lossy(name->native());
  return venlox::text::utf8_lossy(path.native());
}

// "!" and the ASCII letters and digits of the file's stem, for a room whose events name none.
std::string room_id_fallback(const fs::path& path) {
  // "My room-1.json" gives "!Myroom1"; a name without ASCII letters or digits gives just "!".
  std::string out = "!";
  if (const auto name = last_component(path)) {
    const std::string stem = name->stem().native();
    for (char c : stem) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
  }
  return out;
}

std::expected<MatrixSource, std::string> open_source(const fs::path& path) {
  std::error_code error;
  // Tested before opening, because a folder can be opened read-only but not read like a file. A
  // test that fails counts as no folder, and the open below then reports the reason.
  if (fs::is_directory(path, error)) return MatrixFolderSource{path};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform_error(errno).text);
  std::array<unsigned char, 4> head{};
  std::size_t got = 0;
  // One read may return fewer bytes than asked for. A file that ends before four bytes have come
  // is taken as a plain export file.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int read_errno = errno;
      ::close(fd);
      return std::unexpected(platform_error(read_errno).text);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < head.size() || head != kZipSignature) return MatrixFileSource{path};
  auto archive = ZipArchive::open(path);
  if (!archive) return std::unexpected(archive.error().text);
  auto entries = archive->entries();
  if (!entries) return std::unexpected(entries.error().text);
  std::optional<std::string> prefix;
  for (const ZipEntryInfo& entry : *entries) {
    const std::string_view name = entry.name;
    // The slash keeps out names such as "old-export.json".
    const bool candidate = name == kExportFileName || name.ends_with("/" + std::string(kExportFileName));
    if (!candidate || !is_canonical_entry_name(name)) continue;
    // "a/export.json" has 13 characters and the file name 11, so the prefix is the first 2, "a/".
    const std::string_view entry_prefix = name.substr(0, name.size() - kExportFileName.size());
    // The shortest prefix wins, so an export at the top of the archive comes before one in a
    // folder; between equal lengths the first listed stays.
    if (!prefix || entry_prefix.size() < prefix->size()) prefix = std::string(entry_prefix);
  }
  if (!prefix) return std::unexpected(std::string("no export.json in the ZIP"));
  // The open archive travels with the source, because read_matrix_events takes both the export and
  // the list of media from it.
  return MatrixZipSource{path, std::move(*prefix), std::move(*archive)};
}

// The people of a later room joined into those already read.
void merge_people(std::map<std::string, ExportPerson>& people, std::map<std::string, ExportPerson> more) {
  // For a person already known, being active or an admin in one of the rooms is enough, and a
  // display name is filled in just where there was none. The order of the paths therefore decides
  // which of two names is kept.
  for (auto& [id, person] : more) {
    const auto [at, inserted] = people.try_emplace(id, person);
    if (inserted) continue;
    at->second.is_active = at->second.is_active || person.is_active;
    at->second.is_admin = at->second.is_admin || person.is_admin;
    if (!at->second.display_name) at->second.display_name = std::move(person.display_name);
  }
}

}  // namespace

const api::WireRecord<MatrixEvent>& wire_record(std::type_identity<MatrixEvent>) { return kEvent; }

// Fails when the text cannot be read, parsed or matched to the export's fields; an event that
// cannot be used is merely left out and counted. `index` is the place of the path among those
// picked and becomes the room's position.
std::expected<MatrixRoom, std::string> read_matrix_events(const MatrixSource& source, std::uint64_t index) {
  auto text = read_export_text(source);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = api::parse_json(*text);
  std::string().swap(*text);  // the document keeps its own copy
  if (!doc) return std::unexpected(doc.error().text());
  auto file = api::read_wire<ExportFile>(doc->root());
  if (!file) return std::unexpected(file.error().text());
  std::vector<MatrixEvent> events;
  events.reserve(file->messages.size());
  std::size_t left_out = 0;
  for (const std::uint32_t node : file->messages) {
    auto event = api::read_wire<MatrixEvent>(api::JsonValue(*doc, node));
    // A time past the signed range of milliseconds is no time: the event is unreadable.
    if (!event || event->event_id.empty() || event->sender.empty() || event->type.empty() ||
        !millis_from_unsigned(event->origin_server_ts)) {
      ++left_out;
      continue;
    }
    events.push_back(std::move(*event));
  }
  const std::string room_name = std::move(file->room_name);
  const std::string topic = std::move(file->topic);
  doc = api::JsonDoc{};  // the events hold their own copies
  // Stable, so events with the same time keep their order in the file. The sort has to come before
  // interpret_matrix_room, which is handed the events in time order.
  std::stable_sort(events.begin(), events.end(),
                   [](const MatrixEvent& a, const MatrixEvent& b) { return a.origin_server_ts < b.origin_server_ts; });
  MatrixMediaIndex media;
  if (const auto* folder = std::get_if<MatrixFolderSource>(&source)) media = folder_media(folder->path);
  if (const auto* zip = std::get_if<MatrixZipSource>(&source)) media = zip_media(*zip);
  const fs::path& path = source_path(source);
  MatrixRoom room = interpret_matrix_room(events, room_name, topic, media, room_id_fallback(path));
  if (left_out > 0) room.warnings.push_back(fmt::format("{} event(s) without an id, sender or type were left out", left_out));
  room.room.position = static_cast<std::int64_t>(index);
  room.room.source_path = path;
  return room;
}

// A path that fails costs a warning, not the import; an error is returned when no path gives a
// room.
std::expected<ParsedExport, std::string> import_matrix_export(const std::vector<fs::path>& paths,
                                                              const std::optional<std::string>& name) {
  ParsedExport out;
  out.format = ExportFormat::matrix;
  out.has_snapshot = true;
  std::size_t rooms = 0;
  std::optional<std::string> first_room_name;
  for (std::size_t index = 0; index < paths.size(); ++index) {
    const fs::path& path = paths[index];
    const std::string label = source_label(path);
    auto room = [&]() -> std::expected<MatrixRoom, std::string> {
      auto source = open_source(path);
      if (!source) return std::unexpected(std::move(source.error()));
      return read_matrix_events(*source, index);  // the archive closes when `source` goes
    }();
    if (!room) {
      out.warnings.push_back(fmt::format("{}: not a Matrix room export ({})", label, room.error()));
      continue;
    }
    // Compared with the channels collected so far, so of two exports of one room the earlier path
    // wins. The test stands before merge_people, and a room left out adds no people either.
    const bool repeated = std::any_of(out.channels.begin(), out.channels.end(),
                                      [&](const ExportChannel& c) { return c.id == room->room.id; });
    if (repeated) {
      out.warnings.push_back(fmt::format("{}: the same room as an earlier export; left out", label));
      continue;
    }
    for (const std::string& warning : room->warnings) out.warnings.push_back(fmt::format("{}: {}", label, warning));
    merge_people(out.people, std::move(room->people));
    // The first room read gives the id of the whole import. Its name is copied here, before the
    // room is moved into `out.channels`.
    if (rooms++ == 0) {
      out.source_id = room->room.id;
      first_room_name = room->room.name;
    }
    out.channels.push_back(std::move(room->room));
    for (ExportChannel& thread : room->threads) out.channels.push_back(std::move(thread));
  }
  if (rooms == 0) {
    // With no room read, each path has left a warning, and the first of them becomes the error. No
    // warning means that there were no paths.
    if (!out.warnings.empty()) return std::unexpected(out.warnings.front());
    return std::unexpected(std::string("no Matrix room export found"));
  }
  // A single room lends the import its own name and the given one is not used; `first_room_name`
  // was set when `rooms` left zero. Several rooms take the given name unless it is blank.
  if (rooms == 1) out.name = *first_room_name;
  else if (name && !venlox::text::trim_unicode_white_space(*name).empty()) out.name = *name;
  else out.name = "Matrix";
  return out;
}

}  // namespace venlox::import
