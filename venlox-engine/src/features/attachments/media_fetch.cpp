/*
 * Fetches a sealed media object into a temporary file, opens it and passes the plaintext to a sink
 * in chunks. Shared objects get their key from the plaintext digest; the others need a ring key,
 * found through the conversation's group id or the user's vault. If a ring key found through a
 * remembered group id is refused, the id is refreshed and the same file is read once more, so a
 * sink has to accept a second begin. Plaintext counts as good only when the whole call succeeds,
 * because the digest is checked after the last chunk.
 */
#include "venlox/engine/attachments/media_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/wire_values.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/engine/attachments/object_format.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/file_keys/upload_key.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::engine::attachments {

namespace {

// The ring key of one version under the group id `group_id` names; rings are kept under
// the plain conversation id, whatever generation the group has reached.
asio::awaitable<core::CoreResult<crypto::SecretBytes>> ring_key_under(std::shared_ptr<core::AppState> state,
                                                                     const std::string& group_id,
                                                                     const std::string& user_id,
                                                                     std::uint64_t version) {
  const std::string conversation_id = mls::parse_mls_group_id(group_id).conversation_id;
  auto looking = file_keys::file_key_for_version(state, conversation_id, user_id, version);
  co_return co_await std::move(looking);
}

// The fetch's hold on one of the process's permits, counted among the waiters until it has one.
asio::awaitable<core::AsyncSemaphore::Permit> take_fetch_permit(core::AppState& state) {
  auto& slots = media_fetch_slots(state);
  // Counts by lifetime, so the waiter is taken off the count both when the permit arrives and when
  // the coroutine is destroyed while still waiting.
  struct Waiting {
    std::atomic<std::size_t>& count;
    explicit Waiting(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1); }
    ~Waiting() { count.fetch_sub(1); }
  } waiting{slots.waiting};
  auto permit_call = slots.fetches.acquire();
  co_return co_await std::move(permit_call);
}

// The sealed object at `object_key`, through a presigned GET, at most the download cap, in
// `file`: its length and SHA-256.
asio::awaitable<core::CoreResult<core::ObjectInFile>> fetch_sealed_object(std::shared_ptr<core::AppState> state,
                                                                         std::string object_key, int file) {
  auto presigning = core::presign_object(state, "get", object_key, std::nullopt);
  auto presigned = co_await std::move(presigning);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  // The body goes straight to the file, so a large attachment is not held in memory; the length
  // and hash that come back are used for opening it and for checking a shared object's name.
  auto fetching = core::fetch_object_to_file(state, core::overlay_route_address(*state), presigned->url, kAttachmentDownloadCap, file);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // Going over the cap is not a fetch error, so it needs its own check before the file's content
  // is used.
  if (fetched->over_cap) {
    co_return std::unexpected(
        core::CoreError::message(fmt::format("attachment {} is over the download cap; refusing to buffer it", object_key)));
  }
  co_return std::move(*fetched);
}

// One reading of the fetched object under `material`, on the blocking pool. A failure of the
// job itself gives "attachment open failed: ...".
asio::awaitable<FileOpening> open_on_pool(core::AppState& state, int file, std::uint64_t size, FileKeyMaterial material,
                                          const PlaintextSink& sink) {
  try {
    // The material moves into the job, but the sink is held by reference and must outlive it. It
    // does so because this coroutine waits for the job and its caller keeps the sink.
    auto open = [file, size, material = std::move(material), &sink] { return open_attachment_file(file, size, material, sink); };
    auto opening = core::on_blocking_pool(state.runtime().blocking_pool(), std::move(open));
    co_return co_await std::move(opening);
  } catch (const std::exception& failure) {
    co_return FileOpening{std::unexpected(core::CoreError::message(fmt::format("attachment open failed: {}", failure.what())))};
  }
}

// A ring-keyed reading: the key material of the ring key and the file salt, the reading, the
// digest check. `refused` as in FileOpening, a digest that does not match included.
asio::awaitable<FileOpening> open_ring_reading(core::AppState& state, crypto::SecretBytes key,
                                               const std::array<std::uint8_t, 32>& file_salt, int file, std::uint64_t size,
                                               const PlaintextSink& sink, const std::array<std::uint8_t, 32>& digest,
                                               const std::string& object_key) {
  auto material = derive_ring_file_key(key.view(), file_salt);
  // The ring key has done its work once the file key is derived, so it is wiped before the wait on
  // the pool.
  key.wipe();
  if (!material) co_return FileOpening{std::unexpected(std::move(material.error()))};
  auto opening_call = open_on_pool(state, file, size, std::move(*material), sink);
  FileOpening opened = co_await std::move(opening_call);
  // An opening that failed passes through unchanged, keeping its refused flag for the caller to
  // decide on a retry.
  if (!opened.digest) co_return opened;
  if (auto matched = check_ring_plaintext_digest(*opened.digest, digest, object_key); !matched)
    co_return FileOpening{std::unexpected(std::move(matched.error())), true};
  // A digest mismatch is marked as refused above, so it can lead to a second try under a newly
  // found key, just like a refusal from the opening itself.
  co_return opened;
}

}  // namespace

// Finds the key that opens a ring-keyed attachment. A conversation key is looked up at most twice:
// under the remembered group id, then under a refreshed one. from_cache is true only if the
// remembered id led to the key, which tells the caller that a retry with bypass_cache could still
// find another.
asio::awaitable<core::CoreResult<ResolvedAttachmentKey>> resolve_attachment_key(std::shared_ptr<core::AppState> state,
                                                                                AttachmentKeyScope scope,
                                                                                bool bypass_cache) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (std::holds_alternative<VaultKeyScope>(scope)) {
    auto deriving = file_keys::vault_files_key(state, *user);
    auto key = co_await std::move(deriving);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // No group id is involved here, so from_cache is false and a refused vault key is not looked
    // up again.
    co_return ResolvedAttachmentKey{.key = std::move(*key), .from_cache = false};
  }
  const auto* conversation = std::get_if<ConversationKeyScope>(&scope);
  // With the vault handled above, a null pointer here means a content scope, whose key comes from
  // the digest instead.
  if (conversation == nullptr) co_return std::unexpected(core::CoreError::message("a shared object has no ring key"));

  std::optional<std::string> group_id;
  if (!bypass_cache) group_id = mls::conversation_group_id(*state, conversation->conversation_id);
  // Noted before the refresh below can fill in group_id, after which the two cases would look the
  // same.
  const bool from_cache = group_id.has_value();
  if (!group_id) {
    auto refreshing = file_keys::refresh_group_id(state, conversation->conversation_id);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    group_id = std::move(*refreshed);
  }
  auto looking = ring_key_under(state, *group_id, *user, conversation->key_version);
  auto key = co_await std::move(looking);
  if (key) co_return ResolvedAttachmentKey{.key = std::move(*key), .from_cache = from_cache};
  // An id that was refreshed a moment ago would give the same answer again, so its failure is
  // final.
  if (!from_cache) co_return std::unexpected(std::move(key.error()));
  // The remembered id may name a group the conversation has left behind.
  auto refreshing = file_keys::refresh_group_id(state, conversation->conversation_id);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  auto relooking = ring_key_under(state, *refreshed, *user, conversation->key_version);
  auto fresh = co_await std::move(relooking);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // Found under a refreshed id, hence false: fetch_and_open_media_into must not start another
  // round.
  co_return ResolvedAttachmentKey{.key = std::move(*fresh), .from_cache = false};
}

// The slots belong to the process object, so states that share one also share its limit on
// fetches.
MediaFetchSlots& media_fetch_slots(core::AppState& state) { return *core::process_slots_of<MediaFetchSlots>(state.process()); }

std::filesystem::path download_tmp_dir(core::AppState& state) { return state.paths().server_data_dir() / "download-tmp"; }

// Gives a readable and writable file that is meant to have no name left in the folder, so its
// space is freed when the last descriptor closes, also after a crash.
core::CoreResult<core::UniqueFd> open_download_file(core::AppState& state) {
  const std::filesystem::path folder = download_tmp_dir(state);
  if (auto made = core::create_private_dir(folder); !made)
    return std::unexpected(core::CoreError::message("create download folder: " + core::io_error_text(made.error())));
  // Opened for both directions because the content is written first and then read back. Any
  // failure, not just an unsupported flag, leads on to the named file below.
  core::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // A file system without unnamed files: a name for as long as it takes to open it.
  auto name = crypto::random_bytes(16);
  if (!name) return std::unexpected(core::CoreError::message("the system's random source failed"));
  const auto path = folder / ("object-" + api::hex_encode(*name) + ".tmp");
  auto created = core::create_private_file(path);
  if (!created) return std::unexpected(core::CoreError::message("create download file: " + core::io_error_text(created.error())));
  std::error_code ignored;
  // The open descriptor keeps the data reachable after the name is gone. An error is ignored
  // because a name left behind does not hinder the download.
  std::filesystem::remove(path, ignored);
  return std::move(*created);
}

// Works in a fixed order: parse the identifiers, find the key, wait for a permit, fetch, then
// open. Malformed identifiers are thus refused before any request, and the sink sees nothing until
// the object has been fetched in full.
asio::awaitable<core::CoreResult<void>> fetch_and_open_media_into(std::shared_ptr<core::AppState> state,
                                                                  std::string object_key, std::string hash,
                                                                  std::string sha256, AttachmentKeyScope scope,
                                                                  PlaintextSink sink) {
  const auto digest = parse_hex32("attachment sha256", sha256);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  const bool shared = std::holds_alternative<ContentKeyScope>(scope);
  // Set only for ring-keyed objects, together with resolved; the code after the shared branch
  // relies on both being present.
  std::optional<std::array<std::uint8_t, 32>> file_salt;
  std::optional<ResolvedAttachmentKey> resolved;
  if (shared) {
    if (!api::parse_content_hash(hash)) {
      co_return std::unexpected(core::CoreError::message(fmt::format("not a shared attachment id: {}", hash)));
    }
    // The caller's key is replaced by one built from the hash, so for a shared object the hash
    // alone decides what is fetched.
    object_key = media_object_key(hash);
  } else {
    // The id of a ring-keyed file is its salt in hex: 64 digits give the 32 bytes that go into the
    // key derivation.
    auto salt = parse_hex32("file id", hash);
    if (!salt) co_return std::unexpected(std::move(salt.error()));
    file_salt = *salt;
    auto resolving = resolve_attachment_key(state, scope, false);
    auto key = co_await std::move(resolving);
    if (!key) co_return std::unexpected(std::move(key.error()));
    resolved = std::move(*key);
  }

  auto permit_call = take_fetch_permit(*state);
  // Held to the end of the function, so the limit covers the opening and any second reading as
  // well as the transfer. The first key lookup was done beforehand and takes up no permit.
  const core::AsyncSemaphore::Permit permit = co_await std::move(permit_call);
  auto file = open_download_file(*state);
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto fetching = fetch_sealed_object(state, object_key, file->get());
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  if (shared) {
    // The name is the hash of the sealed bytes, so a different object is turned away before a key
    // is derived or the sink is called.
    if (auto named = check_shared_object_name(hash, fetched->sha256); !named) co_return std::unexpected(std::move(named.error()));
    auto material = derive_shared_file_key(*digest);
    if (!material) co_return std::unexpected(std::move(material.error()));
    auto opening_call = open_on_pool(*state, file->get(), fetched->size, std::move(*material), sink);
    FileOpening opened = co_await std::move(opening_call);
    if (!opened.digest) co_return std::unexpected(std::move(opened.digest.error()));
    // No second try here: the key follows from the digest, so looking again would give the same
    // one.
    co_return check_shared_plaintext_digest(*opened.digest, *digest, hash);
  }

  // Saved before the key is moved out of resolved, for the decision after the first reading.
  const bool from_cache = resolved->from_cache;
  auto first_call = open_ring_reading(*state, std::move(resolved->key), *file_salt, file->get(), fetched->size, sink, *digest,
                                      object_key);
  FileOpening first = co_await std::move(first_call);
  if (first.digest) co_return core::CoreResult<void>{};
  // A second reading makes sense only if the object was refused under a key from a remembered
  // group id. Other failures, such as a job that threw, would not be cured by a new key.
  if (!first.refused || !from_cache) co_return std::unexpected(std::move(first.digest.error()));

  // The bypass forces a refresh of the group id. The sealed file is kept and read again, so
  // nothing is downloaded twice.
  auto re_resolving = resolve_attachment_key(state, scope, true);
  auto fresh = co_await std::move(re_resolving);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto second_call = open_ring_reading(*state, std::move(fresh->key), *file_salt, file->get(), fetched->size, sink, *digest,
                                       object_key);
  FileOpening second = co_await std::move(second_call);
  if (!second.digest) co_return std::unexpected(std::move(second.digest.error()));
  co_return core::CoreResult<void>{};
}

// Gathers the plaintext in memory through the same path, for media of at most most_held bytes.
asio::awaitable<core::CoreResult<crypto::SecretBytes>> fetch_and_open_media(std::shared_ptr<core::AppState> state,
                                                                           std::string object_key, std::string hash,
                                                                           std::string sha256, AttachmentKeyScope scope,
                                                                           std::uint64_t most_held) {
  struct Gathered {
    crypto::SecretBytes bytes;
    std::size_t filled = 0;
  };
  // Shared with the sink's callbacks, so the bytes are still here after the sink itself has been
  // moved away.
  auto gathered = std::make_shared<Gathered>();
  PlaintextSink sink{.begin =
                         [gathered, most_held](std::uint64_t length) -> core::CoreResult<void> {
                           // Checked before the buffer is allocated. A length equal to the limit
                           // passes: with a limit of 1000, 1000 bytes are held and 1001 are
                           // refused.
                           if (length > most_held) {
                             return std::unexpected(core::CoreError::message(fmt::format(
                                 "media of {} bytes is over the {}-byte limit held in memory", length, most_held)));
                           }
                           // A second reading begins here again; the new buffer and the reset
                           // count drop whatever the first one delivered.
                           gathered->bytes = crypto::SecretBytes(static_cast<std::size_t>(length));
                           gathered->filled = 0;
                           return {};
                         },
                     .take = [gathered](crypto::ByteView chunk) -> core::CoreResult<void> {
                       // Appends at the current fill, so the chunks must arrive in order and
                       // together stay within the length given to begin.
                       std::copy(chunk.begin(), chunk.end(), gathered->bytes.data() + gathered->filled);
                       gathered->filled += chunk.size();
                       return {};
                     }};
  auto opening = fetch_and_open_media_into(std::move(state), std::move(object_key), std::move(hash), std::move(sha256),
                                           std::move(scope), std::move(sink));
  auto opened = co_await std::move(opening);
  // On failure the gathered bytes are not handed out, even if every chunk had arrived and only the
  // digest was wrong.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::move(gathered->bytes);
}

}  // namespace venlox::engine::attachments
