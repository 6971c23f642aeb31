#include "venlox/engine/attachments/media_fetch.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "venlox/api/wire_values.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/engine/attachments/object_format.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/file_keys/upload_key.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"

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

// The sealed object at `object_key`, through a presigned GET, at most the download cap.
asio::awaitable<core::CoreResult<crypto::Bytes>> fetch_sealed_object(std::shared_ptr<core::AppState> state,
                                                                    std::string object_key) {
  auto presigning = core::presign_object(state, "get", object_key, std::nullopt);
  auto presigned = co_await std::move(presigning);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  auto fetching = core::fetch_object_capped(state, core::overlay_route(*state), presigned->url, kAttachmentDownloadCap);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (fetched->over_cap()) {
    co_return std::unexpected(
        core::CoreError::message(fmt::format("attachment {} is over the download cap; refusing to buffer it", object_key)));
  }
  co_return std::move(*fetched->bytes);
}

// What a reader run on the blocking pool gave; `job_failed` when the job itself ended
// abnormally ("attachment open failed: ...") rather than the reader refusing the bytes.
struct PoolOpen {
  core::CoreResult<crypto::Bytes> result;
  bool job_failed = false;
};

template <class Open>
asio::awaitable<PoolOpen> open_on_pool(core::AppState& state, Open open) {
  try {
    auto opening = core::on_blocking_pool(state.runtime().blocking_pool(), std::move(open));
    core::CoreResult<crypto::Bytes> result = co_await std::move(opening);
    co_return PoolOpen{std::move(result)};
  } catch (const std::exception& failure) {
    co_return PoolOpen{
        std::unexpected(core::CoreError::message(fmt::format("attachment open failed: {}", failure.what()))), true};
  }
}

// One ring-keyed attempt. `reader_refused` tells a refusal of the fetched bytes (the only
// failure a second key may mend) from every other failure.
struct RingAttempt {
  core::CoreResult<crypto::Bytes> result;
  bool reader_refused = false;
};

asio::awaitable<RingAttempt> open_ring_attempt(std::shared_ptr<core::AppState> state, crypto::SecretBytes key,
                                               const std::array<std::uint8_t, 32>& file_salt,
                                               const std::string& object_key,
                                               const std::array<std::uint8_t, 32>& digest) {
  auto material = derive_ring_file_key(key.view(), file_salt);
  key.wipe();
  if (!material) co_return RingAttempt{std::unexpected(std::move(material.error()))};
  auto fetching = fetch_sealed_object(state, object_key);
  auto sealed = co_await std::move(fetching);
  if (!sealed) co_return RingAttempt{std::unexpected(std::move(sealed.error()))};
  auto open = [object = std::move(*sealed), material = std::move(*material), digest, object_key]() mutable {
    return open_ring_attachment(std::move(object), std::move(material), digest, object_key);
  };
  auto opening = open_on_pool(*state, std::move(open));
  PoolOpen opened = co_await std::move(opening);
  const bool refused = !opened.result && !opened.job_failed;
  co_return RingAttempt{std::move(opened.result), refused};
}

}  // namespace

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
    co_return ResolvedAttachmentKey{.key = std::move(*key), .from_cache = false};
  }
  const auto* conversation = std::get_if<ConversationKeyScope>(&scope);
  if (conversation == nullptr) co_return std::unexpected(core::CoreError::message("a shared object has no ring key"));

  std::optional<std::string> group_id;
  if (!bypass_cache) group_id = mls::conversation_group_id(*state, conversation->conversation_id);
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
  if (!from_cache) co_return std::unexpected(std::move(key.error()));
  // The remembered id may name a group the conversation has left behind.
  auto refreshing = file_keys::refresh_group_id(state, conversation->conversation_id);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  auto relooking = ring_key_under(state, *refreshed, *user, conversation->key_version);
  auto fresh = co_await std::move(relooking);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  co_return ResolvedAttachmentKey{.key = std::move(*fresh), .from_cache = false};
}

asio::awaitable<core::CoreResult<crypto::SecretBytes>> fetch_and_open_media(std::shared_ptr<core::AppState> state,
                                                                           std::string object_key, std::string hash,
                                                                           std::string sha256,
                                                                           AttachmentKeyScope scope) {
  const auto digest = parse_hex32("attachment sha256", sha256);
  if (!digest) co_return std::unexpected(std::move(digest.error()));

  if (std::holds_alternative<ContentKeyScope>(scope)) {
    if (!api::parse_content_hash(hash)) {
      co_return std::unexpected(core::CoreError::message(fmt::format("not a shared attachment id: {}", hash)));
    }
    const std::string shared_key = fmt::format("media/{}.enc", hash);
    auto fetching = fetch_sealed_object(state, shared_key);
    auto sealed = co_await std::move(fetching);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    auto open = [object = std::move(*sealed), hash, digest = *digest]() mutable {
      return open_shared_attachment(std::move(object), hash, digest);
    };
    auto opening = open_on_pool(*state, std::move(open));
    PoolOpen opened = co_await std::move(opening);
    if (!opened.result) co_return std::unexpected(std::move(opened.result.error()));
    co_return crypto::SecretBytes::adopt(std::move(*opened.result));
  }

  const auto file_salt = parse_hex32("file id", hash);
  if (!file_salt) co_return std::unexpected(std::move(file_salt.error()));
  auto resolving = resolve_attachment_key(state, scope, false);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const bool from_cache = resolved->from_cache;
  auto attempting = open_ring_attempt(state, std::move(resolved->key), *file_salt, object_key, *digest);
  RingAttempt first = co_await std::move(attempting);
  if (first.result) co_return crypto::SecretBytes::adopt(std::move(*first.result));
  if (!first.reader_refused || !from_cache) co_return std::unexpected(std::move(first.result.error()));

  auto re_resolving = resolve_attachment_key(state, scope, true);
  auto fresh = co_await std::move(re_resolving);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto re_attempting = open_ring_attempt(state, std::move(fresh->key), *file_salt, object_key, *digest);
  RingAttempt second = co_await std::move(re_attempting);
  if (!second.result) co_return std::unexpected(std::move(second.result.error()));
  co_return crypto::SecretBytes::adopt(std::move(*second.result));
}

}  // namespace venlox::engine::attachments
