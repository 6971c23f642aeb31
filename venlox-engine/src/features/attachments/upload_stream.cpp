#include "venlox/engine/attachments/upload_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/attachments/kept_upload.hpp"
#include "venlox/engine/attachments/queued_rows.hpp"
#include "engine_common.hpp"

namespace venlox::engine::attachments {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;

namespace {

CoreError io_failure(std::string_view what, const std::error_code& error) {
  return CoreError::message(fmt::format("{}: {}", what, core::io_error_text(error)));
}

std::error_code last_errno() { return {errno, std::generic_category()}; }

// The temporary object file: removed when its owner goes, on every path out of the upload.
class UploadTempFile {
 public:
  UploadTempFile() = default;
  UploadTempFile(std::filesystem::path path, core::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  UploadTempFile(UploadTempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }
  UploadTempFile& operator=(UploadTempFile&&) = delete;
  ~UploadTempFile() {
    fd_.reset();
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  core::UniqueFd fd_;
};

// The whole plaintext of a small image, wiped when it goes, with the image permit.
struct ImageBuffer {
  std::shared_ptr<crypto::Bytes> bytes;
  core::AsyncSemaphore::Permit permit;
  ImageBuffer() = default;
  ImageBuffer(ImageBuffer&&) noexcept = default;
  ImageBuffer& operator=(ImageBuffer&&) noexcept = default;
  ~ImageBuffer() {
    if (bytes) crypto::secure_wipe(bytes->data(), bytes->size());
  }
};

// The buffer each piece of plaintext is read into: wiped when the upload lets it go, on every
// path out of it (success, failure, cancellation), before its memory is freed.
class PlainPieceBuffer {
 public:
  PlainPieceBuffer(std::size_t size, std::function<void(std::span<const std::uint8_t>)> on_release)
      : bytes_(size), on_release_(std::move(on_release)) {}
  PlainPieceBuffer(const PlainPieceBuffer&) = delete;
  PlainPieceBuffer& operator=(const PlainPieceBuffer&) = delete;
  ~PlainPieceBuffer() {
    crypto::secure_wipe(bytes_.data(), bytes_.size());
    if (on_release_) on_release_(bytes_.view());
  }
  std::span<std::uint8_t> span() { return bytes_.span(); }

 private:
  crypto::SecretBytes bytes_;
  std::function<void(std::span<const std::uint8_t>)> on_release_;
};

bool wants_metadata(const outbox::OutboxAttachmentRow& row) {
  const bool has_all = row.blurhash && row.width && row.height;
  return !has_all && row.content_type.size() >= 6 && row.content_type.starts_with("image/") && row.size >= 0 &&
         static_cast<std::uint64_t>(row.size) <= kLargestMetadataImage;
}

CoreError too_large(std::uint64_t size) {
  return CoreError::message(fmt::format("attachment is {} bytes; the limit is {} bytes", size, kLargestAttachment));
}

// Reads the attachment from the start in pieces, handing each to `take`, until a piece of
// zero bytes. Every piece but the last fills the buffer; a longer or later one is refused.
template <class Take>
asio::awaitable<CoreResult<void>> read_each_piece(std::shared_ptr<core::AppState> state, const UploadRequest& request,
                                                  std::span<std::uint8_t> buffer, int pass, const UploadHooks& hooks,
                                                  Take take) {
  std::uint64_t offset = 0;
  bool short_seen = false;
  for (std::uint32_t pieces = 0;; ++pieces) {
    auto read_call = read_attachment_piece(state, request.message_id, request.index, offset, buffer);
    auto count = co_await std::move(read_call);
    if (!count) co_return std::unexpected(std::move(count.error()));
    if (*count == 0) co_return CoreResult<void>{};
    if (*count > kChunkPlainBytes || short_seen) co_return std::unexpected(CoreError::message("upload chunks out of shape"));
    short_seen = *count < kChunkPlainBytes;
    offset += *count;
    auto take_call = take(std::span<const std::uint8_t>(buffer.data(), *count));
    if (auto taken = co_await std::move(take_call); !taken) co_return std::unexpected(std::move(taken.error()));
    if (hooks.after_piece) {
      auto hook = hooks.after_piece(pass, pieces + 1);
      co_await std::move(hook);
    }
  }
}

// The same, closing the row's kept read handle however the reading ends.
template <class Take>
asio::awaitable<CoreResult<void>> read_pieces(std::shared_ptr<core::AppState> state, const UploadRequest& request,
                                              std::span<std::uint8_t> buffer, int pass, const UploadHooks& hooks,
                                              Take take) {
  auto read_call = read_each_piece(state, request, buffer, pass, hooks, std::move(take));
  auto read = co_await std::move(read_call);
  auto end_call = end_attachment_reads(state);
  co_await std::move(end_call);
  co_return read;
}

asio::awaitable<CoreResult<UploadTempFile>> open_temp_file(std::shared_ptr<core::AppState> state) {
  const auto dir = upload_tmp_dir(*state);
  auto id = api::new_ulid();
  if (!id) co_return std::unexpected(CoreError::crypto("no random bytes for an upload file name"));
  auto make = [dir, name = *id + ".enc"]() -> CoreResult<UploadTempFile> {
    if (auto made = core::create_private_dir(dir); !made) return std::unexpected(io_failure("create upload dir", made.error()));
    sweep_upload_leftovers(dir, std::filesystem::file_time_type::clock::now());
    auto fd = core::create_private_file(dir / name);
    if (!fd) return std::unexpected(io_failure("create upload file", fd.error()));
    return UploadTempFile(dir / name, std::move(*fd));
  };
  auto make_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(make));
  co_return co_await std::move(make_call);
}

asio::awaitable<CoreResult<void>> append_chunk(core::AppState& state, int fd, const crypto::Bytes& chunk) {
  auto write = [fd, &chunk]() -> CoreResult<void> {
    if (auto w = core::write_all(fd, chunk); !w) return std::unexpected(io_failure("write upload file", w.error()));
    return {};
  };
  auto write_call = core::on_blocking_pool(state.runtime().blocking_pool(), std::move(write));
  co_return co_await std::move(write_call);
}

// Presign, PUT from the file, register: a ring-keyed object.
asio::awaitable<CoreResult<void>> store_ring_object(std::shared_ptr<core::AppState> state, const RingObject& names,
                                                    const UploadTempFile& file, std::uint64_t object_size) {
  auto presign_call = core::presign_object(state, "put", names.key, object_size);
  auto presigned = co_await std::move(presign_call);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  auto open = [path = file.path()]() -> std::expected<core::UniqueFd, std::error_code> {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_errno());
    return fd;
  };
  auto open_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(open));
  auto reader = co_await std::move(open_call);
  if (!reader) co_return std::unexpected(io_failure("open upload file", reader.error()));
  core::ObjectPutRequest put{.presigned = std::move(*presigned),
                             .content_type = "application/octet-stream",
                             .content_length = object_size,
                             .extra_headers = {},
                             .body = core::net::FileBodySource{.fd = reader->get(), .length = object_size},
                             .route = core::overlay_route_address(*state)};
  auto put_call = core::put_object(state, std::move(put));
  auto stored = co_await std::move(put_call);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto register_call = register_ring_object(state, names.file_id, names.key);
  co_return co_await std::move(register_call);
}

// Whether the attachment goes in the shared format (its key from its own content); the
// caller may have asked the service already.
asio::awaitable<CoreResult<bool>> attachment_format_of(std::shared_ptr<core::AppState> state,
                                                       const UploadRequest& request) {
  if (request.shared) co_return *request.shared;
  auto format_call = check_attachment_format(state);
  co_return co_await std::move(format_call);
}

// The shared format's key is derived from the plaintext's digest: a first read of the file.
asio::awaitable<CoreResult<crypto::Bytes>> prehash(std::shared_ptr<core::AppState> state, const UploadRequest& request,
                                                   std::span<std::uint8_t> buffer, const UploadHooks& hooks) {
  crypto::Hasher pre(crypto::HashAlg::Sha256);
  auto take = [&](std::span<const std::uint8_t> piece) -> asio::awaitable<CoreResult<void>> {
    pre.update(piece);
    co_return CoreResult<void>{};
  };
  auto prehash_call = read_pieces(state, request, buffer, 0, hooks, take);
  if (auto read = co_await std::move(prehash_call); !read) co_return std::unexpected(std::move(read.error()));
  co_return pre.finish();
}

// How the object is sealed and named: the sealer over its key, and for the ring format the
// object's names and the ring key version.
struct ObjectKeying {
  ObjectSealer sealer;
  std::optional<RingObject> ring;
  std::uint64_t key_version = 0;
};

asio::awaitable<CoreResult<ObjectKeying>> object_keying(std::shared_ptr<core::AppState> state,
                                                        const UploadRequest& request,
                                                        const std::optional<crypto::Bytes>& first_digest) {
  std::optional<RingObject> ring;
  std::uint64_t key_version = 0;
  FileKeyMaterial material;
  if (first_digest) {
    auto derived = derive_shared_file_key(*first_digest);
    if (!derived) co_return std::unexpected(std::move(derived.error()));
    material = std::move(*derived);
  } else {
    auto key_call = file_keys::resolve_upload_key(state, request.scope);
    auto key = co_await std::move(key_call);
    if (!key) co_return std::unexpected(std::move(key.error()));
    key_version = key->kv;
    auto names = new_ring_object(key->key, state->config().storage_endpoint);
    if (!names) co_return std::unexpected(std::move(names.error()));
    material = std::move(names->material);
    ring = std::move(*names);
  }
  auto sealer = ObjectSealer::start(material);
  material = FileKeyMaterial{};
  if (!sealer) co_return std::unexpected(std::move(sealer.error()));
  co_return ObjectKeying{.sealer = std::move(*sealer), .ring = std::move(ring), .key_version = key_version};
}

// What the sealing read of the file gave.
struct SealedFile {
  std::uint64_t total = 0;
  crypto::Bytes plain_digest;
  crypto::Hasher object_digest{crypto::HashAlg::Sha256};
};

// The second read: each piece digested, kept for the image's metadata when asked, sealed and
// appended to the object file.
asio::awaitable<CoreResult<SealedFile>> seal_into_file(std::shared_ptr<core::AppState> state,
                                                       const UploadRequest& request, const UploadHooks& hooks,
                                                       std::span<std::uint8_t> buffer, ObjectKeying& keying,
                                                       const UploadTempFile& file, ImageBuffer& image,
                                                       std::uint64_t recorded) {
  SealedFile out;
  crypto::Hasher plain_digest(crypto::HashAlg::Sha256);
  crypto::Bytes chunk;
  chunk.reserve(kSealedChunkBytes);
  auto take = [&](std::span<const std::uint8_t> piece) -> asio::awaitable<CoreResult<void>> {
    out.total += piece.size();
    if (out.total > recorded) co_return std::unexpected(CoreError::message("attachment grew while it was read"));
    plain_digest.update(piece);
    if (image.bytes) image.bytes->insert(image.bytes->end(), piece.begin(), piece.end());
    chunk.resize(piece.size() + kChunkTagBytes);
    if (!keying.sealer.seal_next_to(piece, chunk)) co_return std::unexpected(CoreError::message("attachment encryption failed"));
    // Only the shared format is named by its object's digest; the ring format's name is drawn.
    if (!keying.ring) out.object_digest.update(chunk);
    auto append_call = append_chunk(*state, file.fd(), chunk);
    co_return co_await std::move(append_call);
  };
  auto encrypt_call = read_pieces(state, request, buffer, 1, hooks, take);
  auto encrypted = co_await std::move(encrypt_call);
  crypto::secure_wipe(chunk.data(), chunk.size());
  if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
  if (out.total != recorded)
    co_return std::unexpected(
        CoreError::message(fmt::format("attachment is {} bytes, not the {} stored", out.total, recorded)));
  // The object file is not synced: it is read back by this process's upload from the page
  // cache, and a crash loses only the file, which a later upload sweeps, while the send
  // starts again from the queued row. A sync would wait for every one of its bytes to reach
  // the disk before the upload could begin.
  out.plain_digest = plain_digest.finish();
  co_return out;
}

// An image's blurhash and size, from the cache of recent ones or worked out on the blocking
// pool; a failure only goes without them. The image's bytes go at the end.
asio::awaitable<void> describe_image(std::shared_ptr<core::AppState> state, UploadSlots& slots, ImageBuffer& image,
                                     const std::string& content_type, messages::UploadedAttachment& result) {
  if (auto hit = slots.image_meta.find(result.sha256)) {
    result.blurhash = hit->blurhash;
    result.width = hit->width;
    result.height = hit->height;
  } else {
    auto meta_call = spawn_image_metadata(state->runtime().blocking_pool(), image.bytes);
    auto meta = co_await std::move(meta_call);
    if (meta) {
      slots.image_meta.insert(result.sha256, *meta);
      result.blurhash = meta->blurhash;
      result.width = meta->width;
      result.height = meta->height;
    } else {
      core::diag_logf("[upload] image meta failed ({}): {}", content_type, meta.error().display());
    }
  }
  image = ImageBuffer{};
}

// The object's names in its reference: the shared format's from its content hash, the ring
// format's as drawn for it.
void name_object(core::AppState& state, const ObjectKeying& keying, SealedFile& sealed,
                 messages::UploadedAttachment& result) {
  if (!keying.ring) {
    result.content_hash = "v2-" + api::hex_encode(sealed.object_digest.finish());
    result.key = media_object_key(result.content_hash);
    result.url = object_url(state.config().storage_endpoint, result.key);
    result.scheme_version = kSharedFormat;
    return;
  }
  result.content_hash = keying.ring->file_id;
  result.key = keying.ring->key;
  result.url = keying.ring->url;
  result.key_version = static_cast<std::int64_t>(keying.key_version);
  result.scheme_version = kRingFormat;
}

// The object stored under its names: the shared format's by its content hash (published,
// or claimed where it is already), the ring format's presigned, put and registered.
asio::awaitable<CoreResult<void>> store_object(std::shared_ptr<core::AppState> state, const ObjectKeying& keying,
                                               const UploadTempFile& file, const SealedFile& sealed,
                                               const UploadHooks& hooks, const messages::UploadedAttachment& result) {
  const std::uint64_t object_size = sealed_object_size(sealed.total);
  if (!keying.ring) {
    auto publish_call =
        publish_shared_object(state, result.content_hash, UploadFile{file.path(), object_size}, hooks.claim_sleep);
    co_return co_await std::move(publish_call);
  }
  auto store_call = store_ring_object(state, *keying.ring, file, object_size);
  co_return co_await std::move(store_call);
}

}  // namespace

std::optional<ImageMetadata> ImageMetaCache::find(const std::string& sha) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, meta] : entries_)
    if (key == sha) return meta;
  return std::nullopt;
}

void ImageMetaCache::insert(std::string sha, ImageMetadata meta) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kImageMetaCacheEntries) entries_.pop_front();
  entries_.emplace_back(std::move(sha), std::move(meta));
}

std::size_t ImageMetaCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

UploadSlots& upload_slots(core::AppState& state) { return *core::process_slots_of<UploadSlots>(state.process()); }

std::filesystem::path upload_tmp_dir(core::AppState& state) {
  return state.paths().server_data_dir() / std::string(kUploadTmpDir);
}

void sweep_upload_leftovers(const std::filesystem::path& dir, std::filesystem::file_time_type now) {
  // A listing error ends the sweep (a later upload sweeps what it did not reach); the
  // iterator's own ++ would throw it instead.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    if (now - modified > kUploadLeftoverAge) std::filesystem::remove_all(it->path(), entry_ec);
  }
}

asio::awaitable<CoreResult<AttachmentKeyChoice>> choose_attachment_key(std::shared_ptr<core::AppState> state,
                                                                      file_keys::UploadKeyScope scope) {
  auto format_call = check_attachment_format(state);
  auto shared = co_await std::move(format_call);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  if (*shared) co_return AttachmentKeyChoice(SharedKeyChoice{});
  auto key_call = file_keys::resolve_upload_key(state, std::move(scope));
  auto key = co_await std::move(key_call);
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return AttachmentKeyChoice(RingKeyChoice{.key = std::move(key->key), .version = key->kv});
}

asio::awaitable<CoreResult<messages::UploadedAttachment>> upload_attachment_stream(std::shared_ptr<core::AppState> state,
                                                                                   UploadRequest request,
                                                                                   UploadHooks hooks) {
  auto format_call = attachment_format_of(state, request);
  auto shared = co_await std::move(format_call);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  const auto recorded = static_cast<std::uint64_t>(std::max<std::int64_t>(request.row.size, 0));
  // The size is checked before the pre-hash: a file over the limit is refused without
  // being read at all.
  if (recorded > kLargestAttachment) co_return std::unexpected(too_large(recorded));
  PlainPieceBuffer buffer(kChunkPlainBytes, hooks.plain_buffer_released);
  std::optional<crypto::Bytes> first_digest;
  if (*shared) {
    auto prehash_call = prehash(state, request, buffer.span(), hooks);
    auto prehashed = co_await std::move(prehash_call);
    if (!prehashed) co_return std::unexpected(std::move(prehashed.error()));
    first_digest = std::move(*prehashed);
  }
  auto& slots = upload_slots(*state);
  auto permit_call = slots.uploads.acquire();
  core::AsyncSemaphore::Permit upload_permit = co_await std::move(permit_call);
  auto keying_call = object_keying(state, request, first_digest);
  auto keying = co_await std::move(keying_call);
  if (!keying) co_return std::unexpected(std::move(keying.error()));
  auto file_call = open_temp_file(state);
  auto file = co_await std::move(file_call);
  if (!file) co_return std::unexpected(std::move(file.error()));
  ImageBuffer image;
  if (wants_metadata(request.row)) {
    auto image_call = slots.images.acquire();
    image.permit = co_await std::move(image_call);
    image.bytes = std::make_shared<crypto::Bytes>();
    image.bytes->reserve(recorded);
  }
  auto sealing = seal_into_file(state, request, hooks, buffer.span(), *keying, *file, image, recorded);
  auto sealed = co_await std::move(sealing);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  if (first_digest && !crypto::ct_equal(sealed->plain_digest, *first_digest))
    co_return std::unexpected(CoreError::message("attachment changed while it was read"));
  messages::UploadedAttachment result{.file_name = request.row.filename,
                                      .content_type = request.row.content_type,
                                      .sha256 = api::hex_encode(sealed->plain_digest),
                                      .size = sealed->total};
  if (image.bytes) {
    auto describing = describe_image(state, slots, image, request.row.content_type, result);
    co_await std::move(describing);
  }
  name_object(*state, *keying, *sealed, result);
  if (request.keep_named) {
    auto keep_call = request.keep_named(result);
    if (auto kept = co_await std::move(keep_call); !kept) co_return std::unexpected(std::move(kept.error()));
  }
  auto storing = store_object(state, *keying, *file, *sealed, hooks, result);
  if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(std::move(stored.error()));
  co_return result;
}

namespace {

// A finished upload kept from an earlier attempt, if the service still holds its object:
// registering it again answers 400 once the object is gone (collected, or never stored),
// and the file is then uploaded afresh.
asio::awaitable<CoreResult<std::optional<messages::UploadedAttachment>>> reuse_kept_upload(
    std::shared_ptr<core::AppState> state, const outbox::OutboxAttachmentRow& row) {
  if (!row.uploaded) co_return std::nullopt;
  auto kept = read_kept_upload(*row.uploaded);
  if (!kept) {
    core::diag_logf("[upload] the kept upload of {} does not read; uploading it again", row.filename);
    co_return std::nullopt;
  }
  auto register_call = register_ring_object(state, kept->content_hash, kept->key);
  auto registered = co_await std::move(register_call);
  if (registered) co_return kept;
  const auto* refused = registered.error().downcast<core::DsRefused>();
  if (refused != nullptr && refused->status == 400) co_return std::nullopt;
  co_return std::unexpected(std::move(registered.error()));
}

asio::awaitable<CoreResult<void>> keep_finished_upload(std::shared_ptr<core::AppState> state,
                                                      const std::string& owner_id, std::int64_t position,
                                                      const messages::UploadedAttachment& uploaded) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  co_return outbox::record_finished_upload(*slot.connection, owner_id, position, kept_upload_json(uploaded));
}

}  // namespace

FileUploader stream_uploader() {
  return [](std::shared_ptr<core::AppState> state, UploadRequest request) {
    return upload_attachment_stream(std::move(state), std::move(request));
  };
}

asio::awaitable<CoreResult<std::string>> upload_queued_files(std::shared_ptr<core::AppState> state,
                                                             std::string owner_id, std::string content,
                                                             std::vector<outbox::OutboxAttachmentRow> files,
                                                             file_keys::UploadKeyScope scope, FileUploader upload) {
  if (!upload) upload = stream_uploader();
  auto ready_call = choose_attachment_key(state, scope);
  auto ready = co_await std::move(ready_call);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const bool shared = std::holds_alternative<SharedKeyChoice>(*ready);
  ready = AttachmentKeyChoice{};  // the key's copy goes at once
  std::vector<messages::UploadedAttachment> uploads;
  std::vector<messages::OutboxAttachmentMeta> rows;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto reuse_call = reuse_kept_upload(state, files[i]);
    auto reused = co_await std::move(reuse_call);
    if (!reused) co_return std::unexpected(std::move(reused.error()));
    if (*reused) {
      uploads.push_back(std::move(**reused));
    } else {
      // The reference is kept as soon as the object's names are fixed, before it is stored:
      // a send stopped anywhere after that (the object stored, registered or not) finds it
      // at its next attempt, and registering it then either reuses the object or, where the
      // store never took it, answers that the file is to be uploaded afresh. No stored
      // object is left that no reference names.
      const std::int64_t position = files[i].position;
      UploadRequest request{.message_id = owner_id,
                            .index = static_cast<std::int64_t>(i),
                            .row = files[i],
                            .scope = scope,
                            .shared = shared,
                            .keep_named = [state, owner_id, position](const messages::UploadedAttachment& named) {
                              return keep_finished_upload(state, owner_id, position, named);
                            }};
      auto upload_call = upload(state, std::move(request));
      auto uploaded = co_await std::move(upload_call);
      if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
      auto keep_call = keep_finished_upload(state, owner_id, files[i].position, *uploaded);
      if (auto kept = co_await std::move(keep_call); !kept) co_return std::unexpected(std::move(kept.error()));
      uploads.push_back(std::move(*uploaded));
    }
    rows.push_back(messages::OutboxAttachmentMeta{.blurhash = files[i].blurhash,
                                                  .width = files[i].width,
                                                  .height = files[i].height,
                                                  .sensitive = files[i].sensitive,
                                                  .poster = files[i].poster});
  }
  co_return messages::content_with_attachments(messages::text_from_content(content), rows, uploads);
}

}  // namespace venlox::engine::attachments
