#include "venlox/core/db/writeback_vfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
std::atomic<bool> durable_sync_running{false};

// The syncs along the way that finished, for those who wait for one. Never destroyed: a
// detached sync that finishes while the process exits still finds it.
struct FinishedSyncs {
  std::mutex mutex;
  std::condition_variable one_more;
  std::uint64_t count = 0;
};
FinishedSyncs& finished_syncs() {
  static auto* finished = new FinishedSyncs;
  return *finished;
}

// Has a thread of its own make what the file was given so far durable (fdatasync on a copy
// of the descriptor, which the thread closes), unless one is at it already: the commit's
// own sync then has only what came after to wait for. The thread is detached and shares
// nothing but these statics, so neither a close of the file nor the process's exit waits
// for it.
void start_durable_sync(int fd) {
  bool idle = false;
  if (!durable_sync_running.compare_exchange_strong(idle, true)) return;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    durable_sync_running = false;
    return;
  }
  try {
    std::thread([copy] {
      if (::fdatasync(copy) == 0) {
        auto& finished = finished_syncs();
        {
          const std::lock_guard lock(finished.mutex);
          ++finished.count;
        }
        finished.one_more.notify_all();
      }
      ::close(copy);
      durable_sync_running = false;
    }).detach();
  } catch (const std::system_error&) {
    ::close(copy);
    durable_sync_running = false;
  }
}

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<WritebackFile*>(f)->real; }

// A method that is the wrapped file's own, called on the wrapped file.
template <auto Method>
struct ToFile;
template <class R, class... Args, R (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct ToFile<Method> {
  static R call(sqlite3_file* f, Args... args) {
    sqlite3_file* real = real_of(f);
    return (real->pMethods->*Method)(real, args...);
  }
};

// A method of the layer that is the wrapped layer's own.
template <auto Method>
struct ToLayer;
template <class R, class... Args, R (*sqlite3_vfs::*Method)(sqlite3_vfs*, Args...)>
struct ToLayer<Method> {
  static R call(sqlite3_vfs*, Args... args) { return (wrapped->*Method)(wrapped, args...); }
};

int file_close(sqlite3_file* f) {
  auto* file = reinterpret_cast<WritebackFile*>(f);
  const int rc = file->real->pMethods->xClose(file->real);
  if (file->fd >= 0) ::close(file->fd);
  file->fd = -1;
  return rc;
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

int file_sync(sqlite3_file* f, int flags) {
  auto* file = reinterpret_cast<WritebackFile*>(f);
  file->unstarted = 0;
  file->undurable = 0;
  return file->real->pMethods->xSync(file->real, flags);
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

constexpr sqlite3_io_methods methods_of_version(int version) {
  return sqlite3_io_methods{
      .iVersion = version,
      .xClose = file_close,
      .xRead = ToFile<&sqlite3_io_methods::xRead>::call,
      .xWrite = file_write,
      .xTruncate = ToFile<&sqlite3_io_methods::xTruncate>::call,
      .xSync = file_sync,
      .xFileSize = ToFile<&sqlite3_io_methods::xFileSize>::call,
      .xLock = ToFile<&sqlite3_io_methods::xLock>::call,
      .xUnlock = ToFile<&sqlite3_io_methods::xUnlock>::call,
      .xCheckReservedLock = ToFile<&sqlite3_io_methods::xCheckReservedLock>::call,
      .xFileControl = file_control,
      .xSectorSize = ToFile<&sqlite3_io_methods::xSectorSize>::call,
      .xDeviceCharacteristics = ToFile<&sqlite3_io_methods::xDeviceCharacteristics>::call,
      .xShmMap = version >= 2 ? ToFile<&sqlite3_io_methods::xShmMap>::call : nullptr,
      .xShmLock = version >= 2 ? ToFile<&sqlite3_io_methods::xShmLock>::call : nullptr,
      .xShmBarrier = version >= 2 ? ToFile<&sqlite3_io_methods::xShmBarrier>::call : nullptr,
      .xShmUnmap = version >= 2 ? ToFile<&sqlite3_io_methods::xShmUnmap>::call : nullptr,
      .xFetch = version >= 3 ? ToFile<&sqlite3_io_methods::xFetch>::call : nullptr,
      .xUnfetch = version >= 3 ? ToFile<&sqlite3_io_methods::xUnfetch>::call : nullptr,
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
    layer.xDelete = ToLayer<&sqlite3_vfs::xDelete>::call;
    layer.xAccess = ToLayer<&sqlite3_vfs::xAccess>::call;
    layer.xFullPathname = ToLayer<&sqlite3_vfs::xFullPathname>::call;
    layer.xDlOpen = ToLayer<&sqlite3_vfs::xDlOpen>::call;
    layer.xDlError = ToLayer<&sqlite3_vfs::xDlError>::call;
    layer.xDlSym = ToLayer<&sqlite3_vfs::xDlSym>::call;
    layer.xDlClose = ToLayer<&sqlite3_vfs::xDlClose>::call;
    layer.xRandomness = ToLayer<&sqlite3_vfs::xRandomness>::call;
    layer.xSleep = ToLayer<&sqlite3_vfs::xSleep>::call;
    layer.xCurrentTime = ToLayer<&sqlite3_vfs::xCurrentTime>::call;
    layer.xGetLastError = ToLayer<&sqlite3_vfs::xGetLastError>::call;
    if (layer.iVersion >= 2) layer.xCurrentTimeInt64 = ToLayer<&sqlite3_vfs::xCurrentTimeInt64>::call;
    if (layer.iVersion >= 3) {
      layer.xSetSystemCall = ToLayer<&sqlite3_vfs::xSetSystemCall>::call;
      layer.xGetSystemCall = ToLayer<&sqlite3_vfs::xGetSystemCall>::call;
      layer.xNextSystemCall = ToLayer<&sqlite3_vfs::xNextSystemCall>::call;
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

std::uint64_t durable_syncs_done() {
  auto& finished = finished_syncs();
  const std::lock_guard lock(finished.mutex);
  return finished.count;
}

bool wait_for_durable_syncs(std::uint64_t at_least, std::chrono::milliseconds limit) {
  auto& finished = finished_syncs();
  std::unique_lock lock(finished.mutex);
  return finished.one_more.wait_for(lock, limit, [&] { return finished.count >= at_least; });
}

}  // namespace venlox::core::db
