#include "venlox/import/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

IoError libzip_error(zip_error_t* error) {
  return invalid_data_error(ReaderError{zip_error_code_zip(error), zip_error_strerror(error)});
}

IoError libzip_error_code(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  auto out = libzip_error(&error);
  zip_error_fini(&error);
  return out;
}


// libzip turns a NUL byte inside an entry's name into a space, so a name that hides one
// ("a\0b.json") would pass for another. The central directory is read here for the raw names:
// the entry numbers of the names holding a NUL byte, with those names. A directory that cannot
// be walked gives none; libzip still decides what the archive holds.
std::map<std::uint64_t, std::string> names_holding_nul(int fd) {
  std::map<std::uint64_t, std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return out;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const auto read_at = [&](std::uint64_t offset, std::size_t size, std::string& into) {
    into.assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got = ::pread(fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  };
  const auto u16 = [](const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  const auto u32 = [&](const std::string& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  const auto u64 = [&](const std::string& b, std::size_t at) {
    return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
  };
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 65557);
  std::string tail;
  if (!read_at(file_size - tail_size, static_cast<std::size_t>(tail_size), tail)) return out;
  const std::size_t end_record = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (end_record == std::string::npos || end_record + 22 > tail.size()) return out;
  std::uint64_t count = u16(tail, end_record + 10);
  std::uint64_t directory_size = u32(tail, end_record + 12);
  std::uint64_t directory_offset = u32(tail, end_record + 16);
  if ((count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) && end_record >= 20 &&
      tail.compare(end_record - 20, 4, std::string_view("PK\x06\x07", 4)) == 0) {
    std::string record;
    const std::uint64_t at = u64(tail, end_record - 20 + 8);
    if (at + 56 > file_size || !read_at(at, 56, record) || record.compare(0, 4, std::string_view("PK\x06\x06", 4)) != 0) {
      return out;
    }
    count = u64(record, 32);
    directory_size = u64(record, 40);
    directory_offset = u64(record, 48);
  }
  if (directory_offset > file_size || directory_size > file_size - directory_offset) return out;
  std::string directory;
  if (!read_at(directory_offset, static_cast<std::size_t>(directory_size), directory)) return out;
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < count && at + 46 <= directory.size(); ++index) {
    if (directory.compare(at, 4, std::string_view("PK\x01\x02", 4)) != 0) break;
    const std::size_t name_length = u16(directory, at + 28);
    const std::size_t record_length = 46 + name_length + u16(directory, at + 30) + u16(directory, at + 32);
    if (at + record_length > directory.size()) break;
    const std::string_view name(directory.data() + at + 46, name_length);
    if (name.find('\0') != std::string_view::npos) out.emplace(index, std::string(name));
    at += record_length;
  }
  return out;
}

}  // namespace

void ZipEntryReader::Close::operator()(zip_file* file) const { zip_fclose(file); }

void ZipArchive::Close::operator()(zip* archive) const {
  // Read-only: nothing is written back, and discarding closes the file.
  zip_discard(archive);
}

std::expected<std::size_t, IoError> ZipEntryReader::read(std::span<std::byte> buffer) {
  const zip_int64_t got = zip_fread(file_.get(), buffer.data(), buffer.size());
  if (got < 0) return std::unexpected(libzip_error(zip_file_get_error(file_.get())));
  return static_cast<std::size_t>(got);
}

std::expected<ZipArchive, IoError> ZipArchive::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform_error(errno));
  return open_descriptor(fd);
}

std::expected<ZipArchive, IoError> ZipArchive::open_descriptor(int fd) {
  auto hidden = names_holding_nul(fd);
  int code = 0;
  zip* archive = zip_fdopen(fd, 0, &code);
  if (archive == nullptr) {
    // libzip leaves the descriptor to its owner when it refuses the file.
    ::close(fd);
    return std::unexpected(libzip_error_code(code));
  }
  return ZipArchive(archive, std::move(hidden));
}

std::expected<std::uint64_t, IoError> ZipArchive::find(std::string_view name) const {
  // The raw bytes of the name, compared exactly: never ZIP_FL_NOCASE, and no conversion of a
  // CP437 name that would let two spellings meet.
  const std::string key(name);
  if (key.size() != name.size() || key.find('\0') != std::string::npos) {
    return std::unexpected(libzip_error_code(ZIP_ER_NOENT));
  }
  const zip_int64_t index = zip_name_locate(archive_.get(), key.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::unexpected(libzip_error(zip_get_error(archive_.get())));
  return static_cast<std::uint64_t>(index);
}

std::expected<ZipEntryReader, IoError> ZipArchive::open_entry(std::uint64_t index) const {
  zip_file* file = zip_fopen_index(archive_.get(), index, 0);
  if (file == nullptr) return std::unexpected(libzip_error(zip_get_error(archive_.get())));
  return ZipEntryReader(file);
}

std::expected<std::vector<ZipEntryInfo>, IoError> ZipArchive::entries() const {
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  if (count < 0) return std::unexpected(libzip_error(zip_get_error(archive_.get())));
  std::vector<ZipEntryInfo> out;
  out.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // An entry libzip cannot examine cannot be read either: it is left out.
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0) continue;
    ZipEntryInfo info;
    info.index = static_cast<std::uint64_t>(i);
    if ((stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr) info.name = stat.name;
    if (const auto raw = nul_names_.find(info.index); raw != nul_names_.end()) info.name = raw->second;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) info.size = stat.size;
    out.push_back(std::move(info));
  }
  return out;
}

std::expected<ZipBoundedRead, IoError> ZipArchive::read_bounded(std::uint64_t index, std::uint64_t limit) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return std::unexpected(libzip_error(zip_get_error(archive_.get())));
  }
  const bool size_known = (stat.valid & ZIP_STAT_SIZE) != 0;
  auto reader = open_entry(index);
  if (!reader) return std::unexpected(std::move(reader.error()));
  ZipBoundedRead out;
  std::array<std::byte, 65536> buffer;
  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  // Room for what the directory states, never more than the read may take: a true statement
  // is read without regrowing, and a false one fails at its first byte too many.
  if (size_known) out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(most, stat.size + 1)));
  while (out.bytes.size() < most) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), most - out.bytes.size()));
    auto got = reader->read(std::span(buffer.data(), want));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
    // A directory that understates the size is a lie told to get past a size check: the
    // read stops at the first byte beyond it instead of inflating on to the limit.
    if (size_known && out.bytes.size() > stat.size) {
      return std::unexpected(libzip_error_code(ZIP_ER_INCONS));
    }
  }
  if (out.bytes.size() > limit) {
    out.over_limit = true;
    return out;
  }
  // libzip checks the checksum and the size when the end is read; an entry cut short of its
  // stated size is refused here too.
  if (size_known && out.bytes.size() != stat.size) return std::unexpected(libzip_error_code(ZIP_ER_INCONS));
  return out;
}

std::optional<std::vector<std::string_view>> safe_entry_components(std::string_view raw) {
  if (raw.empty() || raw.find('\0') != std::string_view::npos) return std::nullopt;
  if (raw.front() == '/' || raw.front() == '\\') return std::nullopt;
  const auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (raw.size() >= 2 && ascii_letter(raw[0]) && raw[1] == ':') return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view part = raw.substr(start, end - start);
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else if (!part.empty() && part != ".") {
      // A drive prefix further in ("a/C:/x") would still name a drive where such paths mean one.
      if (part.size() == 2 && ascii_letter(part[0]) && part[1] == ':') return std::nullopt;
      out.push_back(part);
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> safe_entry_name(std::string_view raw) {
  const auto parts = safe_entry_components(raw);
  if (!parts) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (i > 0) out += '/';
    out += venlox::text::utf8_lossy((*parts)[i]);
  }
  return out;
}

bool is_missing_entry(const IoError& error) {
  return error.kind == IoError::Kind::invalid_data && error.inner && error.inner->code == ZIP_ER_NOENT;
}

}  // namespace venlox::import
