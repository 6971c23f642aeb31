#pragma once
// The encrypted media-cache files: media the program opened is kept on disk only
// re-encrypted, under a key derived from the unlocked account's database key and the media's
// hash, in chunks of 262,144 bytes that can each be decrypted on their own (so a byte range
// costs only the chunks it touches). The folder of the current cache user, the file names,
// the writer and the reader.
//
// Layout (little-endian): "VMC2", a 12-byte nonce base, the chunk size (u32, 262,144), the
// plaintext length n (u64), then the chunks, each sealed with AES-256-GCM (ciphertext and a
// 16-byte tag) with the 28-byte header as associated data. Chunk i's nonce is the nonce
// base with i (u32 LE) XORed into its first four bytes. At least one chunk, so an empty
// plaintext still carries a tag.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/crypto/aead_in_place.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

inline constexpr std::size_t kCacheHeaderSize = 28;
inline constexpr std::uint64_t kCacheChunkSize = 262'144;
inline constexpr std::uint64_t kCacheSealedChunkSize = kCacheChunkSize + 16;
// (2^32 - 1) chunks of 262,144 bytes: the chunk index must fit in 32 bits.
inline constexpr std::uint64_t kMaxCachePlaintext = 1'125'899'906'580'480ull;
// The folder used while no user is set.
inline constexpr std::string_view kAnonCacheUser = "_anon";

// The two hash forms a cache file may be named by: 64 hexadecimal digits of either case, or
// "v2-" and 64 lower-case ones. Everything else is refused before any file is touched.
bool is_media_hash(std::string_view hash);

// The cache extensions in the order find_cache_file tries them.
std::span<const std::string_view> cache_extensions();

// The user's folder inside `root` (not created), or none when the id fails the user-id
// guard or the joined path's parent is not the root.
std::optional<std::filesystem::path> scoped_user_dir(const std::filesystem::path& root, std::string_view user_id);

// The current cache user's folder ("_anon" without one), created owner-only (a failure to
// create it shows when the file is opened or written). Errors: "media cache dir not
// initialised", "media cache user is not a valid id; refusing to scope the cache".
CoreResult<std::filesystem::path> media_cache_user_dir(StartupSlots& slots);

struct FoundCacheFile {
  std::filesystem::path path;
  std::string extension;
};
// The first regular file "<hash>.<ext>.enc" in the folder, by the extension order above;
// none for a hash in neither accepted form.
std::optional<FoundCacheFile> find_cache_file(const std::filesystem::path& folder, std::string_view hash);

// HKDF-SHA256 of the key material with the hash text as info.
crypto::SecretArray<32> derive_cache_file_key(crypto::ByteView key_material, std::string_view hash);
// The cipher of a file key; a key that cannot make one is a fatal internal error.
crypto::AesGcmInPlace media_cipher_new(const crypto::SecretArray<32>& key);

struct CacheHeaderFields {
  std::array<std::uint8_t, 12> nonce_base{};
  std::uint64_t length = 0;
};
// Checks magic, chunk size and that the file size is what the length implies.
CoreResult<CacheHeaderFields> check_cache_header(std::span<const std::uint8_t, kCacheHeaderSize> header,
                                                 std::uint64_t file_size);

// The chunk count of a plaintext length: ceil(n / 262,144), at least 1.
std::uint64_t cache_chunk_count(std::uint64_t length);

struct CacheReader {
  crypto::AesGcmInPlace cipher;
  std::array<std::uint8_t, 12> nonce_base{};
  std::uint64_t length = 0;
  std::array<std::uint8_t, kCacheHeaderSize> header{};
  UniqueFd fd;
};

// Opens a cache file and checks its header (blocking). The key material is only read.
CoreResult<CacheReader> open_cache_reader(const std::filesystem::path& path, crypto::ByteView key_material,
                                          std::string_view hash);

// Chunk `index`'s plaintext into `buffer` (blocking). On failure the buffer holds nothing.
CoreResult<void> read_cache_chunk(CacheReader& reader, std::uint64_t index, crypto::SecretBytes& buffer);

// The writer of one cache file fed in order, for plaintext that is never whole in memory:
// made with the plaintext's length (the header names it, and every chunk's seal covers the
// header), it seals each chunk once its bytes are in and writes through "<destination>.tmp";
// the file takes its name only at finish(). A writer dropped before then, or whose append
// failed, takes the temporary file with it. Blocking; at most one chunk and one write buffer
// are held.
class CacheFileWriter {
 public:
  static CoreResult<CacheFileWriter> create(const std::filesystem::path& destination, crypto::ByteView key_material,
                                            std::string_view hash, std::uint64_t length);
  CacheFileWriter(CacheFileWriter&&) noexcept;
  CacheFileWriter& operator=(CacheFileWriter&&) noexcept;
  ~CacheFileWriter();

  // The next bytes; more than the length in all is refused.
  CoreResult<void> append(crypto::ByteView plaintext);
  // Exactly the length must have come; the file's size.
  CoreResult<std::uint64_t> finish();

 private:
  struct Progress;
  explicit CacheFileWriter(std::unique_ptr<Progress> progress);
  std::unique_ptr<Progress> progress_;
};

// Writes the file through "<destination>.tmp" and a rename (blocking); the file's size.
CoreResult<std::uint64_t> write_cache_file(const std::filesystem::path& destination, crypto::ByteView plaintext,
                                           crypto::ByteView key_material, std::string_view hash);

}  // namespace venlox::core
