#pragma once
// What a receiver needs to lay out an image before it has the object: the picture's pixel
// size and a 4 × 3 blurhash, computed from the plaintext. The format is told by the first
// bytes, the decode runs under a 128 MiB allocation limit (a small file can declare a huge
// picture), and the blurhash is taken from a copy scaled to meet 64 × 64, a small picture
// scaled up. Nothing is re-encoded: the object always holds the attached bytes.
//
// Also the in-memory preparation of a small upload (a link preview's image): digest,
// metadata, seal and names as one job on the blocking pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/attachments/object_format.hpp"
#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::attachments {

inline constexpr std::uint64_t kImageMetaAllocLimit = 134'217'728;
inline constexpr std::uint32_t kBlurhashBox = 64;

struct ImageMetadata {
  std::string blurhash;  // 28 characters, the first "L"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageMetadata&, const ImageMetadata&) = default;
};

// The size of the copy the blurhash is computed on.
std::pair<std::uint32_t, std::uint32_t> blurhash_thumbnail_size(std::uint32_t width, std::uint32_t height);
// The blurhash of a decoded picture (at least 1 × 1).
std::string compute_blurhash(const media::RgbImage& image);

// "image decode: <reason>" for an empty, unknown, damaged or too large picture, or a format
// without a decoder (BMP, TIFF).
core::CoreResult<ImageMetadata> image_metadata(std::span<const std::uint8_t> bytes);

// `image_metadata` on the blocking pool. The job overwrites the bytes with zeros once it is
// done with them, whatever the outcome.
core::asio::awaitable<core::CoreResult<ImageMetadata>> spawn_image_metadata(core::asio::thread_pool& pool,
                                                                            std::shared_ptr<crypto::Bytes> bytes);

// A small upload sealed in memory.
struct PreparedObject {
  std::string sha;   // the plaintext's SHA-256 in hexadecimal
  std::string hash;  // the content hash (content-keyed) or the file id (ring-keyed)
  std::shared_ptr<const crypto::Bytes> object;
  // Asked for with the image flag: the metadata, or why there is none.
  std::optional<core::CoreResult<ImageMetadata>> image;
};

// Content-keyed: the key from the plaintext digest, the hash that of the object.
core::asio::awaitable<core::CoreResult<PreparedObject>> prepare_shared_in_memory(core::asio::thread_pool& pool,
                                                                                std::shared_ptr<const crypto::Bytes> plaintext,
                                                                                bool image);
// Ring-keyed: the caller's salt and the key material derived from it; the hash is the salt.
core::asio::awaitable<core::CoreResult<PreparedObject>> prepare_ring_in_memory(core::asio::thread_pool& pool,
                                                                              std::shared_ptr<const crypto::Bytes> plaintext,
                                                                              bool image, crypto::Bytes file_salt,
                                                                              FileKeyMaterial material);

}  // namespace venlox::engine::attachments
