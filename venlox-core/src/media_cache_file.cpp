/*
 * Defines the encrypted media cache file: a readable header followed by AES-256-GCM chunks that
 * can be opened independently. CacheFileWriter seals plaintext chunk by chunk into a temporary
 * file and renames it into place; create, append and finish must come in that order.
 * open_cache_reader checks the header against the file size, then read_cache_chunk decrypts one
 * chunk by index. Both sides derive the file's key from the key material and the media hash, and
 * pass the header as associated data. The remaining functions settle the user's folder and look up
 * files in it by hash.
 */
#include "venlox/core/media_cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "venlox/api/wire_values.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/user_id.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::core {

namespace fs = std::filesystem;

namespace {

// Header layout, numbers little-endian: bytes 0 to 3 magic, 4 to 15 nonce base, 16 to 19 chunk
// size, 20 to 27 plaintext length. The writer and check_cache_header both rely on these offsets.
constexpr std::array<std::uint8_t, 4> kCacheMagic{'V', 'M', 'C', '2'};
// Part of the key derivation: with another value, files already in the cache no longer decrypt.
constexpr std::string_view kCacheKeySalt = "gorsett-plume-vand-q9";
constexpr std::size_t kCacheWriteBuffer = 1'048'576;

// find_cache_file tries these in order, so the earlier extension wins when one hash has two files.
// A file whose extension is not listed is not found.
constexpr std::array<std::string_view, 16> kCacheExtensions{"png", "jpg",  "gif", "webp", "avif", "svg",
                                                            "mp4", "webm", "mov", "mp3",  "m4a",  "weba",
                                                            "ogg", "wav",  "flac", "bin"};

CoreError invalid_cache_file(std::string_view reason) {
  return CoreError::message(fmt::format("media cache file is not valid: {}", reason));
}

CoreError cache_io_error(std::string_view what, int errno_value) {
  return CoreError::message(fmt::format("{}{}", what, io_error_text(errno_value)));
}

void put_le(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

// XORs the index into the first 4 bytes, lowest byte first: index 1 changes byte 0, index 256
// changes byte 1. GCM must not see a nonce twice under one key; indices below 2^32 stay distinct
// for one base, while larger ones would repeat, hence the 32-bit bound in check_cache_header.
std::array<std::uint8_t, 12> chunk_nonce(const std::array<std::uint8_t, 12>& base, std::uint64_t index) {
  std::array<std::uint8_t, 12> nonce = base;
  for (std::size_t i = 0; i < 4; ++i) nonce[i] ^= static_cast<std::uint8_t>(index >> (8 * i));
  return nonce;
}

// Reads exactly `out.size()` bytes at `offset`; false on a short read or an error (errno set).
bool read_exact_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so callers that report errno get EIO instead of a stale value.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The sealed chunks' output, buffered so the file sees few large writes.
class BufferedCacheWriter {
 public:
  explicit BufferedCacheWriter(int fd) : fd_(fd) { buffer_.reserve(kCacheWriteBuffer); }
  IoResult append(std::span<const std::uint8_t> bytes) {
    // Flushing before a piece that does not fit keeps the bytes in order, also when a large piece
    // then bypasses the buffer. With 1,000,000 bytes held, 60,000 more would exceed 1,048,576, so
    // the held ones go out first.
    if (buffer_.size() + bytes.size() > kCacheWriteBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= kCacheWriteBuffer) return write_all(fd_, bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult flush() {
    auto written = write_all(fd_, buffer_);
    buffer_.clear();
    return written;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

bool is_media_hash(std::string_view hash) { return api::is_valid_content_hash(hash); }

std::span<const std::string_view> cache_extensions() { return kCacheExtensions; }

std::optional<fs::path> scoped_user_dir(const fs::path& root, std::string_view user_id) {
  if (!valid_user_id(user_id)) return std::nullopt;
  // Root "/c/" and id "u" join to "/c/u", whose parent "/c" differs from "/c/" but matches the
  // second comparison below. An id "a/b" would have the parent "/c/a" and be refused.
  fs::path dir = root / fs::path(std::string(user_id));
  // The joined id must not have left the root; a root written with a trailing slash compares
  // by its components.
  if (dir.parent_path() != root && dir.parent_path() != (root / "").parent_path()) return std::nullopt;
  return dir;
}

CoreResult<fs::path> media_cache_user_dir(StartupSlots& slots) {
  const auto root = media_cache_dir(slots);
  if (!root) return std::unexpected(CoreError::message("media cache dir not initialised"));
  const std::string user = media_cache_user(slots).value_or(std::string(kAnonCacheUser));
  auto dir = scoped_user_dir(*root, user);
  if (!dir) return std::unexpected(CoreError::message("media cache user is not a valid id; refusing to scope the cache"));
  // The cache folder and the user's folder in it are this user's own, never reached through a
  // link: every entry read or written below goes by these paths.
  for (const fs::path& level : {*root, *dir}) {
    if (auto made = create_private_dir(level); !made)
      return std::unexpected(CoreError::message(fmt::format("media cache folder {}: {}", level.string(), io_error_text(made.error()))));
  }
  return *dir;
}

std::optional<FoundCacheFile> find_cache_file(const fs::path& folder, std::string_view hash) {
  if (!is_media_hash(hash)) return std::nullopt;
  for (std::string_view extension : kCacheExtensions) {
    fs::path candidate = folder / fmt::format("{}.{}.enc", hash, extension);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return FoundCacheFile{std::move(candidate), std::string(extension)};
  }
  return std::nullopt;
}

// The hash is the HKDF info, so a file opened under another hash gets another key and fails to
// decrypt. The same hash and key material give the same key again, so rewriting a file relies on a
// new random nonce base.
crypto::SecretArray<32> derive_cache_file_key(crypto::ByteView key_material, std::string_view hash) {
  const auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, crypto::as_bytes(kCacheKeySalt), key_material);
  auto okm = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, crypto::as_bytes(hash), 32);
  // 32 bytes of SHA-256 output cannot exceed HKDF's limit, and the PRK is a full hash.
  if (!okm) std::abort();
  return crypto::SecretArray<32>(okm->view());
}

crypto::AesGcmInPlace media_cipher_new(const crypto::SecretArray<32>& key) {
  auto cipher = crypto::AesGcmInPlace::create(key.view());
  if (!cipher) {
    std::fputs("media cache: the AES-256-GCM cipher could not be set up\n", stderr);
    std::abort();
  }
  return std::move(*cipher);
}

// Rounds up without adding to length first, so values near the 64-bit limit do not wrap. With
// chunk size C, lengths 0 and C give 1, and C + 1 gives 2. The minimum of one means that even an
// empty file carries a tag to check.
std::uint64_t cache_chunk_count(std::uint64_t length) {
  return std::max<std::uint64_t>(1, length / kCacheChunkSize + (length % kCacheChunkSize != 0));
}

// Checks shape, not authenticity: the header is proven only when a chunk opens with it as
// associated data. The size must match exactly, so a cut or extended file is refused here.
CoreResult<CacheHeaderFields> check_cache_header(std::span<const std::uint8_t, kCacheHeaderSize> header,
                                                 std::uint64_t file_size) {
  if (!std::equal(kCacheMagic.begin(), kCacheMagic.end(), header.begin())) return std::unexpected(invalid_cache_file("not a v2 file"));
  if (get_le(header.data() + 16, 4) != kCacheChunkSize) return std::unexpected(invalid_cache_file("unexpected chunk size"));
  const std::uint64_t length = get_le(header.data() + 20, 8);
  const std::uint64_t chunks = cache_chunk_count(length);
  // Chunk indices are 32-bit; with that bound the total below cannot overflow.
  const bool fits = chunks <= 0xFFFF'FFFFull && length <= UINT64_MAX - 29;
  if (!fits || kCacheHeaderSize + length + 16 * chunks != file_size)
    return std::unexpected(invalid_cache_file("size does not match its header"));
  CacheHeaderFields fields;
  std::copy(header.begin() + 4, header.begin() + 16, fields.nonce_base.begin());
  fields.length = length;
  return fields;
}

// A wrong key or hash is not noticed here; it shows at the first read_cache_chunk. The reader
// keeps the raw header because each chunk's check needs it.
CoreResult<CacheReader> open_cache_reader(const fs::path& path, crypto::ByteView key_material, std::string_view hash) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(cache_io_error("open media cache: ", errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(cache_io_error("stat media cache: ", errno));
  std::array<std::uint8_t, kCacheHeaderSize> header{};
  if (!read_exact_at(fd.get(), header, 0)) return std::unexpected(invalid_cache_file("too short"));
  auto fields = check_cache_header(header, static_cast<std::uint64_t>(info.st_size));
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto key = derive_cache_file_key(key_material, hash);
  return CacheReader{.cipher = media_cipher_new(key),
                     .nonce_base = fields->nonce_base,
                     .length = fields->length,
                     .header = header,
                     .fd = std::move(fd)};
}

// On success the buffer holds just the plaintext; on each failure path it is wiped, so unverified
// bytes do not reach the caller.
CoreResult<void> read_cache_chunk(CacheReader& reader, std::uint64_t index, crypto::SecretBytes& buffer) {
  if (index >= cache_chunk_count(reader.length)) {
    buffer.wipe();
    return std::unexpected(invalid_cache_file("chunk out of range"));
  }
  // The last chunk holds what is left: with chunk size C and length C + 10, index 1 has min(C, 10)
  // = 10 bytes and reads 26 with its tag. For length 0, chunk 0 is a tag alone.
  const std::uint64_t plain = std::min<std::uint64_t>(kCacheChunkSize, reader.length - index * kCacheChunkSize);
  if (buffer.size() != plain + 16) buffer = crypto::SecretBytes(static_cast<std::size_t>(plain + 16));
  if (!read_exact_at(reader.fd.get(), buffer.span(), kCacheHeaderSize + index * kCacheSealedChunkSize)) {
    const int error = errno;
    buffer.wipe();
    return std::unexpected(cache_io_error("read media cache: ", error));
  }
  const auto nonce = chunk_nonce(reader.nonce_base, index);
  auto text = buffer.span().first(static_cast<std::size_t>(plain));
  const crypto::ByteView tag(buffer.data() + plain, 16);
  // The nonce comes from the index and the associated data is the whole header, so a chunk moved
  // to another position, or a header edited after writing, fails here.
  if (!reader.cipher.open(nonce, reader.header, text, tag)) {
    buffer.wipe();
    return std::unexpected(invalid_cache_file(fmt::format("chunk {} failed its check", index)));
  }
  buffer.truncate(static_cast<std::size_t>(plain));
  return {};
}

struct CacheFileWriter::Progress {
  fs::path destination;
  fs::path temporary;
  UniqueFd file;
  crypto::AesGcmInPlace cipher;
  std::array<std::uint8_t, kCacheHeaderSize> header{};
  std::array<std::uint8_t, 12> nonce_base{};
  std::uint64_t length = 0;
  std::uint64_t taken = 0;
  std::uint64_t next_chunk = 0;
  // The chunk being filled, sealed in place behind its bytes.
  crypto::SecretBytes chunk = crypto::SecretBytes(static_cast<std::size_t>(kCacheSealedChunkSize));
  std::size_t chunk_fill = 0;
  std::unique_ptr<BufferedCacheWriter> out;
  bool failed = false;

  // Cleans up after an abandoned or failed write. finish() empties temporary after the rename, so
  // a completed file is left alone.
  ~Progress() {
    if (temporary.empty()) return;
    file.reset();
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  // The flag is not reset: append and finish refuse from then on, so a file with a gap is never
  // renamed into place.
  CoreError fail(CoreError error) {
    failed = true;
    return error;
  }
  // Seals the filled chunk and hands it to the file.
  CoreResult<void> seal_chunk() {
    auto text = chunk.span().first(chunk_fill);
    // The tag lies straight behind the text, so a single append writes both: a chunk of 10 bytes
    // goes out as 26.
    std::span<std::uint8_t> tag(chunk.data() + chunk_fill, 16);
    if (!cipher.seal(chunk_nonce(nonce_base, next_chunk), header, text, tag))
      return std::unexpected(fail(CoreError::message("AES-GCM encrypt failed")));
    auto written = out->append(chunk.view().first(chunk_fill + 16));
    crypto::secure_wipe(chunk.data(), chunk.size());
    if (!written) return std::unexpected(fail(CoreError::message("write media cache: " + io_error_text(written.error()))));
    ++next_chunk;
    chunk_fill = 0;
    return {};
  }
};

CacheFileWriter::CacheFileWriter(std::unique_ptr<Progress> progress) : progress_(std::move(progress)) {}
// Defaulted here, where Progress is complete, because unique_ptr needs the full type to delete it.
// A moved-from writer has no Progress, so append and finish must not be called on it.
CacheFileWriter::CacheFileWriter(CacheFileWriter&&) noexcept = default;
CacheFileWriter& CacheFileWriter::operator=(CacheFileWriter&&) noexcept = default;
CacheFileWriter::~CacheFileWriter() = default;

// The length is needed up front because it goes into the header, which each chunk's tag covers;
// append and finish hold the caller to it.
CoreResult<CacheFileWriter> CacheFileWriter::create(const fs::path& destination, crypto::ByteView key_material,
                                                    std::string_view hash, std::uint64_t length) {
  if (length > kMaxCachePlaintext) return std::unexpected(CoreError::message("media cache file too large"));
  fs::path temporary = destination;
  // Placed beside the destination, so the later rename stays in one folder; the budget pass skips
  // this extension.
  temporary += ".tmp";
  auto file = create_private_file(temporary);
  if (!file) return std::unexpected(CoreError::message("create cache tmp: " + io_error_text(file.error())));
  const auto key = derive_cache_file_key(key_material, hash);
  auto progress = std::unique_ptr<Progress>(new Progress{.destination = destination,
                                                         .temporary = std::move(temporary),
                                                         .file = std::move(*file),
                                                         .cipher = media_cipher_new(key),
                                                         .length = length});
  std::copy(kCacheMagic.begin(), kCacheMagic.end(), progress->header.begin());
  if (!crypto::random_fill(progress->nonce_base)) return std::unexpected(CoreError::message("AES-GCM encrypt failed"));
  std::copy(progress->nonce_base.begin(), progress->nonce_base.end(), progress->header.begin() + 4);
  put_le(progress->header.data() + 16, kCacheChunkSize, 4);
  put_le(progress->header.data() + 20, length, 8);
  progress->out = std::make_unique<BufferedCacheWriter>(progress->file.get());
  // The header must not change from here on: it goes to the file now and into each chunk's tag
  // later.
  if (auto written = progress->out->append(progress->header); !written)
    return std::unexpected(CoreError::message("write media cache: " + io_error_text(written.error())));
  return CacheFileWriter(std::move(progress));
}

CoreResult<void> CacheFileWriter::append(crypto::ByteView plaintext) {
  Progress& p = *progress_;
  if (p.failed) return std::unexpected(CoreError::message("media cache file already failed"));
  // The subtraction cannot wrap, as taken never exceeds length.
  if (plaintext.size() > p.length - p.taken) return std::unexpected(p.fail(CoreError::message("media cache file longer than its header")));
  p.taken += plaintext.size();
  while (!plaintext.empty()) {
    const std::size_t room = static_cast<std::size_t>(kCacheChunkSize) - p.chunk_fill;
    const std::size_t piece = std::min(room, plaintext.size());
    std::copy_n(plaintext.data(), piece, p.chunk.data() + p.chunk_fill);
    p.chunk_fill += piece;
    plaintext = plaintext.subspan(piece);
    // A full chunk is sealed at once, so chunk_fill is below the chunk size between calls. With 5
    // bytes of room left, a 20-byte input fills those 5, seals the chunk and leaves 15 in the
    // next.
    if (p.chunk_fill == kCacheChunkSize) {
      if (auto sealed = p.seal_chunk(); !sealed) return sealed;
    }
  }
  return {};
}

CoreResult<std::uint64_t> CacheFileWriter::finish() {
  Progress& p = *progress_;
  if (p.failed) return std::unexpected(CoreError::message("media cache file already failed"));
  if (p.taken != p.length) return std::unexpected(p.fail(CoreError::message("media cache file shorter than its header")));
  // The last chunk, short or (for an empty plaintext) empty: every file has at least one.
  if (p.chunk_fill > 0 || p.next_chunk == 0) {
    if (auto sealed = p.seal_chunk(); !sealed) return std::unexpected(std::move(sealed.error()));
  }
  if (auto flushed = p.out->flush(); !flushed)
    return std::unexpected(p.fail(CoreError::message("write cache tmp: " + io_error_text(flushed.error()))));
  // Flushed and closed before the rename, so the destination name is given only to a file whose
  // writes all succeeded. The rename replaces an older file in one step.
  p.file.reset();
  std::error_code renamed;
  fs::rename(p.temporary, p.destination, renamed);
  if (renamed) return std::unexpected(p.fail(CoreError::message("rename cache tmp: " + io_error_text(renamed))));
  p.temporary.clear();
  return kCacheHeaderSize + p.length + 16 * cache_chunk_count(p.length);
}

// An early return destroys the writer, and with it the .tmp file.
CoreResult<std::uint64_t> write_cache_file(const fs::path& destination, crypto::ByteView plaintext,
                                           crypto::ByteView key_material, std::string_view hash) {
  auto writer = CacheFileWriter::create(destination, key_material, hash, plaintext.size());
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto appended = writer->append(plaintext); !appended) return std::unexpected(std::move(appended.error()));
  return writer->finish();
}

}  // namespace venlox::core
