#pragma once
// An account database in a scratch folder of its own, removed with it, and the signer
// cache that goes with it: what the MLS benchmarks run the engine on.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/state_lock.hpp"

namespace venlox::bench {

struct BenchDb {
  std::filesystem::path dir;
  std::unique_ptr<core::StateLock> lock;
  std::optional<core::db::Connection> db;
  core::SignerCache signers;

  explicit BenchDb(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / fmt::format("venlox-bench-{}-{}", name, ::getpid());
    std::filesystem::remove_all(dir);
    lock = std::make_unique<core::StateLock>(dir / "state.lock");
    auto c = core::db::open_local_database(dir, "bench", std::vector<std::uint8_t>(32, 0x42), *lock);
    if (!c) std::abort();
    db.emplace(std::move(*c));
  }
  ~BenchDb() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace venlox::bench
