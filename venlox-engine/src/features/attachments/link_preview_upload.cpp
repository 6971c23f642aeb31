/*
 * Uploads the picture of an outgoing message's link preview and returns the preview JSON with the
 * stored picture described in it. The row is read under the database lock, which is released
 * before any network work; then the key choice, an upload slot and the size check come before the
 * picture is sealed. The format check decides between a shared object, keyed by its content, and a
 * ring object, keyed through the conversation. Either path leaves a StoredPreviewImage, from which
 * the JSON is filled in.
 */
#include "venlox/engine/attachments/link_preview_upload.hpp"

#include <fmt/format.h>

#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/attachments/upload_stream.hpp"
#include "engine_common.hpp"

namespace venlox::engine::attachments {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;

namespace {

// What both storing paths hand back. The shared path sets v and leaves kv at 0; the ring path sets
// kv to the version of the key it used and leaves v unset.
struct StoredPreviewImage {
  std::string hash;
  std::string key;
  std::string url;
  std::optional<std::uint8_t> v;
  std::int64_t kv = 0;
  PreparedObject prepared;
};

asio::awaitable<CoreResult<StoredPreviewImage>> store_shared(std::shared_ptr<core::AppState> state,
                                                             std::shared_ptr<const crypto::Bytes> plaintext,
                                                             const ClaimSleep& sleep) {
  auto prepare_call = prepare_shared_in_memory(state->runtime().blocking_pool(), plaintext, true);
  auto prepared = co_await std::move(prepare_call);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The name exists only after sealing, because it is the hash of the sealed bytes; the storage
  // key and the URL both follow from it.
  StoredPreviewImage out{.hash = prepared->hash, .v = kSharedFormat};
  out.key = media_object_key(out.hash);
  out.url = object_url(state->config().storage_endpoint, out.key);
  auto publish_call = publish_shared_object(state, out.hash, prepared->object, sleep);
  if (auto published = co_await std::move(publish_call); !published) co_return std::unexpected(std::move(published.error()));
  // Moved last, since publishing still needs the object held in prepared.
  out.prepared = std::move(*prepared);
  co_return out;
}

// The order matters: the key and a new salt give the file key, the sealed object is uploaded, and
// only a stored object is registered. A failure at any step ends the call with that step's error.
asio::awaitable<CoreResult<StoredPreviewImage>> store_ring(std::shared_ptr<core::AppState> state,
                                                           std::shared_ptr<const crypto::Bytes> plaintext,
                                                           std::string conversation_id) {
  auto key_call = file_keys::resolve_upload_key(state, file_keys::UploadKeyScope::conversation(conversation_id));
  auto key = co_await std::move(key_call);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Drawn anew for each upload, so the same picture sent twice gets a different file key and a
  // different name.
  auto salt = crypto::random_bytes(kFileSaltBytes);
  if (!salt) co_return std::unexpected(CoreError::crypto("no random bytes for a file salt"));
  auto material = derive_ring_file_key(key->key.view(), *salt);
  // The ring key is dropped as soon as the file key is derived, before the waits that follow; the
  // version in key->kv stays readable and is used below.
  key->key = crypto::SecretBytes{};
  if (!material) co_return std::unexpected(std::move(material.error()));
  auto prepare_call = prepare_ring_in_memory(state->runtime().blocking_pool(), plaintext, true, *salt, std::move(*material));
  auto prepared = co_await std::move(prepare_call);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  StoredPreviewImage out{.hash = prepared->hash, .kv = static_cast<std::int64_t>(key->kv)};
  out.key = media_object_key(out.hash);
  out.url = object_url(state->config().storage_endpoint, out.key);
  // The length of the sealed object, not of the picture. The presigned request and the upload must
  // state the same number, so both take it from here.
  const auto object_size = prepared->object->size();
  auto presign_call = core::presign_object(state, "put", out.key, object_size);
  auto presigned = co_await std::move(presign_call);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  core::ObjectPutRequest put{.presigned = std::move(*presigned),
                             .content_type = "application/octet-stream",
                             .content_length = object_size,
                             .extra_headers = {},
                             .body = prepared->object,
                             .route = core::overlay_route_address(*state)};
  auto put_call = core::put_object(state, std::move(put));
  if (auto stored = co_await std::move(put_call); !stored) co_return std::unexpected(std::move(stored.error()));
  auto register_call = register_ring_object(state, out.hash, out.key);
  if (auto registered = co_await std::move(register_call); !registered)
    co_return std::unexpected(std::move(registered.error()));
  out.prepared = std::move(*prepared);
  co_return out;
}

}  // namespace

// An empty optional means there is nothing to change: the message has no preview picture, or its
// preview JSON cannot be parsed. An error means that a picture was there but could not be loaded,
// prepared or stored.
asio::awaitable<CoreResult<std::optional<std::string>>> prepare_outgoing_attachments(std::shared_ptr<core::AppState> state,
                                                                                     std::string message_id,
                                                                                     std::string link_preview_json,
                                                                                     std::string conversation_id,
                                                                                     ClaimSleep claim_sleep) {
  std::optional<outbox::LinkPreviewImageRow> row;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    auto loaded = outbox::load_link_preview_image(*slot.connection, message_id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    row = std::move(*loaded);
  }
  if (!row) co_return std::optional<std::string>{};
  auto preview = core::db::parse_link_preview(link_preview_json);
  if (!preview) co_return std::optional<std::string>{};

  // Settled before a slot is requested, so a wait for the key does not hold up other uploads.
  auto ready_call = choose_attachment_key(state, file_keys::UploadKeyScope::conversation(conversation_id));
  if (auto ready = co_await std::move(ready_call); !ready) co_return std::unexpected(std::move(ready.error()));
  auto permit_call = upload_slots(*state).uploads.acquire();
  // Kept until the coroutine ends, so the slot covers the format check, the sealing and the
  // upload.
  core::AsyncSemaphore::Permit permit = co_await std::move(permit_call);
  // Read now because the data is moved out of the row further down, while the size is still needed
  // for the JSON. It counts plaintext bytes.
  const std::uint64_t size = row->data.size();
  if (size > kLargestAttachment)
    co_return std::unexpected(
        CoreError::message(fmt::format("attachment is {} bytes; the limit is {} bytes", size, kLargestAttachment)));

  auto format_call = check_attachment_format(state);
  auto shared = co_await std::move(format_call);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  // Only the data leaves the row; its width, height and blurhash are read again below.
  auto plaintext = std::make_shared<const crypto::Bytes>(std::move(row->data));
  CoreResult<StoredPreviewImage> stored = std::unexpected(CoreError::message("link preview image was not stored"));
  if (*shared) {
    auto store_call = store_shared(state, plaintext, claim_sleep);
    stored = co_await std::move(store_call);
  } else {
    auto store_call = store_ring(state, plaintext, conversation_id);
    stored = co_await std::move(store_call);
  }
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  core::db::PreviewImage image{.key = stored->key,
                               .url = stored->url,
                               .hash = stored->hash,
                               .kv = stored->kv,
                               .v = stored->v,
                               .sha = stored->prepared.sha,
                               .ct = std::string(kLinkPreviewContentType),
                               .size = size,
                               .w = row->width,
                               .h = row->height,
                               .bh = row->blurhash};
  // Measured values replace those of the row. If the picture could not be decoded, the row's
  // values stand and the failure is only logged, as the object is already stored.
  if (stored->prepared.image) {
    if (*stored->prepared.image) {
      image.w = (*stored->prepared.image)->width;
      image.h = (*stored->prepared.image)->height;
      image.bh = (*stored->prepared.image)->blurhash;
    } else {
      core::diag_logf("[upload] image meta failed ({}): {}", kLinkPreviewContentType,
                      stored->prepared.image->error().display());
    }
  }
  preview->image = std::move(image);
  auto json = core::db::link_preview_to_json(*preview);
  if (!json) co_return std::unexpected(std::move(json.error()));
  co_return std::optional<std::string>(std::move(*json));
}

}  // namespace venlox::engine::attachments
