#pragma once
// One file of a picked chat archive copied out into the history import's staging folder,
// under the size cap the import holds every file to. Blocking: the import command starts it
// on the blocking pool and awaits it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "venlox/import/io_error.hpp"

namespace venlox::engine::import {

// 104 MiB: the largest file the import takes out of an archive.
inline constexpr std::uint64_t kArchiveEntryCap = 104ull * 1024 * 1024;
// The copy stops one byte past the cap, so a lying or oversized entry costs no more work.
inline constexpr std::uint64_t kArchiveEntryReadLimit = kArchiveEntryCap + 1;
inline constexpr std::size_t kArchiveCopyBuffer = 8192;

// Creates (or truncates) `destination` (write-only, mode 0666 before the umask), opens the ZIP
// archive, finds `entry_name` byte for byte and copies its decompressed bytes, at most the cap
// plus one; answers the bytes written. Errors: the platform's for the files; invalid data
// carrying libzip's error for an unreadable archive or an entry that is missing or cannot be
// opened or read; "<entry> is larger than 109051904 bytes" (invalid data) when the entry
// yields more than the cap, whatever the archive states. The destination is never removed:
// after a failure it holds what was written, and the caller throws it away.
std::expected<std::uint64_t, venlox::import::IoError> extract_archive_entry(const std::filesystem::path& destination,
                                                                            const std::filesystem::path& archive,
                                                                            const std::string& entry_name);

// Whether `error` is extract_archive_entry's refusal of `entry_name` for yielding more than the cap.
bool is_entry_over_cap(const venlox::import::IoError& error, const std::string& entry_name);

}  // namespace venlox::engine::import
