/*
 * Sets up a throwaway database for one benchmark device: the constructor makes a folder, takes a
 * state lock inside it and opens the database under that lock, and the destructor closes the
 * database before deleting the folder.
 */
#pragma once
// One account database in a temporary folder for the MLS benchmarks, removed afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/state_lock.hpp"

namespace venlox::bench {

struct BenchDevice {
  // The comma expression creates the folder before the lock file inside it is opened, and dir must
  // stay declared ahead of lock because members initialise in declaration order.
  BenchDevice(const std::string& prefix, const std::string& name)
      : dir(std::filesystem::temp_directory_path() /
            ("venlox-" + prefix + "-bench-" + name + "-" + std::to_string(::getpid()))),
        lock((std::filesystem::create_directories(dir), dir / "state.lock")) {
    auto conn = core::db::open_local_database(dir, name, std::vector<std::uint8_t>(32, 5), lock);
    if (!conn) std::abort();
    db.emplace(std::move(*conn));
  }
  ~BenchDevice() {
    // The connection closes while its lock is still held and its files still exist.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  core::StateLock lock;
  std::optional<core::db::Connection> db;
  core::SignerCache signers;
};

}  // namespace venlox::bench
