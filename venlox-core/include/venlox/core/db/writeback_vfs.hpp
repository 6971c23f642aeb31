#pragma once
// A file layer over SQLite's own (the system's default VFS) that asks the kernel to start
// writing a database file and its log to the disk every few MiB written, instead of leaving
// every dirty page for the commit's sync.
//
// A queued file's row is written into the store's log at its commit: about 100 MiB of pages
// put through the cipher one after another and handed to the kernel, then one full sync.
// Left alone, the kernel keeps those pages in memory until the sync, which then waits for all
// of them while the processor sits idle; started as they are written, the disk works beside
// the cipher and the sync waits only for the last few MiB. The start (sync_file_range with
// SYNC_FILE_RANGE_WRITE) is only a hint: it waits for nothing, promises nothing, and the
// commit's own sync still decides what is on the disk, so a kill -9 or a power cut leaves
// the same states as before.
//
// Every 16 MiB, a thread of its own also asks the disk to make what the file holds so far
// durable (fdatasync). The commit's sync flushes the disk's own cache as well, and on this
// kind of machine that flush, not the writing, was most of its wait; done along the way, the
// commit's sync has only the last MiB to flush.
//
// Everything else (locks, the shared-memory index of the log, reads, syncs) is the wrapped
// layer's own, on its own file objects: connections of this process that open the same file
// without this layer share its locks as before.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"

namespace venlox::core::db {

inline constexpr std::string_view kWritebackVfsName = "venlox-writeback";

// Bytes written to one file after which its write-back is started.
inline constexpr std::uint64_t kWritebackStartBytes = std::uint64_t{4} << 20;

// Bytes written to one file after which it is made durable along the way.
inline constexpr std::uint64_t kDurableSyncBytes = std::uint64_t{16} << 20;

// Registers the layer once per process (not as the default); fails only when SQLite has no
// default VFS to wrap.
CoreResult<void> register_writeback_vfs();

// A URI that opens or attaches `path` through the layer (the connection must allow URI
// names); every byte of the path outside the unreserved set and '/' is percent-encoded.
std::string writeback_uri(const std::filesystem::path& path);

// How many write-backs the layer has started in this process (each a successful call to the
// kernel).
std::uint64_t writeback_starts();

// How many of those syncs along the way have finished in this process.
std::uint64_t durable_syncs_done();

// Waits until that count reaches `at_least`, for at most `limit`; whether it did.
bool wait_for_durable_syncs(std::uint64_t at_least, std::chrono::milliseconds limit);

}  // namespace venlox::core::db
