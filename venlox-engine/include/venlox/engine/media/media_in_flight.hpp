#pragma once
// The media work in progress of the program run: one asynchronous lock per media key, made
// when the key is first asked for, so that concurrent requests for one key run one after the
// other while different keys go on side by side. The map's hashing is seeded per run.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::engine::media {

// Hashes a key together with a seed drawn once per map.
struct SeededKeyHash {
  std::string seed;
  std::size_t operator()(const std::string& key) const;
};

struct MediaInFlightMap {
  explicit MediaInFlightMap(boost::asio::any_io_executor executor);
  boost::asio::any_io_executor executor;
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<core::AsyncMutex>, SeededKeyHash> locks;
};

// The process context's map, empty on first use.
std::shared_ptr<MediaInFlightMap> media_in_flight_map(core::ProcessContext& process);
// The key's lock, created when absent; the same lock for every caller of one key.
std::shared_ptr<core::AsyncMutex> media_key_lock(MediaInFlightMap& map, const std::string& key);

}  // namespace venlox::engine::media
