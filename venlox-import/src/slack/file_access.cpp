// The five ways into a Slack export's files, the same for a folder and a ZIP archive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "venlox/core/files.hpp"
#include "venlox/crypto/short_hash.hpp"
#include "venlox/import/slack_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

namespace fs = std::filesystem;

// Each access function branches on the kind of source: a folder is asked through system calls at
// the time of the call, a ZIP through its name map and then by entry index. Reading has three
// outcomes, kept apart so that callers can pass over an absent file quietly and still report a
// failed one: SlackEntryAbsent, an IoError or the bytes. Names are relative to the export's root,
// and those from list_export_entries feed find_image_entry. Pictures in a folder are used where
// they lie, while those in a ZIP are first written to the source's extract_dir.
IoError larger_than_error(std::string_view name, std::uint64_t limit) {
  return invalid_data_error(fmt::format("{} is larger than {} bytes", name, limit));
}

// The system's own errors keep their errno; another library's error (the core's "not a folder
// of this user") keeps its text.
IoError io_error_of(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return platform_error(error.value());
  }
  return platform_error(std::errc::permission_denied, error.message());
}

void append_could_not_read(std::vector<std::string>& warnings, std::string_view name, std::string_view error) {
  warnings.push_back(fmt::format("{}: could not read ({})", name, error));
}

// Regular files at this level and, while the budget lasts, one level further down; links,
// devices and anything deeper are never listed.
void walk_export_folder(const fs::path& folder, const std::string& prefix, int budget, std::vector<std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened adds no names and raises no warning.
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems leave d_type unset, so the kind is asked for here, without following a
    // link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // DT_LNK merely stands for "anything else" here, as neither branch below takes it.
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    const std::string name = prefix + venlox::text::utf8_lossy(raw);
    if (type == DT_REG) {
      out.push_back(name);
    } else if (type == DT_DIR && budget > 1) {
      // The path is built from the raw bytes, since a name altered by utf8_lossy might no longer
      // open the folder.
      walk_export_folder(folder / fs::path(std::string(raw)), name + "/", budget - 1, out);
    }
  }
  ::closedir(dir);
}

SlackEntryRead read_folder_entry(const fs::path& root, std::string_view name, std::uint64_t limit) {
  const fs::path path = root / fs::path(std::string(name));
  struct stat st {};
  // stat follows links, so a linked file can be read by name although the walk does not list it. A
  // failing stat counts as absent, not as an error.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SlackEntryAbsent{};
  // Non-blocking: a FIFO swapped in after the check must not hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return platform_error(errno);
  // Takes over the descriptor, so the returns below need no close of their own.
  const core::UniqueFd owned(fd);
  std::string bytes;
  std::array<char, 65536> buffer;
  while (bytes.size() <= limit) {
    // Asks for at most one byte beyond the limit, enough to tell a full file from an oversized
    // one. With a limit of 10, a 25-byte file stops at 11 bytes and is refused, while a 10-byte
    // file reads 0 next and is accepted. The limit must be below the largest 64-bit value, or the
    // sum wraps.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit + 1 - bytes.size()));
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return platform_error(errno);
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > limit) return larger_than_error(name, limit);
  return bytes;
}

// The extension of the name's last component in small letters; "bin" without a usable one.
std::string extracted_extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // A name that merely starts with a dot, such as ".png", has no extension here.
  if (dot == std::string_view::npos || dot == 0) return "bin";
  std::string extension(last.substr(dot + 1));
  if (!venlox::text::is_valid_utf8(extension)) return "bin";
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The order is the preference: find_image_entry tries one extension against the whole listing
// before the next, so a "png" beats a "jpg" wherever they stand.
constexpr std::array<std::string_view, 5> kImageExtensions = {"png", "gif", "jpg", "jpeg", "webp"};

}  // namespace

std::vector<std::string> list_export_entries(const SlackExportSource& source) {
  std::vector<std::string> out;
  if (const auto* folder = std::get_if<SlackFolderSource>(&source)) {
    walk_export_folder(folder->root, "", 2, out);
    // readdir gives no fixed order; sorting by bytes matches the order the archive's map already
    // has.
    std::stable_sort(out.begin(), out.end());
  } else {
    for (const auto& [name, index] : std::get<SlackArchiveSource>(source).entries) out.push_back(name);
  }
  return out;
}

bool entry_exists(const SlackExportSource& source, std::string_view name) {
  if (const auto* folder = std::get_if<SlackFolderSource>(&source)) {
    struct stat st {};
    const fs::path path = folder->root / fs::path(std::string(name));
    // A folder or device under this name does not count as an entry.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  const auto& entries = std::get<SlackArchiveSource>(source).entries;
  return entries.find(std::string(name)) != entries.end();
}

SlackEntryRead read_entry(const SlackExportSource& source, std::string_view name, std::uint64_t limit) {
  if (const auto* folder = std::get_if<SlackFolderSource>(&source)) return read_folder_entry(folder->root, name, limit);
  const auto& archive = std::get<SlackArchiveSource>(source);
  const auto it = archive.entries.find(std::string(name));
  if (it == archive.entries.end()) return SlackEntryAbsent{};
  auto read = archive.archive.read_bounded(it->second, limit);
  if (!read) return std::move(read.error());
  if (read->over_limit) return larger_than_error(name, limit);
  // Moved out, so a large entry is not copied on its way to the caller.
  return std::move(read->bytes);
}

std::optional<std::string> find_image_entry(const std::vector<std::string>& listing, std::string_view stem) {
  for (const auto extension : kImageExtensions) {
    const std::string wanted = fmt::format("{}.{}", stem, extension);
    for (const auto& entry : listing) {
      // The whole entry name is compared, so the stem must include its folder. The listing's own
      // spelling is returned, which the exact lookup in read_entry needs: "pics/a" can give
      // "pics/A.PNG".
      if (equal_ignoring_ascii_case(entry, wanted)) return entry;
    }
  }
  return std::nullopt;
}

std::string slack_extracted_file_name(std::string_view name) {
  std::string bytes(name);
  // 0xFF cannot occur in valid UTF-8, so it marks the end of the name. It is part of the hashed
  // bytes, and dropping it would change the file names.
  bytes += '\xFF';
  const std::uint64_t hash =
      venlox::crypto::siphash13_zero_key({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  // The folder part goes into the hash alone, so the result is a single path component:
  // "pics/a.PNG" becomes sixteen hex digits and ".png". The same entry name gives the same file
  // name on a later import.
  return fmt::format("{:016x}.{}", hash, extracted_extension(name));
}

std::optional<MediaSource> entry_media_source(const SlackExportSource& source, std::string_view name,
                                              std::vector<std::string>& warnings) {
  if (const auto* folder = std::get_if<SlackFolderSource>(&source)) {
    const fs::path path = folder->root / fs::path(std::string(name));
    if (!entry_exists(source, name)) return std::nullopt;
    return LocalMedia{path};
  }
  SlackEntryRead read = read_entry(source, name, kSlackMediaReadLimit);
  if (std::holds_alternative<SlackEntryAbsent>(read)) return std::nullopt;
  if (const auto* error = std::get_if<IoError>(&read)) {
    append_could_not_read(warnings, name, error->text);
    return std::nullopt;
  }
  const std::string& bytes = std::get<std::string>(read);
  // The extraction folder sits in a folder every user may write in: it and its parent are
  // this user's own 0700 folders, never reached through a link, and the picture replaces
  // whatever stands under its name instead of writing through it.
  const fs::path& dir = std::get<SlackArchiveSource>(source).extract_dir;
  // Splits the path so that only the last two folders are opened as private ones, starting from
  // the temporary folder above them.
  const fs::path below = dir.parent_path().filename() / dir.filename();
  auto opened = core::open_private_dir_below(dir.parent_path().parent_path(), below);
  if (!opened) {
    append_could_not_read(warnings, name, io_error_of(opened.error()).text);
    return std::nullopt;
  }
  const std::string file_name = slack_extracted_file_name(name);
  // Written through the opened folder's descriptor, not by path, so `opened` has to live until
  // this call is done.
  auto wrote = core::replace_file_in_dir(opened->get(), file_name,
                                         {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!wrote) {
    append_could_not_read(warnings, name, io_error_of(wrote.error()).text);
    return std::nullopt;
  }
  return LocalMedia{dir / file_name};
}

}  // namespace venlox::import
