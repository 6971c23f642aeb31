#pragma once
// The loopback address the page loads an attachment from: the attachment's plaintext is
// kept re-encrypted in the user's media cache (fetched, checked and decrypted into it a chunk
// at a time first when no sound entry is there, whatever its size up to the download cap),
// and the local media server streams byte ranges of it. Calls for one hash that miss the
// cache wait for each other, so the object is fetched once.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/attachments/key_scope.hpp"

namespace venlox::engine::attachments {

namespace asio = boost::asio;

// Per hash, the lock that the calls missing the cache take in turn; an entry lives only
// while some call holds or waits on its hash. The map's own mutex is held only to find,
// create or remove an entry and to count its holders.
struct MediaFetchLock {
  std::shared_ptr<core::AsyncMutex> mutex;
  // Calls holding or waiting on the lock. Counted here, under the map's mutex, rather than
  // read off the pointer's use count: a turn on another thread drops its pointer only after
  // letting go, so the use count can still include it when the last holder looks.
  int holders = 0;
};
struct MediaFetchLocks {
  explicit MediaFetchLocks(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  std::mutex mutex;
  std::map<std::string, MediaFetchLock, std::less<>> entries;
};
std::shared_ptr<MediaFetchLocks> media_fetch_locks(core::AppState& state);

// A call's claim on a hash's fetch lock, counted from before it waits, and the mutex itself
// (the map may drop its entry meanwhile); on its way out the map entry goes first (when no
// other call holds or waits on it), then the lock.
class MediaFetchTurn {
 public:
  MediaFetchTurn(std::shared_ptr<MediaFetchLocks> locks, std::string hash, std::shared_ptr<core::AsyncMutex> mutex)
      : locks_(std::move(locks)), hash_(std::move(hash)), mutex_(std::move(mutex)) {}
  MediaFetchTurn(const MediaFetchTurn&) = delete;
  MediaFetchTurn& operator=(const MediaFetchTurn&) = delete;
  ~MediaFetchTurn();

  void hold(core::AsyncMutex::Guard guard) { guard_ = std::move(guard); }
  core::AsyncMutex& mutex() { return *mutex_; }

 private:
  std::shared_ptr<MediaFetchLocks> locks_;
  std::string hash_;
  std::shared_ptr<core::AsyncMutex> mutex_;
  core::AsyncMutex::Guard guard_;
};
// Waits for the hash's turn.
asio::awaitable<std::unique_ptr<MediaFetchTurn>> take_media_fetch_turn(core::AppState& state, const std::string& hash);

// "http://127.0.0.1:<port>/<token>/<hash>"; "media server not started" without a port,
// "media server token not set; not unlocked" without a token.
asio::awaitable<core::CoreResult<std::string>> build_media_url(std::shared_ptr<core::AppState> state,
                                                               std::string hash);

struct MediaRef {
  std::string object_key;
  std::string hash;
  std::string content_type;
  std::string sha256;
  AttachmentKeyScope scope;
};

// The address of the attachment's cache entry. The entry just written stays even when it
// alone is over the cache's budget (the older entries make room for it). A failed call
// leaves no cache file.
asio::awaitable<core::CoreResult<std::string>> get_media_url(std::shared_ptr<core::AppState> state, MediaRef media);

}  // namespace venlox::engine::attachments
