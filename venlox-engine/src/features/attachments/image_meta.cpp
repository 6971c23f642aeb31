/*
 * Turns an attachment's plaintext into what an upload needs: a sealed object, its name, the
 * plaintext digest and, for pictures, the size and blurhash. The two prepare functions differ in
 * where the key and the name come from; both then run the same digest, metadata and seal steps as
 * one job on the blocking pool. A picture that cannot be decoded does not stop the preparation,
 * since its error travels inside the result. Exceptions derived from std::exception become error
 * results within the job itself.
 */
#include "venlox/engine/attachments/image_meta.hpp"

#include <cassert>
#include <exception>
#include <limits>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/media/blurhash.hpp"
#include "venlox/engine/media/image_resize.hpp"

namespace venlox::engine::attachments {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;

namespace {

// No side limit of its own: only the pixel buffers count.
media::DecodeLimits metadata_decode_limits() {
  // With both sides at the uint32 maximum, a very long and thin picture passes as long as its
  // buffers fit in kImageMetaAllocLimit.
  return media::DecodeLimits{.max_width = std::numeric_limits<std::uint32_t>::max(),
                             .max_height = std::numeric_limits<std::uint32_t>::max(),
                             .max_alloc = kImageMetaAllocLimit};
}

CoreError preparation_failed(std::string_view why) {
  return CoreError::message("upload preparation failed: " + std::string(why));
}

// Digest, metadata when asked, seal; `hash_of` names the object from its bytes.
template <class HashOf>
CoreResult<PreparedObject> prepare_in_memory(const crypto::Bytes& plaintext, bool image,
                                             const FileKeyMaterial& material, HashOf hash_of) {
  PreparedObject out;
  out.sha = api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, plaintext));
  // The error is stored, not returned, so a damaged picture is still sealed; an unset value means
  // that no metadata was asked for.
  if (image) out.image = image_metadata(plaintext);
  auto sealed = seal_attachment(plaintext, material);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // Has to come before the move below, which takes the sealed bytes away.
  out.hash = hash_of(*sealed);
  out.object = std::make_shared<const crypto::Bytes>(std::move(*sealed));
  return out;
}

// The job's result, or the reason it ended abnormally (out of memory, say).
template <class Fn>
auto guarded_job(Fn fn) {
  return [fn = std::move(fn)]() mutable -> CoreResult<PreparedObject> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(preparation_failed(e.what()));
    }
  };
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> blurhash_thumbnail_size(std::uint32_t width, std::uint32_t height) {
  return media::scale_into(width, height, kBlurhashBox, kBlurhashBox);
}

// Needs a picture with pixels, which image_metadata checks before calling. A failed encoding gives
// an empty string rather than an error, so the width and height are still reported.
std::string compute_blurhash(const media::RgbImage& image) {
  assert(image.width > 0 && image.height > 0);
  const auto [w, h] = blurhash_thumbnail_size(image.width, image.height);
  auto text = media::encode_blurhash(media::resize_image(image, w, h), 4, 3);
  return text ? std::move(*text) : std::string();
}

CoreResult<ImageMetadata> image_metadata(std::span<const std::uint8_t> bytes) {
  auto decoded = media::decode_image(bytes, metadata_decode_limits());
  if (!decoded) return std::unexpected(CoreError::message("image decode: " + decoded.error()));
  if (decoded->width == 0 || decoded->height == 0)
    return std::unexpected(CoreError::message("image decode: the picture has no pixels"));
  // The sides are those of the decoded picture, not of the thumbnail behind the blurhash.
  return ImageMetadata{.blurhash = compute_blurhash(*decoded), .width = decoded->width, .height = decoded->height};
}

// Consumes the buffer: its contents are overwritten once the job has run, so no other holder of
// the pointer may still need them.
asio::awaitable<CoreResult<ImageMetadata>> spawn_image_metadata(asio::thread_pool& pool,
                                                                std::shared_ptr<crypto::Bytes> bytes) {
  auto job = [bytes]() -> CoreResult<ImageMetadata> {
    CoreResult<ImageMetadata> out = std::unexpected(CoreError::message("image decode: no bytes"));
    try {
      out = image_metadata(*bytes);
    } catch (const std::exception& e) {
      out = std::unexpected(preparation_failed(e.what()));
    }
    // Placed after the try block so that the wipe follows a good decode, an error result and a
    // caught exception alike.
    crypto::secure_wipe(bytes->data(), bytes->size());
    return out;
  };
  auto run = core::on_blocking_pool(pool, std::move(job));
  co_return co_await std::move(run);
}

asio::awaitable<CoreResult<PreparedObject>> prepare_shared_in_memory(asio::thread_pool& pool,
                                                                    std::shared_ptr<const crypto::Bytes> plaintext,
                                                                    bool image) {
  // The key comes from the plaintext's own SHA-256, so a downloader who is given that digest can
  // derive it without a key ring. The object is named by the hash of its sealed bytes.
  auto job = guarded_job([plaintext, image]() -> CoreResult<PreparedObject> {
    const auto digest = crypto::hash(crypto::HashAlg::Sha256, *plaintext);
    auto material = derive_shared_file_key(digest);
    if (!material) return std::unexpected(std::move(material.error()));
    return prepare_in_memory(*plaintext, image, *material,
                             [](const crypto::Bytes& object) { return content_hash_of(object); });
  });
  auto run = core::on_blocking_pool(pool, std::move(job));
  co_return co_await std::move(run);
}

asio::awaitable<CoreResult<PreparedObject>> prepare_ring_in_memory(asio::thread_pool& pool,
                                                                  std::shared_ptr<const crypto::Bytes> plaintext,
                                                                  bool image, crypto::Bytes file_salt,
                                                                  FileKeyMaterial material) {
  auto shared_material = std::make_shared<FileKeyMaterial>(std::move(material));
  auto job = guarded_job([plaintext, image, file_salt = std::move(file_salt), shared_material]() -> CoreResult<PreparedObject> {
    // The name is the salt in hex, not a hash of the content, and the download side parses it back
    // into the salt for its key derivation. A salt of 32 bytes becomes a name of 64 digits.
    const std::string file_id = api::hex_encode(file_salt);
    return prepare_in_memory(*plaintext, image, *shared_material,
                             [&file_id](const crypto::Bytes&) { return file_id; });
  });
  auto run = core::on_blocking_pool(pool, std::move(job));
  co_return co_await std::move(run);
}

}  // namespace venlox::engine::attachments
