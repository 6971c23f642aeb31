/*
 * Keeps a one-word file in a data directory that says which backend holds the keys. Reading and
 * writing share the same two words, so what one writes the other accepts. The reader separates
 * three outcomes: a known backend, no record at all, and an error for a file it can't read or
 * understand.
 */
#include "venlox/core/keystore/backend_marker.hpp"

#include <fmt/core.h>

#include "venlox/core/files.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core::keystore {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyringWord = "keyring";
constexpr std::string_view kFileWord = "file";

}  // namespace

std::string_view backend_marker_word(KeystoreBackend backend) {
  return backend == KeystoreBackend::Keyring ? kKeyringWord : kFileWord;
}

CoreResult<std::optional<KeystoreBackend>> read_backend_marker(const fs::path& dir) {
  const fs::path path = dir / kBackendMarkerFileName;
  auto text = read_file_text(path);
  if (!text) {
    // Only a missing file counts as "no record"; a permission or I/O error must not look like a
    // fresh install.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<KeystoreBackend>();
    return std::unexpected(
        CoreError::keystore(fmt::format("read {}: {}", path.string(), io_error_text(text.error()))));
  }
  // Trimming drops the newline that write_backend_marker adds. The comparison is then exact, so
  // "keyring\n" is accepted and "Keyring" is refused.
  const std::string_view word = text::trim_unicode_white_space(*text);
  if (word == kKeyringWord) return std::optional<KeystoreBackend>(KeystoreBackend::Keyring);
  if (word == kFileWord) return std::optional<KeystoreBackend>(KeystoreBackend::File);
  return std::unexpected(CoreError::keystore(fmt::format(
      "{} does not say which store holds this install's keys; it has been left untouched", path.string())));
}

CoreResult<void> write_backend_marker(const fs::path& dir, KeystoreBackend backend) {
  if (auto made = create_private_dir(dir); !made)
    return std::unexpected(CoreError::keystore("create dir: " + io_error_text(made.error())));
  const fs::path path = dir / kBackendMarkerFileName;
  const std::string text = std::string(backend_marker_word(backend)) + "\n";
  if (auto written = write_private_file_atomic(path, text); !written)
    return std::unexpected(
        CoreError::keystore(fmt::format("write {}: {}", path.string(), io_error_text(written.error()))));
  return {};
}

}  // namespace venlox::core::keystore
