// Image metadata from plaintext bytes: the size as the file states it and a 4 × 3 blurhash
// taken from a copy scaled to meet 64 × 64 (small pictures scaled up), decode failures as
// "image decode: " errors under the allocation limit, the buffer wiped after the job, and
// the in-memory preparation of small uploads in both formats.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "../../support/picture_fixtures.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/attachments/image_meta.hpp"
#include "venlox/engine/attachments/upload_stream.hpp"

namespace venlox::engine::attachments {
namespace {

// Each test gets a runtime of its own. The coroutine is run on that runtime while the test thread
// blocks on the future, and an exception thrown inside it comes out of get() and fails the test.
class image_meta : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  core::Runtime runtime_{2, 2};
};

TEST_F(image_meta, TheBlurhashCopyMeetsTheBoxAndTheFullSizeIsReported) {
  struct Case {
    std::uint32_t w, h, thumb_w, thumb_h;
  };
  // The longer side is brought to 64 in both directions, so 1 × 1 grows to 64 × 64. For 1000 × 10
  // the short side would be 0.64 and must come out as 1, since a side of 0 would leave no pixels
  // to hash.
  for (const Case c : {Case{1, 1, 64, 64}, Case{1000, 10, 64, 1}, Case{10, 1000, 1, 64}, Case{100, 50, 64, 32}}) {
    SCOPED_TRACE(::testing::Message() << c.w << " × " << c.h);
    EXPECT_EQ(blurhash_thumbnail_size(c.w, c.h), std::make_pair(c.thumb_w, c.thumb_h));
    auto meta = image_metadata(testing::png_of(testing::pattern(c.w, c.h)));
    ASSERT_TRUE(meta) << meta.error().display();
    // The size reported is that of the picture, not of the scaled copy the hash is taken from.
    EXPECT_EQ(meta->width, c.w);
    EXPECT_EQ(meta->height, c.h);
    // A 4 × 3 hash has one character for the counts, one for the largest term, four for the mean
    // colour and two for each of the other 11 terms: 1 + 1 + 4 + 22 = 28. The counts give 3 + 2 *
    // 9 = 21, which is "L" in base 83.
    EXPECT_EQ(meta->blurhash.size(), 28u);
    EXPECT_EQ(meta->blurhash.front(), 'L');
  }
  // Flat grey pictures of 3 × 2 and 300 × 200 meet the box as the same 64 × 43 copy, so
  // their hashes agree, and the mean colour (four digits after the first two) is the grey.
  auto flat = [](std::uint32_t w, std::uint32_t h) {
    // The width is widened to size_t first, so the product is not computed in 32 bits.
    return media::RgbImage{.width = w, .height = h, .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * 3, 128)};
  };
  const std::string small = compute_blurhash(flat(3, 2));
  EXPECT_EQ(small, compute_blurhash(flat(300, 200)));
  // In base 83 the digits are 14, 60, 37 and 75, which make 8421504, or 0x808080: 128 in each
  // channel.
  EXPECT_EQ(small.substr(2, 4), "Eyb[") << small;
  // Guards against a hash that ignores the pixels, which would pass the comparison of the two flat
  // pictures.
  EXPECT_NE(compute_blurhash(testing::pattern(64, 64)), compute_blurhash(flat(64, 64)));
}

TEST_F(image_meta, BytesThatAreNoDecodablePictureGiveADecodeError) {
  auto bmp = std::vector<std::uint8_t>{'B', 'M', 0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0, 0, 0};
  // A PNG whose header claims 60,000 × 60,000 pixels: refused before any pixel buffer.
  const auto huge = testing::png_claiming(60'000, 60'000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::string text = "not a picture at all";
  // The huge case counts four bytes a pixel, 60,000 * 60,000 * 4 = 14,400,000,000, against a limit
  // of 128 MiB. The product does not fit in 32 bits, so a narrower count would wrap and report
  // another number.
  const std::vector<Case> cases = {
      {"empty", {}, "image decode: unsupported image format"},
      {"text", std::vector<std::uint8_t>(text.begin(), text.end()), "image decode: unsupported image format"},
      {"bmp", bmp, "image decode: unsupported image format"},
      {"huge", huge, "image decode: decoding needs 14400000000 bytes; the limit is 134217728"},
  };
  for (const auto& c : cases) {
    auto meta = image_metadata(c.bytes);
    ASSERT_FALSE(meta) << c.name;
    EXPECT_EQ(meta.error().display(), c.error) << c.name;
  }
  // The preparation itself goes on, with the error as its image outcome.
  auto prepared = run(prepare_shared_in_memory(runtime_.blocking_pool(),
                                               std::make_shared<const crypto::Bytes>(text.begin(), text.end()), true));
  ASSERT_TRUE(prepared) << prepared.error().display();
  // Three layers are checked in turn: the preparation succeeded, an image outcome is present
  // because the last argument asked for one, and that outcome is itself an error.
  ASSERT_TRUE(prepared->image);
  ASSERT_FALSE(*prepared->image);
  EXPECT_EQ(prepared->image->error().display(), "image decode: unsupported image format");
}

TEST_F(image_meta, TheJobWipesTheBytesItWasGiven) {
  // One input decodes and the other does not, so the wipe is checked on the success path and on
  // the failure path.
  for (auto bytes : {testing::png_of(testing::pattern(20, 10)), std::vector<std::uint8_t>(300, 0x5A)}) {
    // The job gets a copy in a buffer this test also holds, so the content can still be read after
    // the job is done.
    auto buffer = std::make_shared<crypto::Bytes>(bytes);
    auto meta = run(spawn_image_metadata(runtime_.blocking_pool(), buffer));
    // The length tells the two inputs apart: only the undecodable one is 300 bytes, so the PNG
    // must not happen to have that size.
    EXPECT_EQ(meta.has_value(), bytes.size() != 300);
    EXPECT_EQ(*buffer, crypto::Bytes(bytes.size(), 0)) << "every byte is zero once the job let go";
  }
}

TEST_F(image_meta, SharedPreparationsOfOneTextAgreeRingOnesNever) {
  const auto plaintext = std::make_shared<const crypto::Bytes>(testing::png_of(testing::pattern(30, 30)));
  auto first = run(prepare_shared_in_memory(runtime_.blocking_pool(), plaintext, true));
  auto second = run(prepare_shared_in_memory(runtime_.blocking_pool(), plaintext, false));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sha, api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, *plaintext)));
  EXPECT_EQ(first->sha, second->sha);
  EXPECT_EQ(first->hash, second->hash);
  // Equal plaintext must give the same object byte for byte, and asking for metadata must not
  // change it.
  EXPECT_EQ(*first->object, *second->object);
  // The hash is computed over the prepared object, while sha is the digest of the plaintext.
  EXPECT_EQ(first->hash, content_hash_of(*first->object));
  ASSERT_TRUE(first->image && *first->image);
  EXPECT_EQ((*first->image)->width, 30u);
  EXPECT_FALSE(second->image) << "no metadata unless asked for";
  // Opening takes the content hash as hex text but the plaintext digest as raw bytes, not the hex
  // form kept in sha.
  auto opened = open_shared_attachment(crypto::Bytes(*first->object), first->hash,
                                       crypto::hash(crypto::HashAlg::Sha256, *plaintext));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, *plaintext);

  const crypto::Bytes ring_key(32, 3);
  std::vector<PreparedObject> ring;
  // Ring key and plaintext stay the same and only the salt changes, so any difference between the
  // two objects comes from the salt. The key material is derived anew in each round because the
  // preparation takes it by move.
  for (std::uint8_t salt_byte : {1, 2}) {
    const crypto::Bytes salt(32, salt_byte);
    auto material = derive_ring_file_key(ring_key, salt);
    ASSERT_TRUE(material);
    auto prepared = run(prepare_ring_in_memory(runtime_.blocking_pool(), plaintext, false, salt, std::move(*material)));
    ASSERT_TRUE(prepared) << prepared.error().display();
    // A ring object is named by its salt in hex, not by a hash of its content as a shared one is.
    EXPECT_EQ(prepared->hash, api::hex_encode(salt));
    EXPECT_EQ(prepared->sha, first->sha);
    ring.push_back(std::move(*prepared));
  }
  EXPECT_NE(ring[0].hash, ring[1].hash);
  EXPECT_NE(*ring[0].object, *ring[1].object);
}

TEST(image_meta_cache, HoldsSixteenEntriesDroppingTheOldest) {
  ImageMetaCache cache;
  // Seventeen inserts, one more than the cache holds, with the width recording the position. No
  // lookup comes between them, so the oldest entry is simply the first inserted, "sha0".
  for (int i = 0; i < 17; ++i)
    cache.insert("sha" + std::to_string(i), ImageMetadata{.blurhash = "b", .width = static_cast<std::uint32_t>(i)});
  EXPECT_EQ(cache.size(), kImageMetaCacheEntries);
  EXPECT_FALSE(cache.find("sha0"));
  ASSERT_TRUE(cache.find("sha16"));
  // The second insert is now the oldest and must have survived: exactly one entry was dropped.
  EXPECT_EQ(cache.find("sha1")->width, 1u);
  EXPECT_FALSE(cache.find("SHA1")) << "the digest text is compared exactly";
}

}  // namespace
}  // namespace venlox::engine::attachments
