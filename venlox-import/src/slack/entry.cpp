// The way into the Slack importer: the picked folder or ZIP opened, its root found, the export
// recognised, the workspace snapshot read and the display name made, then the whole export
// read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "venlox/crypto/short_hash.hpp"
#include "venlox/import/import_text.hpp"
#include "venlox/import/slack_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

namespace fs = std::filesystem;

// Turns the picked path into one SlackExportSource, a folder or an opened ZIP, and from then on
// reaches files only through entry_exists and read_entry. For a ZIP, the entry map is built once,
// with names cut down to the export's root, so "channels.json" means the same in both kinds of
// source. Failing to open the archive or to recognise the export ends the import with an IoError.
// A missing or broken snapshot does not: its outcome is handed on to read_slack_archive.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


// The last component without its final extension; a leading "." is no extension, ".." stays.
std::string picked_stem(const fs::path& picked) {
  std::string native = picked.native();
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  const std::string last = fs::path(native).filename().native();
  // Tested before the dot search, which would find the second dot and cut ".." down to ".".
  if (last == "..") return venlox::text::utf8_lossy(last);
  if (last.empty() || last == "." || last == "/") return {};
  const std::size_t dot = last.rfind('.');
  return venlox::text::utf8_lossy(dot == std::string::npos || dot == 0 ? last : last.substr(0, dot));
}

// Fixed width and lowest byte first, so neighbouring numbers in the key cannot blur and the host's
// byte order plays no part: 258 becomes 02 01 and six zero bytes.
void append_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

SlackSnapshotOutcome read_snapshot(const SlackExportSource& source) {
  constexpr std::string_view kFile = "slack-workspace.json";
  SlackEntryRead read = read_entry(source, kFile, kSlackJsonReadLimit);
  if (std::holds_alternative<SlackEntryAbsent>(read)) return SlackSnapshotAbsent{};
  if (const auto* error = std::get_if<IoError>(&read)) {
    return SlackSnapshotFailed{fmt::format("{}: could not read ({})", kFile, error->text)};
  }
  auto snapshot = read_slack_snapshot(std::get<std::string>(read));
  if (!snapshot) return SlackSnapshotFailed{fmt::format("{}: not a workspace snapshot ({})", kFile, snapshot.error())};
  return std::move(*snapshot);
}

// The root is the shortest folder holding a "channels.json" (the first in the archive among
// equals); only the entries below it are kept, by their name under it.
std::map<std::string, std::uint64_t> archive_entries_below_root(const std::vector<ZipEntryInfo>& listed) {
  // Two passes are needed, since the root is known only once all names have been seen.
  std::vector<std::pair<std::string, std::uint64_t>> named;
  for (const auto& entry : listed) {
    if (!entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\')) continue;
    auto name = safe_entry_name(entry.name);
    if (!name) continue;
    named.emplace_back(std::move(*name), entry.index);
  }
  std::optional<std::string> root;
  constexpr std::string_view kChannels = "channels.json";
  for (const auto& [name, index] : named) {
    // The slash in the suffix keeps a name such as "old-channels.json" from marking a root.
    if (name != kChannels && !name.ends_with("/channels.json")) continue;
    // The prefix keeps its closing slash: "Acme/channels.json" has 18 bytes, less 13 leaves
    // "Acme/".
    const std::string prefix = name.substr(0, name.size() - kChannels.size());
    if (!root || prefix.size() < root->size()) root = prefix;
  }
  // Without a "channels.json" the prefix is empty and the names stay whole, so an archive with
  // just a "groups.json" is recognised only if that file lies at the top.
  const std::string prefix = root.value_or("");
  std::map<std::string, std::uint64_t> out;
  for (auto& [name, index] : named) {
    // When two entries end up with the same name, the later one in the archive's listing wins.
    if (name.starts_with(prefix)) out[name.substr(prefix.size())] = index;
  }
  return out;
}

}  // namespace

std::string slack_export_name(const fs::path& picked) {
  const std::string stem = picked_stem(picked);
  std::string spaced = stem;
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  // Only ASCII letters change, byte for byte, so an offset found in the lowered copy also fits the
  // spaced one.
  std::string lower = spaced;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t at = lower.find(" slack export ");
  if (at == std::string::npos) return trimmed(stem);
  std::string_view candidate = std::string_view(spaced).substr(0, at);
  // Drops a leading id of eight hex digits and a dash: "1a2b3c4d-Acme Slack export May 1" gives
  // "Acme".
  if (candidate.size() >= 9 && std::all_of(candidate.begin(), candidate.begin() + 8, is_hex_digit) && candidate[8] == '-') {
    candidate.remove_prefix(9);
  }
  std::string name = trimmed(candidate);
  return name.empty() ? trimmed(stem) : name;
}

fs::path slack_extract_dir(const fs::path& zip_path) {
  std::error_code error;
  // Resolving links and dots lets different spellings of one path share a folder; if that fails,
  // the path is used as given.
  const fs::path canonical = fs::canonical(zip_path, error);
  std::string key = (error ? zip_path : canonical).native();
  // The path's end is marked so that no path and size can run together into another.
  key += '\0';
  struct stat st {};
  // Size and change time enter the key, so a ZIP rewritten in place gets another folder.
  if (::stat(zip_path.c_str(), &st) == 0) {
    append_u64(key, static_cast<std::uint64_t>(st.st_size));
    append_u64(key, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    append_u64(key, static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  }
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  const std::uint64_t hash =
      venlox::crypto::siphash13_zero_key({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  // entry_media_source splits this path back into a base and exactly two folders below it, so the
  // depth must not change alone.
  return base / "venlox-import" / fmt::format("slack-{:016x}", hash);
}

std::expected<SlackArchiveSource, IoError> open_slack_archive(const fs::path& zip_path) {
  const int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int saved = errno;
    ::close(fd);
    return std::unexpected(platform_error(saved));
  }
  auto archive = ZipArchive::open_descriptor(fd);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto listed = archive->entries();
  if (!listed) return std::unexpected(std::move(listed.error()));
  SlackArchiveSource out{std::move(*archive), archive_entries_below_root(*listed), slack_extract_dir(zip_path)};
  return out;
}

std::expected<ParsedExport, IoError> import_slack_export(const fs::path& picked) {
  std::error_code error;
  std::optional<SlackExportSource> source;
  // A path that cannot be examined counts as no folder here; opening it as an archive then reports
  // the system's error.
  if (fs::is_directory(picked, error)) {
    source.emplace(SlackFolderSource{picked});
  } else {
    auto archive = open_slack_archive(picked);
    if (!archive) return std::unexpected(std::move(archive.error()));
    source.emplace(std::move(*archive));
  }
  if (!entry_exists(*source, "channels.json") && !entry_exists(*source, "groups.json")) {
    return std::unexpected(invalid_data_error("not a Slack workspace export (no channels.json or groups.json)"));
  }
  SlackSnapshotOutcome snapshot = read_snapshot(*source);
  return read_slack_archive(*source, std::move(snapshot), slack_export_name(picked));
}

}  // namespace venlox::import
