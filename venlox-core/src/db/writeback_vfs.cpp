#include "venlox/core/db/writeback_vfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "venlox/core/db/sqlite.hpp"

namespace venlox::core::db {

namespace {

// One open file: ours in front, the wrapped layer's own object right behind it (the
// wrapped layer's szOsFile bytes).
struct WritebackFile {
  sqlite3_file base;
  sqlite3_file* real;
  // A read-only descriptor of the same file, for starting its write-back; -1 for files that
  // are not watched (temporary files, journals, a file opened without a name).
  int fd;
  std::uint64_t unstarted;
  std::uint64_t undurable;
};

sqlite3_vfs* wrapped = nullptr;
sqlite3_vfs layer{};
std::atomic<std::uint64_t> starts{0};
std::atomic<std::uint64_t> durable_syncs{0};
std::atomic<int> durable_syncs_running{0};

// Has a thread of its own make what the file was given so far durable (fdatasync on a copy
// of the descriptor, which the thread closes), unless one is at it already: the commit's
// own sync then has only what came after to wait for. The thread is detached and shares
// nothing but the counters, so neither a close of the file nor the process's exit waits
// for it.
void start_durable_sync(int fd) {
  if (durable_syncs_running.fetch_add(1) != 0) {
    durable_syncs_running.fetch_sub(1);
    return;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    durable_syncs_running.fetch_sub(1);
    return;
  }
  try {
    std::thread([copy] {
      if (::fdatasync(copy) == 0) durable_syncs.fetch_add(1, std::memory_order_relaxed);
      ::close(copy);
      durable_syncs_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    ::close(copy);
    durable_syncs_running.fetch_sub(1);
  }
}

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<WritebackFile*>(f)->real; }

int file_close(sqlite3_file* f) {
  auto* file = reinterpret_cast<WritebackFile*>(f);
  const int rc = file->real->pMethods->xClose(file->real);
  if (file->fd >= 0) ::close(file->fd);
  file->fd = -1;
  return rc;
}

int file_read(sqlite3_file* f, void* into, int amount, sqlite3_int64 offset) {
  auto* real = real_of(f);
  return real->pMethods->xRead(real, into, amount, offset);
}

int file_write(sqlite3_file* f, const void* from, int amount, sqlite3_int64 offset) {
  auto* file = reinterpret_cast<WritebackFile*>(f);
  const int rc = file->real->pMethods->xWrite(file->real, from, amount, offset);
  if (rc != SQLITE_OK || file->fd < 0) return rc;
  file->unstarted += static_cast<std::uint64_t>(amount);
  file->undurable += static_cast<std::uint64_t>(amount);
  if (file->unstarted >= kWritebackStartBytes) {
    file->unstarted = 0;
    // The whole file's range: pages already on their way to the disk are passed over.
    if (::sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0) starts.fetch_add(1, std::memory_order_relaxed);
  }
  if (file->undurable >= kDurableSyncBytes) {
    file->undurable = 0;
    start_durable_sync(file->fd);
  }
  return rc;
}

int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* real = real_of(f);
  return real->pMethods->xTruncate(real, size);
}

int file_sync(sqlite3_file* f, int flags) {
  auto* file = reinterpret_cast<WritebackFile*>(f);
  file->unstarted = 0;
  file->undurable = 0;
  return file->real->pMethods->xSync(file->real, flags);
}

int file_size(sqlite3_file* f, sqlite3_int64* size) {
  auto* real = real_of(f);
  return real->pMethods->xFileSize(real, size);
}

int file_lock(sqlite3_file* f, int level) {
  auto* real = real_of(f);
  return real->pMethods->xLock(real, level);
}

int file_unlock(sqlite3_file* f, int level) {
  auto* real = real_of(f);
  return real->pMethods->xUnlock(real, level);
}

int file_check_reserved_lock(sqlite3_file* f, int* out) {
  auto* real = real_of(f);
  return real->pMethods->xCheckReservedLock(real, out);
}

int file_control(sqlite3_file* f, int op, void* arg) {
  auto* real = real_of(f);
  const int rc = real->pMethods->xFileControl(real, op, arg);
  // The chain of layers a file is opened through, outermost first, as SQLite's own shims name it.
  if (op == SQLITE_FCNTL_VFSNAME && rc == SQLITE_OK) {
    auto** name = static_cast<char**>(arg);
    *name = sqlite3_mprintf("%s/%z", kWritebackVfsName.data(), *name);
  }
  return rc;
}

int file_sector_size(sqlite3_file* f) {
  auto* real = real_of(f);
  return real->pMethods->xSectorSize(real);
}

int file_device_characteristics(sqlite3_file* f) {
  auto* real = real_of(f);
  return real->pMethods->xDeviceCharacteristics(real);
}

int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  auto* real = real_of(f);
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  auto* real = real_of(f);
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void file_shm_barrier(sqlite3_file* f) {
  auto* real = real_of(f);
  real->pMethods->xShmBarrier(real);
}

int file_shm_unmap(sqlite3_file* f, int remove) {
  auto* real = real_of(f);
  return real->pMethods->xShmUnmap(real, remove);
}

int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  auto* real = real_of(f);
  return real->pMethods->xFetch(real, offset, amount, out);
}

int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  auto* real = real_of(f);
  return real->pMethods->xUnfetch(real, offset, page);
}

constexpr sqlite3_io_methods methods_of_version(int version) {
  return sqlite3_io_methods{
      .iVersion = version,
      .xClose = file_close,
      .xRead = file_read,
      .xWrite = file_write,
      .xTruncate = file_truncate,
      .xSync = file_sync,
      .xFileSize = file_size,
      .xLock = file_lock,
      .xUnlock = file_unlock,
      .xCheckReservedLock = file_check_reserved_lock,
      .xFileControl = file_control,
      .xSectorSize = file_sector_size,
      .xDeviceCharacteristics = file_device_characteristics,
      .xShmMap = version >= 2 ? file_shm_map : nullptr,
      .xShmLock = version >= 2 ? file_shm_lock : nullptr,
      .xShmBarrier = version >= 2 ? file_shm_barrier : nullptr,
      .xShmUnmap = version >= 2 ? file_shm_unmap : nullptr,
      .xFetch = version >= 3 ? file_fetch : nullptr,
      .xUnfetch = version >= 3 ? file_unfetch : nullptr,
  };
}

// Our methods offer what the wrapped file's offer, no more: SQLite asks a file's version
// before it uses the shared-memory index or memory-mapped reads.
constexpr sqlite3_io_methods kMethods[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

bool watched(const char* name, int flags) {
  if (name == nullptr || (flags & SQLITE_OPEN_DELETEONCLOSE) != 0) return false;
  return (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
}

int layer_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<WritebackFile*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->fd = -1;
  file->unstarted = 0;
  file->undurable = 0;
  const int rc = wrapped->xOpen(wrapped, name, file->real, flags, out_flags);
  // SQLite closes a file whose open set its methods, even when the open failed.
  if (file->real->pMethods == nullptr) return rc;
  const int version = std::clamp(file->real->pMethods->iVersion, 1, 3);
  file->base.pMethods = &kMethods[version - 1];
  if (rc == SQLITE_OK && watched(name, flags)) file->fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return rc;
}

int layer_delete(sqlite3_vfs*, const char* name, int sync_dir) { return wrapped->xDelete(wrapped, name, sync_dir); }
int layer_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return wrapped->xAccess(wrapped, name, flags, out);
}
int layer_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return wrapped->xFullPathname(wrapped, name, n, out);
}
void* layer_dl_open(sqlite3_vfs*, const char* name) { return wrapped->xDlOpen(wrapped, name); }
void layer_dl_error(sqlite3_vfs*, int n, char* out) { wrapped->xDlError(wrapped, n, out); }
void (*layer_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return wrapped->xDlSym(wrapped, handle, symbol);
}
void layer_dl_close(sqlite3_vfs*, void* handle) { wrapped->xDlClose(wrapped, handle); }
int layer_randomness(sqlite3_vfs*, int n, char* out) { return wrapped->xRandomness(wrapped, n, out); }
int layer_sleep(sqlite3_vfs*, int microseconds) { return wrapped->xSleep(wrapped, microseconds); }
int layer_current_time(sqlite3_vfs*, double* out) { return wrapped->xCurrentTime(wrapped, out); }
int layer_get_last_error(sqlite3_vfs*, int n, char* out) { return wrapped->xGetLastError(wrapped, n, out); }
int layer_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return wrapped->xCurrentTimeInt64(wrapped, out); }
int layer_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return wrapped->xSetSystemCall(wrapped, name, call);
}
sqlite3_syscall_ptr layer_get_system_call(sqlite3_vfs*, const char* name) {
  return wrapped->xGetSystemCall(wrapped, name);
}
const char* layer_next_system_call(sqlite3_vfs*, const char* name) { return wrapped->xNextSystemCall(wrapped, name); }

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

CoreResult<void> register_writeback_vfs() {
  static std::once_flag once;
  static int registered = SQLITE_ERROR;
  std::call_once(once, [] {
    wrapped = sqlite3_vfs_find(nullptr);
    if (wrapped == nullptr) return;
    layer.iVersion = std::min(wrapped->iVersion, 3);
    layer.szOsFile = static_cast<int>(sizeof(WritebackFile)) + wrapped->szOsFile;
    layer.mxPathname = wrapped->mxPathname;
    layer.zName = kWritebackVfsName.data();
    layer.xOpen = layer_open;
    layer.xDelete = layer_delete;
    layer.xAccess = layer_access;
    layer.xFullPathname = layer_full_pathname;
    layer.xDlOpen = layer_dl_open;
    layer.xDlError = layer_dl_error;
    layer.xDlSym = layer_dl_sym;
    layer.xDlClose = layer_dl_close;
    layer.xRandomness = layer_randomness;
    layer.xSleep = layer_sleep;
    layer.xCurrentTime = layer_current_time;
    layer.xGetLastError = layer_get_last_error;
    if (layer.iVersion >= 2) layer.xCurrentTimeInt64 = layer_current_time_int64;
    if (layer.iVersion >= 3) {
      layer.xSetSystemCall = layer_set_system_call;
      layer.xGetSystemCall = layer_get_system_call;
      layer.xNextSystemCall = layer_next_system_call;
    }
    registered = sqlite3_vfs_register(&layer, 0);
  });
  if (wrapped == nullptr) return std::unexpected(CoreError::database("SQLite has no default file layer to wrap"));
  if (registered != SQLITE_OK)
    return std::unexpected(CoreError::database(sqlite3_errstr(registered)));
  return {};
}

std::string writeback_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An absolute path gets an empty authority ("file:///..."): a path that itself starts with
  // two slashes would otherwise be read as a host name.
  std::string uri = path.native().starts_with('/') ? "file://" : "file:";
  for (const unsigned char c : path.native()) {
    if (is_unreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += "?vfs=";
  uri += kWritebackVfsName;
  return uri;
}

std::uint64_t writeback_starts() { return starts.load(std::memory_order_relaxed); }

std::uint64_t durable_syncs_done() { return durable_syncs.load(std::memory_order_relaxed); }

}  // namespace venlox::core::db
