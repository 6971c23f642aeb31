/*
 * Reads zip archives through libzip: listing entries, looking one up by name and streaming its
 * bytes. ZipArchive::open comes first and takes the handle; find or entries then yields an index,
 * which open_entry turns into a reader drained by repeated read calls. A reader draws on the
 * archive's own source, so the archive has to stay alive while entries are read. Failures come
 * back as IoError values built from libzip's code and message, or from errno when the file itself
 * cannot be opened.
 */
#include "venlox/engine/import/zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <utility>

namespace venlox::engine::import {

namespace {

using venlox::import::ReaderError;

venlox::import::IoError libzip_error(zip_error_t* error) {
  return venlox::import::invalid_data_error(ReaderError{zip_error_code_zip(error), zip_error_strerror(error)});
}

// For failures where only a bare code exists and no handle can be asked. The conversion has to run
// before zip_error_fini, which releases the text zip_error_strerror hands out.
venlox::import::IoError libzip_error_code(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  auto out = libzip_error(&error);
  zip_error_fini(&error);
  return out;
}

}  // namespace

void ZipEntryReader::Close::operator()(zip_file* file) const { zip_fclose(file); }

void ZipArchive::Close::operator()(zip* archive) const {
  // Read-only: nothing is written back, and discarding closes the file.
  zip_discard(archive);
}

// For a non-empty buffer, 0 means the end of the entry. A count below the buffer size is a normal
// result, so callers loop until 0.
std::expected<std::size_t, IoError> ZipEntryReader::read(std::span<std::byte> buffer) {
  const zip_int64_t got = zip_fread(file_.get(), buffer.data(), buffer.size());
  if (got < 0) return std::unexpected(libzip_error(zip_file_get_error(file_.get())));
  return static_cast<std::size_t>(got);
}

std::expected<ZipArchive, IoError> ZipArchive::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(venlox::import::platform_error(errno));
  int code = 0;
  zip* archive = zip_fdopen(fd, 0, &code);
  if (archive == nullptr) {
    // libzip leaves the descriptor to its owner when it refuses the file.
    ::close(fd);
    return std::unexpected(libzip_error_code(code));
  }
  return ZipArchive(archive);
}

std::expected<std::uint64_t, IoError> ZipArchive::find(std::string_view name) const {
  // The raw bytes of the name, compared exactly: never ZIP_FL_NOCASE, and no conversion of a
  // CP437 name that would let two spellings meet.
  const std::string key(name);
  // libzip sees the key only up to its first NUL, so "a\0b" would find the entry "a". Such a name
  // is answered as not found instead.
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
    // Raw names here are the same bytes find compares, so a listed name can be looked up again.
    // When two entries share a name, the index tells them apart.
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0) {
      return std::unexpected(libzip_error(zip_get_error(archive_.get())));
    }
    ZipEntryInfo info;
    info.index = static_cast<std::uint64_t>(i);
    if ((stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr) info.name = stat.name;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) info.size = stat.size;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace venlox::engine::import
