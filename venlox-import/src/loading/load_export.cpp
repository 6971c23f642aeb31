/*
 * Leads from a picked path to a parsed export. load_export calls the reader registered for the
 * chosen source; the Telegram and Matrix loaders here first work out which files the path stands
 * for, then hand them to their parsers. The folder listings share one helper that takes a filter.
 * export_load_outcome finally turns the result into either an export or a message for the user.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <system_error>

#include <fmt/format.h>

#include "venlox/api/json.hpp"
#include "venlox/import/discord_export.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/import/matrix_export.hpp"
#include "venlox/import/slack_export.hpp"
#include "venlox/import/telegram_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

namespace fs = std::filesystem;

std::string telegram_too_large_text() { return fmt::format("larger than {} bytes", kTelegramExportReadLimit); }

// A file read through one fixed buffer, at most `limit` bytes. A read error, and a file that
// grows past the limit while it is read, is thrown from inside the parser's read and caught
// where the reader turns exceptions into its error.
class ExportFileBuffer : public std::streambuf {
 public:
  // Takes ownership of fd, which the destructor closes; copying is deleted so that it is closed
  // only once.
  ExportFileBuffer(int fd, std::string name, std::uint64_t limit)
      : fd_(fd), name_(std::move(name)), limit_(limit), buffer_(new char[kTelegramReadBuffer]) {}
  ~ExportFileBuffer() override { ::close(fd_); }
  ExportFileBuffer(const ExportFileBuffer&) = delete;
  ExportFileBuffer& operator=(const ExportFileBuffer&) = delete;

 protected:
  // Runs when the buffered bytes are used up. A read interrupted by a signal is retried, and zero
  // bytes means end of file.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got = 0;
    do {
      got = ::read(fd_, buffer_.get(), kTelegramReadBuffer);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category(), name_);
    if (got == 0) return traits_type::eof();
    total_ += static_cast<std::uint64_t>(got);
    // Checked before setg, so the block that crosses the limit never reaches the parser. With a
    // limit of 10, reads of 6 and 5 bytes throw at 11, while a total of exactly 10 passes.
    if (total_ > limit_) throw std::length_error(telegram_too_large_text());
    setg(buffer_.get(), buffer_.get(), buffer_.get() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  std::string name_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// The error_code overload does not throw: a missing or unreadable path counts as "not a folder".
bool is_export_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}


// Changes ASCII letters only, whatever the locale, and leaves other bytes as they are.
std::string export_ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The text after the last '.' of the last component; none for names that are only dots or
// have no dot (".bashrc" has none, like "x").
std::optional<std::string> export_file_extension(const fs::path& path) {
  // "a.tar.json" gives "json", and "x." gives an empty string rather than none.
  if (!path.has_extension()) return std::nullopt;
  std::string extension = path.extension().native();
  return extension.substr(1);
}

// A folder that cannot be opened is an error, while a failure partway ends the listing with the
// paths gathered so far. Paths come in directory order, which is unspecified, so a caller that
// needs a fixed order must sort.
template <class Take>
std::expected<std::vector<fs::path>, IoError> list_export_folder(const fs::path& folder, Take take) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(platform_error(error.value()));
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    fs::path path = folder / it->path().filename();
    if (take(path)) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

// A picked folder must hold result.json and becomes the base itself; a picked file may have any
// name, and its parent folder is the base.
std::expected<ParsedExport, IoError> load_telegram_export(const fs::path& picked) {
  fs::path file;
  fs::path base;
  if (is_export_folder(picked)) {
    file = picked / "result.json";
    if (!is_existing_regular_file(file)) {
      return std::unexpected(platform_error(
          std::errc::no_such_file_or_directory,
          fmt::format("no result.json in {} (export with \"Machine-readable JSON\")", venlox::text::utf8_lossy(picked.native()))));
    }
    base = picked;
  } else {
    file = picked;
    base = picked.parent_path();
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform_error(errno));
  // The buffer now owns the descriptor. It is declared before the stream that points to it, so it
  // is destroyed after it.
  ExportFileBuffer buffer(fd, "read " + venlox::text::utf8_lossy(file.native()), kTelegramExportReadLimit);
  std::istream in(&buffer);
  return import_telegram_export(in, file, base);
}

std::expected<ImportSource, std::string> import_source_from_text(std::string_view text) {
  return api::import_source_from_key(text);
}

std::string_view import_source_text(ImportSource source) { return api::import_source_key(source); }

std::string_view no_export_found_text(ImportSource source) { return import_source_facts(source).no_export_found; }

std::expected<std::vector<fs::path>, IoError> list_export_json_files(const fs::path& folder) {
  return list_export_folder(folder, [](const fs::path& path) {
    const auto extension = export_file_extension(path);
    // The extension matches in any letter case, but the excluded file name only as spelled here.
    return extension && export_ascii_lower(*extension) == "json" && path.filename() != "discord-guild.json";
  });
}

std::expected<std::vector<fs::path>, IoError> list_matrix_export_candidates(const fs::path& folder) {
  return list_export_folder(folder, [](const fs::path& path) {
    const auto extension = export_file_extension(path);
    // An extension that is not valid UTF-8 is treated as empty and so matches neither type.
    const std::string lower = extension && venlox::text::is_valid_utf8(*extension) ? export_ascii_lower(*extension) : "";
    if (is_existing_regular_file(path) && (lower == "json" || lower == "zip")) return true;
    // Otherwise the entry counts only as a folder with export.json directly inside.
    return is_existing_regular_file(path / "export.json");
  });
}

// A file, or a folder that itself holds export.json, is a single export without a folder name. Any
// other folder stands for the exports found in it, possibly none, and lends them its name.
std::expected<MatrixExportPaths, IoError> matrix_export_paths(const fs::path& picked) {
  if (!is_export_folder(picked) || is_existing_regular_file(picked / "export.json")) return MatrixExportPaths{{picked}, std::nullopt};
  auto candidates = list_matrix_export_candidates(picked);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // Sorted because directory order can differ between runs and machines.
  std::sort(candidates->begin(), candidates->end());
  MatrixExportPaths out{std::move(*candidates), std::nullopt};
  // A path with a trailing slash, such as "team/", has an empty last component, so its parent
  // "team" supplies the name. A path ending in ".." gives no name.
  fs::path named = picked.has_filename() ? picked : picked.parent_path();
  if (named.has_filename() && named.filename() != "..") out.folder_name = venlox::text::utf8_lossy(named.filename().native());
  return out;
}

std::expected<ParsedExport, IoError> load_matrix_export(const fs::path& picked) {
  auto paths = matrix_export_paths(picked);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto read = import_matrix_export(paths->paths, paths->folder_name);
  // Listing failures pass through as they are; a parser failure is wrapped as invalid data with
  // the parser's error kept inside.
  if (!read) return std::unexpected(invalid_data_error(std::move(read.error())));
  return std::move(*read);
}

std::expected<ParsedExport, IoError> load_export(const fs::path& picked, ImportSource source) {
  return import_source_facts(source).reader(picked);
}

// Call it repeatedly with the same iterator until it returns none. Entries that are aliases are
// passed over, so only entries with their own image data give records.
std::optional<SlackEmojiRecord> next_slack_emoji_record(SlackEmojiMap::const_iterator& at, SlackEmojiMap::const_iterator end) {
  for (; at != end; ++at) {
    const SlackEmojiEntry& entry = at->second;
    if (entry.alias_of) continue;
    SlackEmojiRecord record{entry.name, entry.image, entry.flag};
    // Advances before returning, or the next call would give the same record again.
    ++at;
    return record;
  }
  return std::nullopt;
}

std::expected<ParsedExport, std::string> export_load_outcome(std::string_view picked, ImportSource source,
                                                             std::expected<ParsedExport, IoError> loaded) {
  if (!loaded) return std::unexpected(fmt::format("could not read {}: {}", picked, loaded.error().text));
  // An empty source id marks a load that succeeded but found no export, so it becomes an error
  // here.
  if (loaded->source_id.empty()) {
    // A folder of direct conversations alone: the reader's reason for its first file says more
    // than "nothing found".
    const std::string skipped = fmt::format(": {}, skipped", kDceDirectMessageSkipped);
    for (const auto& warning : loaded->warnings) {
      if (source == ImportSource::discord && warning.ends_with(skipped)) {
        // Drops the 9 characters of ", skipped", so "a.json: reason, skipped" is reported as
        // "a.json: reason".
        return std::unexpected(warning.substr(0, warning.size() - std::string_view(", skipped").size()));
      }
    }
    return std::unexpected(std::string(no_export_found_text(source)));
  }
  return std::move(*loaded);
}

}  // namespace venlox::import
