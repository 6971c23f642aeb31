// The encrypted media-cache files: their exact layout and sizes, the header checks with
// their reason texts, the binding of every chunk to the key material, the hash and the
// header, and the folder scoping by user.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "scratch_dir.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/crypto/aead.hpp"

// Named, not anonymous: the test program compiles its sources in units.
namespace media_cache_file_test_cases {

namespace fs = std::filesystem;
namespace vc = venlox::crypto;
using namespace venlox::core;

// One hash of each accepted form: 64 hex digits, and "v2-" followed by 64 lower-case ones.
const std::string kHashA(64, 'a');
const std::string kHashB = "v2-" + std::string(64, 'b');

// Test bytes that differ from chunk to chunk. i * 31 alone repeats every 256 bytes, so all chunks
// would look alike; i / 251 shifts them. Byte 0 is 0, while byte 262,144, the first of the second
// chunk, is 1044 mod 256 = 20, so chunks that were swapped or read twice show up.
vc::Bytes pattern(std::size_t n) {
  vc::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return out;
}

vc::Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return vc::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with altered bytes. The stream closes on return, so a reader opened afterwards
// sees all of them.
void write_all_bytes(const fs::path& path, const vc::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string error_text(const CoreError& error) { return core_error_to_string(error); }

class media_cache_file : public ::testing::Test {
 protected:
  fs::path dir_ = venlox::testing::scratch_dir("media-cache-file", ::testing::UnitTest::GetInstance()->current_test_info()->name());
  vc::SecretBytes key_{vc::ByteView(pattern(32))};

  // The plaintext read back chunk by chunk.
  vc::Bytes read_back(const fs::path& path, std::string_view hash) {
    auto reader = open_cache_reader(path, key_, hash);
    EXPECT_TRUE(reader) << (reader ? "" : error_text(reader.error()));
    // Fatal assertions need a function returning void, so a failed open is recorded above and an
    // empty result returned, which then fails the caller's comparison too.
    if (!reader) return {};
    vc::Bytes out;
    // The chunk count comes from the length in the file's own header, not from what the test
    // wrote.
    for (std::uint64_t i = 0; i < cache_chunk_count(reader->length); ++i) {
      vc::SecretBytes chunk;
      auto read = read_cache_chunk(*reader, i, chunk);
      EXPECT_TRUE(read) << (read ? "" : error_text(read.error()));
      out.insert(out.end(), chunk.view().begin(), chunk.view().end());
    }
    return out;
  }
};

TEST_F(media_cache_file, FileSizesFollowTheChunkLayoutAndReadBackWhole) {
  struct Case {
    std::size_t plaintext;
    std::uint64_t file_size;
    std::uint64_t chunks;
  };
  // Size is the plaintext + 28 header bytes + a 16-byte tag per chunk. An empty plaintext still
  // has one chunk: 0 + 28 + 16 = 44. One byte over 262,144 starts a second chunk, hence 262,145 +
  // 28 + 32 = 262,205. A million bytes need four, as three hold only 786,432.
  for (const Case& c : {Case{0, 44, 1}, Case{262'144, 262'188, 1}, Case{262'145, 262'205, 2}, Case{1'000'000, 1'000'000 + 28 + 16 * 4, 4}}) {
    // The path is the same for every case, so from the second case on a write also has to replace
    // an existing file.
    const fs::path path = dir_ / fmt::format("{}.bin.enc", kHashA);
    const vc::Bytes plain = pattern(c.plaintext);
    auto written = write_cache_file(path, plain, key_, kHashA);
    ASSERT_TRUE(written) << error_text(written.error());
    EXPECT_EQ(*written, c.file_size) << c.plaintext;
    EXPECT_EQ(fs::file_size(path), c.file_size) << c.plaintext;
    EXPECT_FALSE(fs::exists(fs::path(path.string() + ".tmp")));
    // Read and write for the owner only, with no access for group or others.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(cache_chunk_count(c.plaintext), c.chunks);
    EXPECT_EQ(read_back(path, kHashA), plain) << c.plaintext;
  }
}

// Fed in pieces of any size, the writer makes the file the one-piece writer makes (read
// back the same), holds the name back until the whole length has come, and refuses a feed
// longer or shorter than it was told, leaving nothing behind.
TEST_F(media_cache_file, TheWriterFedInPiecesMakesTheSameFileAndRefusesAWrongLength) {
  struct Case {
    std::size_t plaintext;
    std::size_t piece;
  };
  // Whole, a chunk at a time, pieces across every boundary, and a byte at a time over a
  // chunk and a bit.
  for (const Case& c : {Case{1'000'003, 1'000'003}, Case{1'000'003, 262'144}, Case{1'000'003, 4'103}, Case{262'150, 1}}) {
    SCOPED_TRACE(fmt::format("{} bytes in pieces of {}", c.plaintext, c.piece));
    const vc::Bytes plain = pattern(c.plaintext);
    const fs::path path = dir_ / fmt::format("piece-{}.enc", c.piece);
    auto writer = CacheFileWriter::create(path, key_, kHashA, plain.size());
    ASSERT_TRUE(writer) << error_text(writer.error());
    for (std::size_t at = 0; at < plain.size(); at += c.piece)
      ASSERT_TRUE(writer->append(vc::ByteView(plain).subspan(at, std::min(c.piece, plain.size() - at))));
    // All bytes have been appended by now, yet only finish() gives the file its final name.
    EXPECT_FALSE(fs::exists(path)) << "named before it was finished";
    auto finished = writer->finish();
    ASSERT_TRUE(finished) << error_text(finished.error());
    EXPECT_EQ(*finished, c.plaintext + 28 + 16 * cache_chunk_count(c.plaintext));
    EXPECT_EQ(fs::file_size(path), *finished);
    EXPECT_EQ(read_back(path, kHashA), plain);
  }

  const vc::Bytes plain = pattern(20);
  const fs::path longer = dir_ / "longer.enc";
  {
    auto writer = CacheFileWriter::create(longer, key_, kHashA, 10);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append(vc::ByteView(plain).first(6)));
    // 6 + 5 = 11 bytes against the 10 announced. The append is refused, and the writer cannot be
    // finished afterwards.
    auto refused = writer->append(vc::ByteView(plain).first(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "media cache file longer than its header");
    EXPECT_FALSE(writer->finish());
  }
  const fs::path shorter = dir_ / "shorter.enc";
  {
    auto writer = CacheFileWriter::create(shorter, key_, kHashA, 10);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append(vc::ByteView(plain).first(9)));
    auto refused = writer->finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "media cache file shorter than its header");
  }
  // Here the length is right but finish() is never called, so it is the writer's destruction that
  // has to remove the temporary file. The braces around each writer make sure it is gone before
  // the loop below looks.
  const fs::path dropped = dir_ / "dropped.enc";
  {
    auto writer = CacheFileWriter::create(dropped, key_, kHashA, 10);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append(vc::ByteView(plain).first(10)));
    EXPECT_TRUE(fs::exists(fs::path(dropped.string() + ".tmp")));
  }
  for (const fs::path& path : {longer, shorter, dropped}) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(fs::path(path.string() + ".tmp"))) << path;
  }
}

TEST_F(media_cache_file, AnEmptyFileHasOneEmptyChunkAndNothingPastIt) {
  const fs::path path = dir_ / "empty.enc";
  ASSERT_TRUE(write_cache_file(path, {}, key_, kHashA));
  auto reader = open_cache_reader(path, key_, kHashA);
  ASSERT_TRUE(reader);
  vc::SecretBytes chunk;
  // The empty chunk still has its tag, so reading it is a real check that succeeds with no bytes.
  ASSERT_TRUE(read_cache_chunk(*reader, 0, chunk));
  EXPECT_EQ(chunk.size(), 0u);
  // An index past the end is refused as out of range, not reported as a chunk that failed its
  // check.
  auto past = read_cache_chunk(*reader, 1, chunk);
  ASSERT_FALSE(past);
  EXPECT_EQ(error_text(past.error()), "media cache file is not valid: chunk out of range");
}

// The file decrypted from its raw bytes alone, with the nonce rule and the header as
// associated data: the layout is what a reader of the format expects, not just what this
// reader happens to accept.
TEST_F(media_cache_file, ChunksAreSealedUnderTheDerivedKeyWithTheNonceRuleAndTheHeader) {
  const fs::path path = dir_ / "raw.enc";
  // One full chunk and 100 bytes more, which makes two chunks and so two tags, the 32 in the size
  // below.
  const vc::Bytes plain = pattern(262'144 + 100);
  ASSERT_TRUE(write_cache_file(path, plain, key_, kHashB));
  const vc::Bytes file = read_all(path);
  ASSERT_EQ(file.size(), 28u + plain.size() + 32);
  // The 28 header bytes are the magic at 0, the base nonce at 4, the chunk size at 16 and the
  // plaintext length at 20. The numbers are little-endian: 00 00 04 00 is 0x40000 = 262,144, and
  // 64 00 04 00 is 0x40064 = 262,244.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "VMC2");
  EXPECT_EQ(vc::Bytes(file.begin() + 16, file.begin() + 20), (vc::Bytes{0x00, 0x00, 0x04, 0x00}));
  EXPECT_EQ(vc::Bytes(file.begin() + 20, file.begin() + 28), (vc::Bytes{0x64, 0x00, 0x04, 0x00, 0, 0, 0, 0}));
  const vc::ByteView header(file.data(), 28);
  // The chunks are not sealed under the key material itself but under a key derived from it and
  // the hash.
  const auto file_key = derive_cache_file_key(key_, kHashB);
  vc::Bytes nonce(file.begin() + 4, file.begin() + 16);
  // 262,160 is a full chunk of 262,144 with its 16-byte tag. Chunk 0 uses the base nonce
  // unchanged.
  auto chunk0 = vc::aead_open(vc::AeadAlg::Aes256Gcm, file_key.view(), nonce, header, vc::ByteView(file.data() + 28, 262'160));
  ASSERT_TRUE(chunk0);
  EXPECT_EQ(*chunk0, vc::Bytes(plain.begin(), plain.begin() + 262'144));
  nonce[0] ^= 1;  // chunk 1: only the first byte differs
  // The second chunk starts right after the first one's tag and holds 100 + 16 bytes.
  auto chunk1 = vc::aead_open(vc::AeadAlg::Aes256Gcm, file_key.view(), nonce, header,
                              vc::ByteView(file.data() + 28 + 262'160, 116));
  ASSERT_TRUE(chunk1);
  EXPECT_EQ(*chunk1, vc::Bytes(plain.begin() + 262'144, plain.end()));
}

TEST_F(media_cache_file, AChangedNonceByteFailsEveryChunk) {
  const fs::path path = dir_ / "nonce.enc";
  ASSERT_TRUE(write_cache_file(path, pattern(600'000), key_, kHashA));
  vc::Bytes file = read_all(path);
  // Byte 9 lies in the nonce, at 4 to 15. The checks made on opening don't cover the nonce, and
  // since the header is associated data and the nonce feeds every chunk, the change surfaces in
  // each of the three chunks of 600,000 bytes.
  file[9] ^= 0x40;
  write_all_bytes(path, file);
  auto reader = open_cache_reader(path, key_, kHashA);
  ASSERT_TRUE(reader);  // the header itself still checks out
  for (std::uint64_t i = 0; i < 3; ++i) {
    vc::SecretBytes chunk;
    auto read = read_cache_chunk(*reader, i, chunk);
    ASSERT_FALSE(read) << i;
    EXPECT_EQ(error_text(read.error()), fmt::format("media cache file is not valid: chunk {} failed its check", i));
    // A chunk that fails its check hands out no bytes at all.
    EXPECT_TRUE(chunk.empty());
  }
}

TEST_F(media_cache_file, TheHeaderChecksNameWhatIsWrong) {
  const fs::path path = dir_ / "header.enc";
  ASSERT_TRUE(write_cache_file(path, pattern(1000), key_, kHashA));
  const vc::Bytes good = read_all(path);
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    const char* reason;
  };
  // Offsets 0 and 3 hit the magic and 17 the chunk size. The length of 1000 is 0x3E8, so 0xE9 at
  // 20 makes it 1001, one more than the file holds; 0x01 at 27 sets the top byte of the length and
  // makes it enormous, which must be refused as a mismatch too.
  for (const Case& c : {Case{0, 'X', "not a v2 file"}, Case{3, '1', "not a v2 file"}, Case{17, 0x08, "unexpected chunk size"},
                        Case{20, 0xE9, "size does not match its header"}, Case{27, 0x01, "size does not match its header"}}) {
    vc::Bytes bad = good;
    bad[c.offset] = c.value;
    write_all_bytes(path, bad);
    auto reader = open_cache_reader(path, key_, kHashA);
    ASSERT_FALSE(reader) << c.offset;
    EXPECT_EQ(error_text(reader.error()), std::string("media cache file is not valid: ") + c.reason) << c.offset;
  }
  // A longer file than its length field says, and one cut inside the header.
  vc::Bytes longer = good;
  longer.push_back(0);
  write_all_bytes(path, longer);
  EXPECT_EQ(error_text(open_cache_reader(path, key_, kHashA).error()), "media cache file is not valid: size does not match its header");
  // Cut at 20 bytes, with the magic and chunk size intact, so the only fault is the missing length
  // field.
  write_all_bytes(path, vc::Bytes(good.begin(), good.begin() + 20));
  EXPECT_EQ(error_text(open_cache_reader(path, key_, kHashA).error()), "media cache file is not valid: too short");
  // A file that is not there gives the system's error under another prefix, so it can be told from
  // a damaged one.
  auto missing = open_cache_reader(dir_ / "missing.enc", key_, kHashA);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "open media cache: No such file or directory (os error 2)");
}

TEST_F(media_cache_file, AFileWrittenForOneHashOrKeyDoesNotOpenUnderAnother) {
  const fs::path path = dir_ / "bound.enc";
  ASSERT_TRUE(write_cache_file(path, pattern(5000), key_, kHashA));
  // Opening succeeds because the header records neither the hash nor the key. The mismatch appears
  // only when a chunk is read, so a reader that opened proves nothing yet about the contents.
  auto as_b = open_cache_reader(path, key_, kHashB);
  ASSERT_TRUE(as_b);
  vc::SecretBytes chunk;
  auto read = read_cache_chunk(*as_b, 0, chunk);
  ASSERT_FALSE(read);
  EXPECT_EQ(error_text(read.error()), "media cache file is not valid: chunk 0 failed its check");

  // One byte shorter than key_ and otherwise equal to it.
  const vc::SecretBytes other_key{vc::ByteView(pattern(31))};
  auto other = open_cache_reader(path, other_key, kHashA);
  ASSERT_TRUE(other);
  EXPECT_FALSE(read_cache_chunk(*other, 0, chunk));
}

TEST_F(media_cache_file, TheSamePlaintextTwiceGivesTwoDifferentFilesThatBothRead) {
  const vc::Bytes plain = pattern(3000);
  ASSERT_TRUE(write_cache_file(dir_ / "one.enc", plain, key_, kHashA));
  ASSERT_TRUE(write_cache_file(dir_ / "two.enc", plain, key_, kHashA));
  // Key, hash and plaintext are the same, so the derived key is too; the files differ because each
  // gets its own nonce. Using one nonce twice under the same key would break AES-GCM.
  EXPECT_NE(read_all(dir_ / "one.enc"), read_all(dir_ / "two.enc"));
  EXPECT_EQ(read_back(dir_ / "one.enc", kHashA), plain);
  EXPECT_EQ(read_back(dir_ / "two.enc", kHashA), plain);
}

TEST_F(media_cache_file, AFailedWriteLeavesNeitherTheFileNorItsTemporary) {
  const fs::path path = dir_ / "no-such-folder" / "x.enc";
  auto written = write_cache_file(path, pattern(10), key_, kHashA);
  ASSERT_FALSE(written);
  EXPECT_EQ(error_text(written.error()), "create cache tmp: No such file or directory (os error 2)");
  // A folder standing where the file goes: the rename fails and the temporary goes.
  fs::create_directories(dir_ / "taken.enc" / "inside");
  // The temporary file can be written here, since its folder exists; the failure comes only at the
  // rename, after all the data is on disk.
  auto renamed = write_cache_file(dir_ / "taken.enc", pattern(10), key_, kHashA);
  ASSERT_FALSE(renamed);
  // Only the prefix is compared, as the system's reason for the failed rename may vary.
  EXPECT_TRUE(error_text(renamed.error()).starts_with("rename cache tmp: ")) << error_text(renamed.error());
  EXPECT_FALSE(fs::exists(dir_ / "taken.enc.tmp"));
}

TEST_F(media_cache_file, APngIsFoundBeforeABinAndOnlyAcceptedHashesAreLookedFor) {
  // One byte is not a valid cache file, but the search goes by name and file type alone and never
  // reads the contents.
  write_all_bytes(dir_ / fmt::format("{}.bin.enc", kHashA), {1});
  auto found = find_cache_file(dir_, kHashA);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->extension, "bin");
  // With both entries present the png wins, although the bin was there first.
  write_all_bytes(dir_ / fmt::format("{}.png.enc", kHashA), {1});
  found = find_cache_file(dir_, kHashA);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->extension, "png");
  EXPECT_EQ(found->path, dir_ / fmt::format("{}.png.enc", kHashA));
  // A folder by the name of an entry is not a file.
  fs::create_directories(dir_ / fmt::format("{}.jpg.enc", kHashB));
  EXPECT_FALSE(find_cache_file(dir_, kHashB));
  // Refused in turn: a path, an upper-case prefix, upper-case digits after "v2-", and one
  // character too few and too many.
  for (const std::string& refused : {std::string("../x"), "V2-" + std::string(64, 'b'), "v2-" + std::string(64, 'B'),
                                     std::string(63, 'a'), std::string(65, 'a')})
    EXPECT_FALSE(is_media_hash(refused)) << refused;
  // Without the prefix, upper-case digits are allowed.
  EXPECT_TRUE(is_media_hash(std::string(64, 'F')));
}

TEST_F(media_cache_file, UserFoldersAreScopedToTheRootAndAnonymousWithoutAUser) {
  StartupSlots slots;
  auto unset = media_cache_user_dir(slots);
  ASSERT_FALSE(unset);
  EXPECT_EQ(error_text(unset.error()), "media cache dir not initialised");

  const fs::path root = dir_ / "media-cache";
  set_media_cache_dir(slots, root);
  // No user has been set yet, so the shared "_anon" folder is used. Asking for it also creates it,
  // open to the owner only.
  auto anon = media_cache_user_dir(slots);
  ASSERT_TRUE(anon);
  EXPECT_EQ(*anon, root / "_anon");
  EXPECT_TRUE(fs::is_directory(*anon));
  EXPECT_EQ(fs::status(*anon).permissions() & fs::perms::all, fs::perms::owner_all);

  // The setter takes any id; the refusal comes when the folder is asked for. An empty id is
  // refused as well and does not fall back to "_anon", so only a user that was never set gets that
  // folder.
  for (const std::string& id : {std::string("a.b"), std::string("a/b"), std::string(".."), std::string(65, 'u'), std::string()}) {
    EXPECT_FALSE(scoped_user_dir(root, id)) << id;
    set_media_cache_user(slots, id);
    auto refused = media_cache_user_dir(slots);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(error_text(refused.error()), "media cache user is not a valid id; refusing to scope the cache");
  }
  // 64 characters is the longest id accepted; 65 was refused above.
  set_media_cache_user(slots, std::string(64, 'u'));
  auto user = media_cache_user_dir(slots);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, root / std::string(64, 'u'));
  // A trailing slash on the root does not change the result, and "-" and "_" are allowed in an id.
  EXPECT_EQ(scoped_user_dir(fs::path(root.string() + "/"), "u-1_x"), root / "u-1_x");
}

}  // namespace media_cache_file_test_cases
