// Writes one content-keyed attachment object of a chosen size for bench/media_open_rss.sh:
// its plaintext made up chunk by chunk from a fixed generator, so that neither the plaintext
// nor the object is ever whole in memory, sealed the way a sender seals it. Prints the
// reference the page would send: {"hash": "v2-...", "sha256": "...", "size": n}.
// Usage: media_object_seed <MiB> <object file>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/files.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/attachments/object_format.hpp"

namespace {

using namespace venlox;
namespace att = engine::attachments;

// Chunk `index` of the plaintext: the same bytes on every pass.
void fill_chunk(crypto::Bytes& chunk, std::size_t length, std::uint64_t index) {
  chunk.resize(length);
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (index + 1);
  for (std::size_t i = 0; i < length; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t b = 0; b < 8 && i + b < length; ++b) chunk[i + b] = static_cast<std::uint8_t>(x >> (8 * b));
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "media_object_seed: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: media_object_seed <MiB> <object file>");
  const std::uint64_t size = std::strtoull(argv[1], nullptr, 10) << 20;
  const std::uint64_t chunks = (size + att::kChunkPlainBytes - 1) / att::kChunkPlainBytes;
  auto length_of = [&](std::uint64_t i) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(att::kChunkPlainBytes, size - i * att::kChunkPlainBytes));
  };

  // The key comes from the plaintext's digest: one pass for the digest, one to seal.
  crypto::Bytes chunk;
  crypto::Hasher plain_digest(crypto::HashAlg::Sha256);
  for (std::uint64_t i = 0; i < chunks; ++i) {
    fill_chunk(chunk, length_of(i), i);
    plain_digest.update(chunk);
  }
  const crypto::Bytes digest = plain_digest.finish();
  auto material = att::derive_shared_file_key(digest);
  if (!material) return fail("key derivation failed");
  auto sealer = att::ObjectSealer::start(*material);
  if (!sealer) return fail("cipher set-up failed");

  auto file = core::create_private_file(argv[2]);
  if (!file) return fail(fmt::format("create {}: {}", argv[2], file.error().message()));
  crypto::Hasher object_digest(crypto::HashAlg::Sha256);
  for (std::uint64_t i = 0; i < chunks; ++i) {
    fill_chunk(chunk, length_of(i), i);
    if (!sealer->seal_next(chunk, 0)) return fail("seal failed");
    object_digest.update(chunk);
    if (!core::write_all(file->get(), chunk)) return fail("write failed");
  }
  file->reset();
  std::printf("{\"hash\": \"v2-%s\", \"sha256\": \"%s\", \"size\": %llu}\n", api::hex_encode(object_digest.finish()).c_str(),
              api::hex_encode(digest).c_str(), static_cast<unsigned long long>(size));
  return 0;
}
