#pragma once
// Reading an attachment back: the key its scope stands for, a presigned GET of the sealed
// object with a size cap into a file of its own (never into memory), and the readers that
// refuse any object that does not match the names and digests of its reference, handing on
// the plaintext a chunk at a time. At most three objects are fetched at once in the whole
// process. Nothing is cached or logged here; callers decide what to keep.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "venlox/core/async_semaphore.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/attachments/key_scope.hpp"
#include "venlox/engine/attachments/object_format.hpp"

namespace venlox::engine::attachments {

namespace asio = boost::asio;

// The largest sealed object read: 512 MiB.
inline constexpr std::uint64_t kAttachmentDownloadCap = 536'870'912;

// Each fetch holds a thread of the blocking pool for its whole transfer and one sealed chunk
// of memory; more at once would take the pool from the media server's own jobs.
inline constexpr std::size_t kMediaFetchesAtOnce = 3;

// The process's fetches: their permits, and how many calls wait for one.
struct MediaFetchSlots {
  explicit MediaFetchSlots(core::asio::any_io_executor executor) : fetches(executor, kMediaFetchesAtOnce) {}
  core::AsyncSemaphore fetches;
  std::atomic<std::size_t> waiting{0};
};
MediaFetchSlots& media_fetch_slots(core::AppState& state);

// The folder the sealed objects are fetched into: "download-tmp" in the account's data
// folder. Their files have no name there (or lose it as soon as they are open), so nothing
// is left behind, whatever ends the fetch.
std::filesystem::path download_tmp_dir(core::AppState& state);
// A file of that folder with no name left to find it by, open for reading and writing.
core::CoreResult<core::UniqueFd> open_download_file(core::AppState& state);

struct ResolvedAttachmentKey {
  crypto::SecretBytes key;  // 32 bytes
  // The conversation's group id came from the remembered ids rather than being learned
  // during this call; only then is a failed opening worth a second try.
  bool from_cache = false;
};

// The ring key of a conversation scope (the remembered group id first, unless
// `bypass_cache`; a failure under a remembered id learns it afresh once) or the vault files
// key of the active user. A content scope has no ring key.
asio::awaitable<core::CoreResult<ResolvedAttachmentKey>> resolve_attachment_key(std::shared_ptr<core::AppState> state,
                                                                                AttachmentKeyScope scope,
                                                                                bool bypass_cache);

// Fetches one attachment's sealed object into a file, then opens it there and hands its
// plaintext to the sink. The digest and the hash are checked before any request; a content
// scope fetches "media/<hash>.enc" whatever `object_key` says, and its stored bytes must hash
// to that name before anything is decrypted. A reader refusal under a remembered group id
// is read once more from the same file with the key of the id learned afresh (the sink
// begins again); every other failure is returned at once. The sink sees the plaintext before
// the digest is checked at its end: it shows nothing of it unless the call succeeded.
asio::awaitable<core::CoreResult<void>> fetch_and_open_media_into(std::shared_ptr<core::AppState> state,
                                                                  std::string object_key, std::string hash,
                                                                  std::string sha256, AttachmentKeyScope scope,
                                                                  PlaintextSink sink);

// The most plaintext the page's byte download holds at once: 8 MiB. Larger media are shown
// from the media cache, which streams them.
inline constexpr std::uint64_t kMostMediaHeldInMemory = 8'388'608;

// The verified plaintext of one attachment, in memory (for callers that hand the bytes on
// as they are). A plaintext longer than `most_held` bytes is refused before any of it is
// held: "media of <n> bytes is over the <most_held>-byte limit held in memory".
asio::awaitable<core::CoreResult<crypto::SecretBytes>> fetch_and_open_media(std::shared_ptr<core::AppState> state,
                                                                           std::string object_key, std::string hash,
                                                                           std::string sha256, AttachmentKeyScope scope,
                                                                           std::uint64_t most_held);

}  // namespace venlox::engine::attachments
