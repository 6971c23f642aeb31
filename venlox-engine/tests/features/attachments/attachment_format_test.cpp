/*
 * Pins the byte format of sealed attachments: how keys and nonces are derived, how plaintext is
 * cut into chunks with a tag each, and what a reader refuses. Plaintext made from a fixed pattern
 * is sealed, damaged in some tests, and opened again by the matching reader. Two checks share the
 * work: a chunk's tag catches changed, torn or reordered bytes, and the plaintext digest catches
 * whole chunks missing at the end. The in-place, out-of-place and whole-object writers have to
 * produce identical bytes, and the in-memory and file readers have to agree on results and error
 * texts.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "venlox/core/files.hpp"

#include "venlox/api/codec.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/attachments/object_format.hpp"

namespace att = venlox::engine::attachments;
namespace vc = venlox::crypto;

namespace {

// The period of 251 does not divide the chunk size, so chunks do not start alike: 4,194,304 % 251
// is 94, and chunks 0 to 3 begin with the bytes 0, 94, 188 and 31. Chunks that were mixed up would
// show in a comparison.
vc::Bytes format_pattern(std::size_t n) {
  vc::Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

std::array<std::uint8_t, 32> format_digest(vc::ByteView bytes) {
  const auto d = vc::hash(vc::HashAlg::Sha256, bytes);
  std::array<std::uint8_t, 32> out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// Key and salt are constant, so every call gives the same material and the expected values can be
// written down. Tests call it again for each open, since a reader may consume the material it is
// given.
att::FileKeyMaterial fixed_ring_material() {
  vc::Bytes salt(32);
  for (std::size_t i = 0; i < 32; ++i) salt[i] = static_cast<std::uint8_t>(i);
  return *att::derive_ring_file_key(vc::Bytes(32, 0x11), salt);
}

// A content-keyed object written the way a sender does.
struct SharedObject {
  vc::Bytes bytes;
  // Taken over the sealed bytes, while `digest` is taken over the plaintext; a reader of a shared
  // object checks both.
  std::string content_hash;
  std::array<std::uint8_t, 32> digest;
};
// The order follows from what depends on what: the digest gives the key, the key gives the sealed
// bytes, and those give the name.
SharedObject seal_shared(const vc::Bytes& plaintext) {
  SharedObject object{.digest = format_digest(plaintext)};
  auto material = att::derive_shared_file_key(object.digest);
  object.bytes = *att::seal_attachment(plaintext, *material);
  object.content_hash = att::content_hash_of(object.bytes);
  return object;
}

std::string error_of(const venlox::core::CoreResult<vc::Bytes>& result) {
  return result ? std::string("(opened)") : venlox::core::error_chain_text(result.error());
}

}  // namespace

// Known answers computed with an independent HKDF and AES-GCM: the labels, the fixed salt
// text and the per-chunk nonce layout are what another reader of these objects relies on.
TEST(attachment_format_test, DerivationsAndAMultiChunkObjectMatchIndependentlyComputedValues) {
  // The digest of no bytes is still a full 32-byte input, so the derivation works for an empty
  // plaintext even though its object has no chunks.
  const auto empty = att::derive_shared_file_key(format_digest({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(venlox::api::hex_encode(empty->key.view()),
            "254abbd9208c46cde4582ea4cdd40e9d5b26e7d63554bb6a5e58aa28a9d469ac");
  EXPECT_EQ(venlox::api::hex_encode(empty->base_nonce.view()), "fb050a123ddb4f5330daaab1");

  const auto ring = fixed_ring_material();
  EXPECT_EQ(venlox::api::hex_encode(ring.key.view()), "da89ac0b4e35b6e11c3efb04716825e883333a8ea1db0bea8ed691cf647c7b80");
  EXPECT_EQ(venlox::api::hex_encode(ring.base_nonce.view()), "677ba818ec56599b567e2e1e");

  // Five plaintext bytes become 21: five of ciphertext and then the 16-byte tag, with no header
  // before them.
  const auto hello = seal_shared(vc::Bytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(venlox::api::hex_encode(hello.bytes), "da4212a9cec69d5c304ed967a6c500710b936e8183");

  const auto three_chunks = seal_shared(format_pattern(2 * att::kChunkPlainBytes + 5));
  // Two full chunks and a third of 5 bytes: 8,388,613 plaintext bytes and three tags of 16.
  EXPECT_EQ(three_chunks.bytes.size(), 8'388'661u);
  EXPECT_EQ(three_chunks.content_hash, "v2-45edfce361132c140e160939f1a44047a8e00915c5329f877c52e4ffbb4059d9");
}

TEST(attachment_format_test, ChunkBoundariesGiveTheStatedObjectSizesAndOpenAgain) {
  struct Case {
    std::size_t plain;
    std::size_t object;
    std::size_t last_sealed_chunk;
  };
  // Each chunk adds 16 bytes. One byte past a full chunk costs a second tag, so the object grows
  // by 17; an empty plaintext has no chunk and no tag at all.
  const Case cases[] = {
      {0, 0, 0},
      {1, 17, 17},
      {att::kChunkPlainBytes, 4'194'320, 4'194'320},
      {att::kChunkPlainBytes + 1, 4'194'337, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const auto plaintext = format_pattern(c.plain);
    const auto object = seal_shared(plaintext);
    EXPECT_EQ(object.bytes.size(), c.object);
    EXPECT_EQ(att::sealed_object_size(c.plain), c.object);
    if (c.object > 0) {
      // Taking one off before the remainder and adding it back makes a full last chunk count as
      // 4,194,320 and not as 0. For 4,194,337 it gives 16 + 1 = 17.
      EXPECT_EQ((c.object - 1) % att::kSealedChunkBytes + 1, c.last_sealed_chunk);
    }
    auto opened = att::open_shared_attachment(object.bytes, object.content_hash, object.digest);
    ASSERT_TRUE(opened) << error_of(opened);
    EXPECT_EQ(*opened, plaintext);
  }
}

// With no chunk there is no tag to check, so any key would open an empty object. The digest in the
// reference is what tells it apart from an object whose content was lost.
TEST(attachment_format_test, AnEmptyObjectIsNamedByTheDigestOfNothingAndPassesOnlyThatDigest) {
  const auto empty = seal_shared({});
  EXPECT_TRUE(empty.bytes.empty());
  EXPECT_EQ(empty.content_hash, "v2-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(att::open_ring_attachment({}, fixed_ring_material(), format_digest({}), "media/x.enc"));
  const auto other = format_digest(vc::Bytes{1});
  // The name fits the empty bytes here, so it is the second check, on the plaintext digest, that
  // refuses.
  EXPECT_EQ(error_of(att::open_shared_attachment({}, empty.content_hash, other)),
            "attachment " + empty.content_hash + " does not match the digest in its reference");
}

TEST(attachment_format_test, ChunkNoncesXorTheIndexIntoTheFirstFourBytesLittleEndian) {
  const auto material = fixed_ring_material();
  // Index 0 changes nothing, so the first chunk's nonce is the base nonce itself and serves as the
  // reference for the rest.
  const auto base = att::chunk_nonce(material.base_nonce, 0);
  EXPECT_EQ(vc::ByteView(base).size(), 12u);
  EXPECT_TRUE(vc::ct_equal(base, material.base_nonce.view()));
  struct Case {
    std::uint32_t index;
    std::size_t changed_byte;
  };
  // Each index has a single bit set, at the bottom of one of its four bytes, so exactly one nonce
  // byte may change: 256 is 0x100 and touches byte 1. The inner loop also checks that the last
  // eight bytes stay as they are.
  for (const Case c : {Case{1, 0}, Case{256, 1}, Case{65536, 2}, Case{16777216, 3}}) {
    const auto nonce = att::chunk_nonce(material.base_nonce, c.index);
    for (std::size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(nonce[i], static_cast<std::uint8_t>(base[i] ^ (i == c.changed_byte ? 0x01 : 0x00)))
          << "chunk " << c.index << " byte " << i;
    }
  }
}

TEST(attachment_format_test, ContentKeyedWritesRepeatAndRingKeyedWritesNeverDo) {
  const auto plaintext = format_pattern(5000);
  const auto first = seal_shared(plaintext);
  const auto second = seal_shared(plaintext);
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_EQ(first.content_hash, second.content_hash);
  // Three characters of "v2-" and 64 hex digits.
  EXPECT_EQ(first.content_hash.size(), 67u);

  // Two copies of one ring key are needed because new_ring_object empties the one it gets. The
  // same key still gives different objects, as each has its own file id and that id is the salt of
  // its key.
  vc::SecretBytes ring_a(vc::ByteView(vc::Bytes(32, 0x22)));
  vc::SecretBytes ring_b(vc::ByteView(vc::Bytes(32, 0x22)));
  // One storage address ends in two slashes; the expected URL below shows that they are dropped
  // before the key is appended.
  auto a = att::new_ring_object(ring_a, "https://store.example/bucket//");
  auto b = att::new_ring_object(ring_b, "https://store.example/bucket");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(ring_a.empty());
  EXPECT_NE(a->file_id, b->file_id);
  EXPECT_EQ(a->file_id.size(), 64u);
  EXPECT_EQ(a->key, "media/" + a->file_id + ".enc");
  EXPECT_EQ(a->url, "https://store.example/bucket/" + a->key);
  const auto sealed_a = att::seal_attachment(plaintext, a->material);
  const auto sealed_b = att::seal_attachment(plaintext, b->material);
  EXPECT_NE(*sealed_a, *sealed_b);
  // The reader derives the same material from the ring key and the file id.
  const auto salt = att::parse_hex32("file id", a->file_id);
  ASSERT_TRUE(salt);
  auto material = att::derive_ring_file_key(vc::Bytes(32, 0x22), *salt);
  auto opened = att::open_ring_attachment(*sealed_a, std::move(*material), format_digest(plaintext), a->key);
  ASSERT_TRUE(opened) << error_of(opened);
  EXPECT_EQ(*opened, plaintext);
}

TEST(attachment_format_test, AFlippedByteNamesItsChunkAndATruncationFailsTheDigest) {
  const auto plaintext = format_pattern(3 * att::kChunkPlainBytes + 1000);
  const auto digest = format_digest(plaintext);
  const auto object = *att::seal_attachment(plaintext, fixed_ring_material());

  auto flipped = object;
  // Three sealed chunks lie before this offset, so the byte is the eleventh of chunk 3. The error
  // counts chunks from 0 and does not contain the key "k".
  flipped[3 * att::kSealedChunkBytes + 10] ^= 0x01;
  EXPECT_EQ(error_of(att::open_ring_attachment(flipped, fixed_ring_material(), digest, "k")),
            "attachment decryption failed (chunk 3)");
  auto torn = object;
  torn.resize(3 * att::kSealedChunkBytes + 10);  // a last span shorter than its tag
  // Ten bytes cannot hold a 16-byte tag, so the span is refused under its chunk number. This
  // reader takes no digest, which shows that the refusal comes from the chunk check alone.
  EXPECT_EQ(error_of(att::open_attachment(torn, fixed_ring_material())), "attachment decryption failed (chunk 3)");

  auto cut = object;
  // The three chunks left are whole and their tags hold, since no tag says how many chunks should
  // follow. Only the plaintext digest notices the loss, and its error names the object's key.
  cut.resize(3 * att::kSealedChunkBytes);  // the last chunk removed at its boundary
  EXPECT_EQ(error_of(att::open_ring_attachment(cut, fixed_ring_material(), digest, "media/f.enc")),
            "attachment media/f.enc does not match the digest in its reference; refusing to return substituted or "
            "corrupted bytes");
  // Named by its own (truncated) bytes, a cut content-keyed object still fails its digest.
  auto shared = seal_shared(plaintext);
  shared.bytes.resize(3 * att::kSealedChunkBytes);
  const auto cut_name = att::content_hash_of(shared.bytes);
  EXPECT_EQ(error_of(att::open_shared_attachment(shared.bytes, cut_name, shared.digest)),
            "attachment " + cut_name + " does not match the digest in its reference");
}

TEST(attachment_format_test, AContentHashNamingOtherBytesFailsBeforeAnyDecryption) {
  const auto object = seal_shared(format_pattern(100));
  const auto other = seal_shared(format_pattern(101));
  // The digest is of other bytes too: had the reader decrypted, its tag check would fail
  // first; the naming check answers instead.
  EXPECT_EQ(error_of(att::open_shared_attachment(object.bytes, other.content_hash, other.digest)),
            "attachment " + other.content_hash + ": the stored bytes are not the object named");
}

// seal_next works in place: it seals the buffer from the given offset to its end and appends the
// tag. The next chunk's plaintext therefore goes behind that tag, at the offset kept in `second`.
TEST(attachment_format_test, TheChunkWriterMatchesTheInMemoryWriterAndRefusesMisCutChunks) {
  const auto plaintext = format_pattern(att::kChunkPlainBytes + 300);
  const auto material = fixed_ring_material();
  auto sealer = att::ObjectSealer::start(material);
  ASSERT_TRUE(sealer);
  vc::Bytes streamed(plaintext.begin(), plaintext.begin() + att::kChunkPlainBytes);
  ASSERT_TRUE(sealer->seal_next(streamed, 0));
  const std::size_t second = streamed.size();
  streamed.insert(streamed.end(), plaintext.begin() + att::kChunkPlainBytes, plaintext.end());
  ASSERT_TRUE(sealer->seal_next(streamed, second));
  EXPECT_EQ(streamed, *att::seal_attachment(plaintext, material));
  // After a short chunk the object has ended.
  streamed.push_back(1);
  // The chunk of 300 bytes was short and closed the object. A further chunk has to be refused, or
  // the writer would make an object whose chunk borders a reader could not find.
  EXPECT_FALSE(sealer->seal_next(streamed, streamed.size() - 1));

  // A new sealer, so the refusals below are owed to the chunk sizes and not to an object that has
  // already ended.
  auto fresh = att::ObjectSealer::start(material);
  vc::Bytes oversized(att::kChunkPlainBytes + 1);
  EXPECT_FALSE(fresh->seal_next(oversized, 0));
  vc::Bytes none;
  EXPECT_FALSE(fresh->seal_next(none, 0));
}

// A buffer kept from earlier objects, longer or shorter and full of other bytes, ends up
// holding exactly the object the in-place chunk writer makes, and the plaintext is untouched.
TEST(attachment_format_test, SealingIntoAKeptBufferWritesTheObjectTheChunkWriterMakes) {
  const auto material = fixed_ring_material();
  // The reference writer: it appends one chunk of plaintext, seals it where it lies and goes on
  // behind the tag. An empty plaintext never enters the loop and gives an empty object.
  const auto in_place = [&](const vc::Bytes& plaintext) {
    auto sealer = att::ObjectSealer::start(material);
    vc::Bytes object;
    for (std::size_t at = 0; at < plaintext.size(); at += att::kChunkPlainBytes) {
      const std::size_t start = object.size();
      const std::size_t end = std::min(plaintext.size(), at + att::kChunkPlainBytes);
      object.insert(object.end(), plaintext.begin() + static_cast<std::ptrdiff_t>(at),
                    plaintext.begin() + static_cast<std::ptrdiff_t>(end));
      EXPECT_TRUE(sealer->seal_next(object, start));
    }
    return object;
  };
  vc::Bytes kept(3 * att::kSealedChunkBytes, 0xAA);
  // The sizes make the kept buffer shrink to 17 bytes and then to nothing, and grow again, at last
  // to 12,582,983 bytes, 23 more than it started with. Stale bytes or a wrong final size would
  // show in the comparison.
  for (const std::size_t size : {att::kChunkPlainBytes + 300, std::size_t{1}, std::size_t{0},
                                 2 * att::kChunkPlainBytes, 3 * att::kChunkPlainBytes + 7}) {
    SCOPED_TRACE(size);
    const auto plaintext = format_pattern(size);
    ASSERT_TRUE(att::seal_attachment_into(plaintext, material, kept));
    EXPECT_EQ(kept, in_place(plaintext));
    EXPECT_EQ(plaintext, format_pattern(size));
  }
}

TEST(attachment_format_test, TheOutOfPlaceChunkWriterRefusesMisCutChunksAndOutputs) {
  const auto material = fixed_ring_material();
  const auto plaintext = format_pattern(att::kChunkPlainBytes + 1);
  const vc::ByteView text(plaintext);
  // One byte more than a full sealed chunk, so the same buffer can be offered one byte short and
  // one byte long.
  vc::Bytes out(att::kSealedChunkBytes + 1);
  auto sealer = att::ObjectSealer::start(material);
  ASSERT_TRUE(sealer);
  // An output a byte short or long of the chunk and its tag, an empty or oversized chunk.
  EXPECT_FALSE(sealer->seal_next_to(text.first(att::kChunkPlainBytes), std::span(out).first(att::kSealedChunkBytes - 1)));
  EXPECT_FALSE(sealer->seal_next_to(text.first(att::kChunkPlainBytes), std::span(out)));
  // Sixteen bytes are the right output for an empty chunk, so it is the empty chunk that is
  // refused. In the next call the output also fits, as chunk size + 1 + 16 is the whole buffer,
  // and the oversized chunk is the reason.
  EXPECT_FALSE(sealer->seal_next_to({}, std::span(out).first(att::kChunkTagBytes)));
  EXPECT_FALSE(sealer->seal_next_to(text, std::span(out)));
  // A refused call neither counts nor ends the object: the same sealer takes a proper chunk right
  // after the four refusals.
  EXPECT_EQ(sealer->chunks_sealed(), 0u);
  ASSERT_TRUE(sealer->seal_next_to(text.first(5), std::span(out).first(5 + att::kChunkTagBytes)));
  // After a short chunk the object has ended.
  EXPECT_FALSE(sealer->seal_next_to(text.first(5), std::span(out).first(5 + att::kChunkTagBytes)));
  EXPECT_EQ(sealer->chunks_sealed(), 1u);
}

// The reader of an object kept in a file hands on what the in-memory reader returns, a
// chunk at a time and told the length first, and refuses what it refuses, at the same
// chunk; a failure of the sink is passed on as it is, not taken for the object's refusal.
TEST(attachment_format_test, TheFileReaderOpensWhatTheInMemoryReaderOpensAChunkAtATime) {
  const auto plaintext = format_pattern(3 * att::kChunkPlainBytes + 1000);
  const auto object = *att::seal_attachment(plaintext, fixed_ring_material());
  struct Gathered {
    // Optional, to tell a `begin` that was never called from one that announced a length of 0.
    std::optional<std::uint64_t> length;
    vc::Bytes bytes;
    std::size_t chunks = 0;
  };
  auto read_file = [](const vc::Bytes& sealed, Gathered& out, bool refuse_second_chunk = false) {
    const int fd = ::memfd_create("sealed-object", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(venlox::core::write_all(fd, sealed));
    att::PlaintextSink sink{.begin =
                                [&out](std::uint64_t length) -> venlox::core::CoreResult<void> {
                                  out.length = length;
                                  return {};
                                },
                            .take = [&out, refuse_second_chunk](vc::ByteView chunk) -> venlox::core::CoreResult<void> {
                              // The count goes up only for accepted chunks, so the sink takes the
                              // first chunk and fails on the second.
                              if (refuse_second_chunk && out.chunks == 1)
                                return std::unexpected(venlox::core::CoreError::message("disk full"));
                              ++out.chunks;
                              out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.end());
                              return {};
                            }};
    auto opened = att::open_attachment_file(fd, sealed.size(), fixed_ring_material(), sink);
    ::close(fd);
    return opened;
  };

  Gathered whole;
  const auto opened = read_file(object, whole);
  ASSERT_TRUE(opened.digest) << venlox::core::error_chain_text(opened.digest.error());
  EXPECT_EQ(*opened.digest, format_digest(plaintext));
  EXPECT_EQ(whole.length, plaintext.size());
  // Three full chunks and the one of 1000 bytes, each handed over by its own call.
  EXPECT_EQ(whole.chunks, 4u);
  EXPECT_EQ(whole.bytes, plaintext);

  const struct {
    const char* name;
    std::function<void(vc::Bytes&)> damage;
    const char* error;
  } refusals[] = {
      {"a flipped byte", [](vc::Bytes& b) { b[3 * att::kSealedChunkBytes + 10] ^= 0x01; }, "attachment decryption failed (chunk 3)"},
      {"a last span shorter than its tag", [](vc::Bytes& b) { b.resize(3 * att::kSealedChunkBytes + 10); },
       "attachment decryption failed (chunk 3)"},
      {"a last span of only a tag", [](vc::Bytes& b) { b.resize(3 * att::kSealedChunkBytes + att::kChunkTagBytes); },
       "attachment decryption failed (chunk 3)"},
      {"chunks swapped", [](vc::Bytes& b) {
         // Both chunks are intact, but the nonce depends on the chunk's index, so the tag already
         // fails at position 0.
         std::swap_ranges(b.begin(), b.begin() + att::kSealedChunkBytes, b.begin() + att::kSealedChunkBytes);
       }, "attachment decryption failed (chunk 0)"},
  };
  for (const auto& r : refusals) {
    auto damaged = object;
    r.damage(damaged);
    Gathered seen;
    const auto refused = read_file(damaged, seen);
    ASSERT_FALSE(refused.digest) << r.name;
    // `refused` tells the caller that the object is at fault; a failing sink, further down, leaves
    // it false although there is no digest either.
    EXPECT_TRUE(refused.refused) << r.name;
    EXPECT_EQ(venlox::core::error_chain_text(refused.digest.error()), r.error) << r.name;
  }
  // Cut at a chunk boundary every tag holds: the digest it answers is not the reference's.
  auto cut = object;
  cut.resize(3 * att::kSealedChunkBytes);
  Gathered shorter;
  const auto cut_open = read_file(cut, shorter);
  // The read itself succeeds here and the sink has already received the shortened plaintext. A
  // caller has to compare the digest before using what it gathered.
  ASSERT_TRUE(cut_open.digest);
  EXPECT_FALSE(att::check_ring_plaintext_digest(*cut_open.digest, format_digest(plaintext), "media/f.enc"));

  Gathered stopped;
  const auto sink_failed = read_file(object, stopped, true);
  ASSERT_FALSE(sink_failed.digest);
  EXPECT_FALSE(sink_failed.refused);
  EXPECT_EQ(venlox::core::error_chain_text(sink_failed.digest.error()), "disk full");

  Gathered nothing;
  const auto empty = read_file({}, nothing);
  ASSERT_TRUE(empty.digest);
  EXPECT_EQ(*empty.digest, format_digest({}));
  // `begin` runs even for an empty object, with a length of 0, while `take` is not called at all.
  EXPECT_EQ(nothing.length, 0u);
  EXPECT_EQ(nothing.chunks, 0u);
}

TEST(attachment_format_test, HexFieldsAreCheckedWithTheirNames) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Three separate checks: a character that is no hex digit, an odd count of digits, and a decoded
  // length other than 32. The last two cases decode well, to 31 and 33 bytes. Every error carries
  // the field name the caller passed in.
  const Case cases[] = {
      {std::string(64, 'g'), "invalid attachment sha256: invalid hex digit"},
      {std::string(63, 'a'), "invalid attachment sha256: odd number of hex digits"},
      {std::string(62, 'a'), "attachment sha256 must be 32 hex bytes"},
      {std::string(66, 'a'), "attachment sha256 must be 32 hex bytes"},
  };
  for (const auto& c : cases) {
    auto parsed = att::parse_hex32("attachment sha256", c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(venlox::core::error_chain_text(parsed.error()), c.error);
  }
  // Upper-case digits are accepted on reading.
  EXPECT_TRUE(att::parse_hex32("file id", std::string(64, 'A')));
}

// The numbers on both sides of the known range are tried, so 0, as an unset field might hold, is
// refused like a later format.
TEST(attachment_format_test, OnlyTheTwoKnownFormatsAreOpened) {
  EXPECT_TRUE(att::format_is_known(1));
  EXPECT_TRUE(att::format_is_known(2));
  EXPECT_FALSE(att::format_is_known(3));
  EXPECT_FALSE(att::format_is_known(0));
}
