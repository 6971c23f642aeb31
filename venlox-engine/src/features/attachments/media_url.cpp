#include "venlox/engine/attachments/media_url.hpp"

#include <fmt/format.h>

#include "venlox/core/files.hpp"
#include "venlox/core/media_cache_entries.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/attachments/media_fetch.hpp"

namespace venlox::engine::attachments {

namespace {

// The soundness check on the blocking pool, and on a sound entry the renewal of its recency
// there too; a job that fails counts as no sound entry.
asio::awaitable<bool> cache_entry_sound(core::AppState& state, std::filesystem::path path, bool renew) {
  try {
    auto check = [path = std::move(path), renew] {
      const bool sound = core::media_cache_entry_sound(path);
      if (sound && renew) core::touch_media_cache_entry(path);
      return sound;
    };
    auto checking = core::on_blocking_pool(state.runtime().blocking_pool(), std::move(check));
    co_return co_await std::move(checking);
  } catch (const std::exception&) {
    co_return false;
  }
}

// The user's cache folder, made private when it is missing, from the blocking pool.
asio::awaitable<core::CoreResult<std::filesystem::path>> ready_cache_folder(core::AppState& state) {
  auto make = [&startup = state.process().startup()]() -> core::CoreResult<std::filesystem::path> {
    auto folder = core::media_cache_user_dir(startup);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (auto made = core::create_private_dir(*folder); !made) {
      return std::unexpected(core::CoreError::message("create cache dir: " + core::io_error_text(made.error())));
    }
    return std::move(*folder);
  };
  try {
    auto making = core::on_blocking_pool(state.runtime().blocking_pool(), std::move(make));
    co_return co_await std::move(making);
  } catch (const std::exception& failure) {
    co_return std::unexpected(core::CoreError::message(fmt::format("create cache dir: {}", failure.what())));
  }
}

}  // namespace

std::shared_ptr<MediaFetchLocks> media_fetch_locks(core::AppState& state) {
  return core::session_slots_of<MediaFetchLocks>(state);
}

MediaFetchTurn::~MediaFetchTurn() {
  {
    std::lock_guard lock(locks_->mutex);
    // Only the last holder removes the entry: while a caller still waits on this mutex, one
    // that comes after must find it and wait too, not fetch beside it under a new one.
    auto found = locks_->entries.find(hash_);
    if (found != locks_->entries.end() && found->second.mutex == mutex_ && --found->second.holders == 0) {
      locks_->entries.erase(found);
    }
  }
  guard_.unlock();
}

asio::awaitable<std::unique_ptr<MediaFetchTurn>> take_media_fetch_turn(core::AppState& state, const std::string& hash) {
  auto locks = media_fetch_locks(state);
  std::unique_ptr<MediaFetchTurn> turn;
  {
    std::lock_guard lock(locks->mutex);
    auto& entry = locks->entries[hash];
    if (!entry.mutex) entry.mutex = std::make_shared<core::AsyncMutex>(locks->executor);
    ++entry.holders;
    // Made under the map's mutex so that a wait that ends early (a cancelled call) still
    // gives its count back.
    turn = std::make_unique<MediaFetchTurn>(locks, hash, entry.mutex);
  }
  auto locking = turn->mutex().lock();
  turn->hold(co_await std::move(locking));
  co_return turn;
}

asio::awaitable<core::CoreResult<std::string>> build_media_url(std::shared_ptr<core::AppState> state,
                                                               std::string hash) {
  auto port_reading = core::media_server_slots(*state)->port.get();
  const auto port = co_await std::move(port_reading);
  if (!port) co_return std::unexpected(core::CoreError::message("media server not started"));
  auto token_reading = state->account().media_token.get();
  const auto token = co_await std::move(token_reading);
  if (!token) co_return std::unexpected(core::CoreError::message("media server token not set; not unlocked"));
  co_return fmt::format("http://127.0.0.1:{}/{}/{}", *port, *token, hash);
}

asio::awaitable<core::CoreResult<std::string>> get_media_url(std::shared_ptr<core::AppState> state, MediaRef media) {
  auto building = build_media_url(state, media.hash);
  auto address = co_await std::move(building);
  if (!address) co_return std::unexpected(std::move(address.error()));
  core::StartupSlots& startup = state->process().startup();
  auto file = core::media_cache_file_path(startup, media.hash, media.content_type);
  if (!file) co_return std::unexpected(std::move(file.error()));

  auto first_check = cache_entry_sound(*state, *file, true);
  if (co_await std::move(first_check)) co_return std::move(*address);

  auto taking = take_media_fetch_turn(*state, media.hash);
  auto turn = co_await std::move(taking);
  // Another call for the same hash may have written the entry while this one waited.
  auto second_check = cache_entry_sound(*state, *file, false);
  if (co_await std::move(second_check)) co_return std::move(*address);

  auto readying = ready_cache_folder(*state);
  auto folder = co_await std::move(readying);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto keys_reading = state->unlocked_keys().get();
  auto keys = co_await std::move(keys_reading);
  if (!keys) co_return std::unexpected(core::CoreError::message("cannot use the media cache without an active unlock"));

  // The plaintext goes straight from the object's chunks into the entry's; the entry takes
  // its name only once the whole plaintext matched its digest.
  struct Entry {
    crypto::SecretBytes key;
    std::optional<core::CacheFileWriter> writer;
  };
  auto entry = std::make_shared<Entry>(Entry{.key = std::move(keys->db_key), .writer = std::nullopt});
  PlaintextSink sink{.begin =
                         [entry, path = *file, hash = media.hash](
                             std::uint64_t length) -> core::CoreResult<void> {
                           // Room is made only after the entry is verified and in: an object
                           // refused on the way in must not take other entries with it.
                           entry->writer.reset();
                           auto writer = core::CacheFileWriter::create(path, entry->key.view(), hash, length);
                           if (!writer) return std::unexpected(std::move(writer.error()));
                           entry->writer.emplace(std::move(*writer));
                           return {};
                         },
                     .take = [entry](crypto::ByteView chunk) { return entry->writer->append(chunk); }};
  keys.reset();
  auto fetching = fetch_and_open_media_into(state, media.object_key, media.hash, media.sha256, media.scope, std::move(sink));
  auto opened = co_await std::move(fetching);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The writer's file is closed there as well, and the budget kept after the entry is in.
  auto finish = [entry] {
    auto finished = entry->writer->finish();
    entry->writer.reset();
    return finished;
  };
  core::CoreResult<std::uint64_t> stored = std::unexpected(core::CoreError::message("media cache entry not written"));
  try {
    auto finishing = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(finish));
    stored = co_await std::move(finishing);
  } catch (const std::exception& failure) {
    // A job that throws leaves no entry (the writer's temporary goes with it), only an error.
    stored = std::unexpected(core::CoreError::message(fmt::format("write cache entry: {}", failure.what())));
  }
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto budget = core::enforce_media_cache_budget_on_pool(state->runtime().blocking_pool(), startup, *folder,
                                                         core::kMediaCacheBudget, *file);
  co_await std::move(budget);
  co_return std::move(*address);
}

}  // namespace venlox::engine::attachments
