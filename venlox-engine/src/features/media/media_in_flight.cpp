/*
 * Hands out one shared async mutex per key, from a map held in the process slots.
 */
#include "venlox/engine/media/media_in_flight.hpp"

#include <array>
#include <functional>
#include <random>

#include "venlox/core/session_slots.hpp"

namespace venlox::engine::media {

namespace {

std::string random_seed() {
  std::random_device device;
  std::array<unsigned, 4> words{device(), device(), device(), device()};
  return std::string(reinterpret_cast<const char*>(words.data()), sizeof(words));
}

}  // namespace

// The seed must stay the same for the map's whole life, or stored keys could no longer be found.
std::size_t SeededKeyHash::operator()(const std::string& key) const { return std::hash<std::string>{}(seed + key); }

MediaInFlightMap::MediaInFlightMap(boost::asio::any_io_executor run_executor)
    : executor(std::move(run_executor)), locks(0, SeededKeyHash{random_seed()}) {}

std::shared_ptr<MediaInFlightMap> media_in_flight_map(core::ProcessContext& process) {
  return core::process_slots_of<MediaInFlightMap>(process);
}

std::shared_ptr<core::AsyncMutex> media_key_lock(MediaInFlightMap& map, const std::string& key) {
  std::lock_guard guard(map.mutex);
  // A new key first gets a null pointer, filled under the same guard, so callers racing on one key
  // receive the same mutex.
  auto& lock = map.locks[key];
  if (!lock) lock = std::make_shared<core::AsyncMutex>(map.executor);
  return lock;
}

}  // namespace venlox::engine::media
