// The relay wire codec: every length bound on both sides of it, checked before any byte of
// the field is consumed (reading) or anything is written (writing); the reply's outcomes
// and codes; and the exact bytes of what a device signs.
#include <gtest/gtest.h>

#include "memory_stream.hpp"
#include "venlox/relay/proto.hpp"

namespace venlox::relay {
namespace {

using testing::MemoryStream;
using testing::run_codec;

// Builds wire bytes field by field.
struct Wire {
  // The chained setters return a reference to this object, so reading bytes at the end of a chain
  // copies the vector out before the temporary Wire is gone.
  std::vector<std::uint8_t> bytes;
  Wire& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // The high byte goes first, as on the wire: 1025 is 0x0401 and becomes 0x04, 0x01. The second
  // cast keeps just the low eight bits.
  Wire& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Wire& u64(std::uint64_t v) {
    // The counter is signed because the loop ends when i reaches -1; an unsigned one would wrap
    // round and never end. The value 7 becomes seven zero bytes and then 0x07.
    for (int i = 7; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A count of zero appends nothing, so the empty cases need no branch of their own. No limit is
  // applied here, which lets the tests send bodies the codec must refuse.
  Wire& fill(std::size_t n, std::uint8_t v = 'a') {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
};

// An error of another kind comes back as its display text behind a prefix. The comparison then
// fails and shows what really happened, where a direct std::get would throw.
std::string malformed_text(const ProtoError& e) {
  const auto* m = std::get_if<RelayLinkError::Malformed>(&e.kind());
  return m ? m->what : "not malformed: " + e.display();
}

TEST(RelayProtoBounds, StringLengthOnBothSidesOfTheLimit) {
  // 1024 is the last accepted length and 1025 the first refused one. 65535 is the most a two-byte
  // length can state, so the cast to 16 bits below loses nothing.
  for (std::size_t length : {std::size_t{0}, std::size_t{1024}, std::size_t{1025}, std::size_t{65535}}) {
    MemoryStream in(Wire{}.u16(static_cast<std::uint16_t>(length)).fill(length).bytes);
    auto read = run_codec(read_str(in));
    MemoryStream out;
    auto written = run_codec(write_str(out, std::string(length, 'a')));
    if (length <= 1024) {
      ASSERT_TRUE(read) << length << ": " << read.error().display();
      EXPECT_EQ(read->size(), length);
      // The two length bytes and the text, with nothing read beyond them: 1026 bytes for a text of
      // 1024.
      EXPECT_EQ(in.consumed(), 2 + length);
      ASSERT_TRUE(written) << length;
      EXPECT_EQ(out.written(), Wire{}.u16(static_cast<std::uint16_t>(length)).fill(length).bytes);
    } else {
      ASSERT_FALSE(read) << length;
      EXPECT_EQ(malformed_text(read.error()), "string too long");
      EXPECT_EQ(in.consumed(), 2u) << "the text bytes must stay unread";
      ASSERT_FALSE(written) << length;
      EXPECT_EQ(malformed_text(written.error()), "string too long");
      EXPECT_TRUE(out.written().empty()) << "nothing may be written";
    }
  }
}

TEST(RelayProtoBounds, TextThatIsNotUtf8IsRefused) {
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte (those run from 0x80
  // to 0xbf). The length is right and all bytes are present, so the content alone can cause the
  // refusal.
  MemoryStream in(Wire{}.u16(2).u8(0xc3).u8(0x28).bytes);
  auto read = run_codec(read_str(in));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "malformed frame: invalid utf-8");
}

TEST(RelayProtoBounds, ParkLeafOnBothSidesOfItsLimits) {
  // Both ends of the range are covered: an empty leaf is refused as well as one past 8192. Reader
  // and writer must agree on each length.
  const struct {
    std::size_t length;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {8192, true}, {8193, false}};
  for (const auto& c : cases) {
    // Version 4 and type 6 make the header of a Park request, followed by a two-byte leaf length
    // and the leaf. The refused cases carry their full body too, so running out of input cannot be
    // mistaken for the length check.
    MemoryStream in(Wire{}.u8(4).u8(6).u16(static_cast<std::uint16_t>(c.length)).fill(c.length).bytes);
    auto read = run_codec(read_request(in));
    MemoryStream out;
    const crypto::Bytes leaf(c.length, 'x');
    auto written = run_codec(write_park(out, leaf));
    if (c.accepted) {
      ASSERT_TRUE(read) << c.length << ": " << read.error().display();
      ASSERT_TRUE(std::holds_alternative<ParkRequest>(*read));
      EXPECT_EQ(std::get<ParkRequest>(*read).relay_leaf.size(), c.length);
      ASSERT_TRUE(written);
      EXPECT_EQ(out.written(), Wire{}.u8(4).u8(6).u16(static_cast<std::uint16_t>(c.length)).fill(c.length, 'x').bytes);
      // The flush is expected at the full size of the frame, so that no byte of it is written
      // after the flush and left waiting in a buffer.
      EXPECT_EQ(out.flushed_at(), out.written().size());
    } else {
      ASSERT_FALSE(read) << c.length;
      EXPECT_EQ(malformed_text(read.error()), "bad relay leaf length");
      // Version, type and the two length bytes: the refusal comes before the first byte of the
      // leaf.
      EXPECT_EQ(in.consumed(), 4u);
      ASSERT_FALSE(written) << c.length;
      EXPECT_EQ(malformed_text(written.error()), "bad relay leaf length");
      EXPECT_TRUE(out.written().empty());
    }
  }
}

// Builds the same values that the anchor test below writes by hand (7, 9, the timestamp, 0xab and
// 0x5a), so a change here has to be made there too. Leaf and path sizes are taken as given, even
// past the codec's limits.
AccountAnchor sample_anchor(std::size_t leaf, std::size_t path) {
  AccountAnchor a;
  a.leaf.assign(leaf, 'l');
  a.leaf_index = 7;
  a.tree_size = 9;
  a.audit_path.assign(path, std::array<std::uint8_t, 32>{});
  // The first byte of each path entry holds its index and the other 31 stay zero, so entries that
  // are swapped, repeated or dropped make the comparison fail.
  for (std::size_t i = 0; i < path; ++i) a.audit_path[i][0] = static_cast<std::uint8_t>(i);
  a.tree_head_timestamp = 1'700'000'000'123;
  a.tree_head_root.fill(0xab);
  a.tree_head_signature.assign(kMldsaSignatureSize, 0x5a);
  return a;
}

TEST(RelayProtoBounds, AnchorLeafAndAuditPathOnBothSidesOfTheirLimits) {
  // The accepted cases take both sizes at their smallest and then both at their largest. Each
  // refused case breaks one limit while the other size is well inside its own, so the refusal text
  // can be tied to one check.
  const struct {
    std::size_t leaf, path;
    const char* refusal;  // null: accepted
  } cases[] = {{0, 0, nullptr},
               {4096, 64, nullptr},
               {4097, 0, "anchor leaf too long"},
               {10, 65, "anchor audit path too long"}};
  for (const auto& c : cases) {
    // The wire form is built by hand so that refused sizes can be sent at all.
    Wire wire;
    wire.u16(static_cast<std::uint16_t>(c.leaf)).fill(c.leaf, 'l').u64(7).u64(9).u8(static_cast<std::uint8_t>(c.path));
    // One audit path entry is 32 bytes: the index that sample_anchor puts first, then 31 zeros.
    for (std::size_t i = 0; i < c.path; ++i) wire.u8(static_cast<std::uint8_t>(i)).fill(31, 0);
    wire.u64(1'700'000'000'123).fill(32, 0xab).fill(kMldsaSignatureSize, 0x5a);
    MemoryStream in(wire.bytes);
    auto read = run_codec(read_account_anchor(in));
    MemoryStream out;
    auto written = run_codec(write_anchor(out, sample_anchor(c.leaf, c.path)));
    if (!c.refusal) {
      ASSERT_TRUE(read) << c.leaf << "/" << c.path << ": " << read.error().display();
      const AccountAnchor expected = sample_anchor(c.leaf, c.path);
      EXPECT_EQ(read->leaf, expected.leaf);
      EXPECT_EQ(read->audit_path, expected.audit_path);
      EXPECT_EQ(read->tree_head_timestamp, expected.tree_head_timestamp);
      EXPECT_EQ(in.consumed(), wire.bytes.size());
      ASSERT_TRUE(written);
      // read_account_anchor starts after the header, while write_anchor also writes the header
      // itself. The bytes 4 and 5, version and type, therefore go in front of the hand-built body
      // before the two are compared.
      std::vector<std::uint8_t> header_and_body = {4, 5};
      header_and_body.insert(header_and_body.end(), wire.bytes.begin(), wire.bytes.end());
      EXPECT_EQ(out.written(), header_and_body);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(malformed_text(read.error()), c.refusal);
      // An overlong leaf is refused after its two length bytes. An overlong path is refused after
      // the leaf, the two 8-byte numbers and the path's count byte: with a leaf of 10 that is 2 +
      // 10 + 16 + 1 = 29 bytes, with no path entry read.
      const std::size_t stop = c.leaf > 4096 ? 2 : 2 + c.leaf + 16 + 1;
      EXPECT_EQ(in.consumed(), stop) << c.refusal;
      ASSERT_FALSE(written);
      EXPECT_EQ(malformed_text(written.error()), c.refusal);
      EXPECT_TRUE(out.written().empty());
    }
  }
}

// The byte arrays are filled with differing values, so two fields of the same size that trade
// places are noticed. With the default length each text takes 7 bytes on the wire, two for its
// length and five for its letters; the offsets in the tests below rely on that.
PeerAuth sample_auth(std::size_t id_length = 5) {
  PeerAuth a;
  a.user_id = std::string(id_length, 'u');
  a.device_id = std::string(id_length, 'd');
  a.ed25519_device_pub.fill(0x11);
  a.mldsa_device_pub.assign(kMldsaPublicKeySize, 0x22);
  a.account_id_pub.assign(kMldsaPublicKeySize, 0x33);
  a.cert_identity_version = 0x01020304;
  a.cert_issued_at = 0x0102030405060708;
  a.cert_signature.assign(kMldsaSignatureSize, 0x44);
  a.timestamp = 1'700'000'000;
  for (std::size_t i = 0; i < kNonceSize; ++i) a.nonce[i] = static_cast<std::uint8_t>(i);
  a.signature.assign(kMldsaSignatureSize, 0x55);
  return a;
}

TEST(RelayProtoHello, RoundTripsInPiecesAndTheLargestIsItsStatedSize) {
  MemoryStream out;
  ASSERT_TRUE(run_codec(write_hello(out, 4, sample_auth(1024))));
  // 2 for the header, twice 2 + 1024 for the texts, 32 for the Ed25519 key, twice 1312 for the
  // ML-DSA keys, 4 + 8 for the certificate numbers, 2420 for its signature, 8 for the timestamp, 1
  // + 32 for the nonce and 2420 for the last signature: 9603.
  EXPECT_EQ(out.written().size(), 9603u);
  EXPECT_EQ(out.flushes(), 1);
  EXPECT_EQ(out.flushed_at(), out.written().size());
  MemoryStream in(out.written(), 7);  // short reads split every field
  // The header has to be taken first: read_peer_auth goes on in the same stream and expects to
  // stand on the first byte after version and type.
  auto header = run_codec(read_header(in));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, 4);
  EXPECT_EQ(header->type, 1);
  auto auth = run_codec(read_peer_auth(in));
  ASSERT_TRUE(auth) << auth.error().display();
  const PeerAuth expected = sample_auth(1024);
  EXPECT_EQ(auth->user_id, expected.user_id);
  EXPECT_EQ(auth->device_id, expected.device_id);
  EXPECT_EQ(auth->ed25519_device_pub, expected.ed25519_device_pub);
  EXPECT_EQ(auth->mldsa_device_pub, expected.mldsa_device_pub);
  EXPECT_EQ(auth->account_id_pub, expected.account_id_pub);
  EXPECT_EQ(auth->cert_identity_version, expected.cert_identity_version);
  EXPECT_EQ(auth->cert_issued_at, expected.cert_issued_at);
  EXPECT_EQ(auth->cert_signature, expected.cert_signature);
  EXPECT_EQ(auth->timestamp, expected.timestamp);
  EXPECT_EQ(auth->nonce, expected.nonce);
  EXPECT_EQ(auth->signature, expected.signature);
  // Both readers together use up exactly what the writer produced, so a following frame would
  // start at the right byte.
  EXPECT_EQ(in.consumed(), out.written().size());
}

TEST(RelayProtoHello, PostQuantumFieldsOfTheWrongSizeAreRefusedBeforeAnyFixedField) {
  // Each change spoils one field of an otherwise valid value: one byte short, one byte over, one
  // byte short, and empty. These sizes have no length prefix on the wire, so a wrong one would
  // shift every field after it.
  const std::vector<std::function<void(PeerAuth&)>> breaks = {
      [](PeerAuth& a) { a.mldsa_device_pub.pop_back(); },
      [](PeerAuth& a) { a.account_id_pub.push_back(0); },
      [](PeerAuth& a) { a.cert_signature.pop_back(); },
      [](PeerAuth& a) { a.signature.clear(); },
  };
  for (const auto& breaking : breaks) {
    PeerAuth auth = sample_auth();
    breaking(auth);
    MemoryStream out;
    auto written = run_codec(write_hello(out, 3, auth));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "malformed frame: bad post-quantum field length");
    // That is 16 bytes. The sizes are checked after the texts have gone out, so a failed hello
    // leaves the start of a frame in the stream, unlike write_park and write_anchor, which leave
    // nothing.
    EXPECT_EQ(out.written().size(), 2u + (2 + 5) + (2 + 5)) << "only the header and the two texts";
  }
}

TEST(RelayProtoHello, NonceLengthOtherThan32IsRefusedBeforeTheNonce) {
  for (std::uint8_t length : {31, 32, 33}) {
    MemoryStream out;
    ASSERT_TRUE(run_codec(write_hello(out, 4, sample_auth())));
    auto bytes = out.written();
    // The offset of the nonce's length byte: header, two texts of 7, Ed25519 key, two ML-DSA keys,
    // certificate version and issue time, certificate signature, timestamp. The sum is 5112.
    const std::size_t at = 2 + 7 + 7 + 32 + 1312 + 1312 + 4 + 8 + 2420 + 8;
    // Checks the offset before patching: if the layout changes, the test stops here and does not
    // alter some other field.
    ASSERT_EQ(bytes[at], 32);
    bytes[at] = length;
    // The first two bytes are dropped because read_peer_auth begins after the header. Positions in
    // this stream are therefore two lower than in the written frame.
    MemoryStream in(std::vector<std::uint8_t>(bytes.begin() + 2, bytes.end()));
    auto auth = run_codec(read_peer_auth(in));
    if (length == 32) {
      EXPECT_TRUE(auth);
    } else {
      ASSERT_FALSE(auth);
      EXPECT_EQ(malformed_text(auth.error()), "bad nonce length");
      // One past the length byte itself: 5112 - 2 + 1 = 5111 bytes, with the nonce still unread.
      EXPECT_EQ(in.consumed(), at - 2 + 1);
    }
  }
}

TEST(RelayProtoRequest, ExtendCarriesBothFamiliesAndRefusesAnyOther) {
  for (const char* text : {"192.0.2.7", "2001:db8::1"}) {
    ExtendRequest request{boost::asio::ip::make_address(text), 4433, {}};
    request.fingerprint.fill(0x9c);
    MemoryStream out;
    ASSERT_TRUE(run_codec(write_extend(out, request)));
    // Index 2 is the first byte after version and type. It holds the address family as the number
    // 4 or 6, which tells the reader how long the address is.
    EXPECT_EQ(out.written()[2], request.address.is_v6() ? 6 : 4);
    MemoryStream in(out.written());
    auto read = run_codec(read_request(in));
    ASSERT_TRUE(read) << text;
    const auto& extend = std::get<ExtendRequest>(*read);
    EXPECT_EQ(extend.address, request.address);
    EXPECT_EQ(extend.port, 4433);
    EXPECT_EQ(extend.fingerprint, request.fingerprint);
  }
  // Family 5 is followed by a complete IPv4-sized body: four address bytes, a port and a 32-byte
  // fingerprint. The family byte is thus the one thing wrong, and reading stops right after it.
  MemoryStream in(Wire{}.u8(4).u8(3).u8(5).fill(4).u16(1).fill(32).bytes);
  auto read = run_codec(read_request(in));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "malformed frame: bad address family");
  EXPECT_EQ(in.consumed(), 3u);
}

TEST(RelayProtoRequest, ConnectRoundTripsAtBothVersions) {
  for (std::uint8_t version : {3, 4}) {
    MemoryStream out;
    ASSERT_TRUE(run_codec(write_connect(out, version, {"example.org", 443})));
    // The parsed request is checked for host and port, so the version is checked in the raw bytes.
    EXPECT_EQ(out.written()[0], version);
    MemoryStream in(out.written());
    auto read = run_codec(read_request(in));
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<ConnectRequest>(*read).host, "example.org");
    EXPECT_EQ(std::get<ConnectRequest>(*read).port, 443);
  }
}

TEST(RelayProtoRequest, TypesOutOfPlaceOrAboveTheirVersion) {
  // Types 3 and 6 are accepted at version 4 in the tests above, so in the first rows it is the
  // version that rules them out. The last two rows take the versions just outside the supported 3
  // and 4.
  const struct {
    std::uint8_t version, type;
    std::string display;
  } cases[] = {
      {3, 3, "unexpected message type: 3"},  // Extend at version 3
      {3, 5, "unexpected message type: 5"},  // Anchor at version 3
      {3, 6, "unexpected message type: 6"},  // Park at version 3
      {4, 4, "unexpected message type: 4"},  // Open after Hello
      {4, 1, "unexpected message type: 1"},  // a second Hello
      {4, 9, "unexpected message type: 9"},
      {5, 2, "unsupported protocol version: 5"},
      {2, 2, "unsupported protocol version: 2"},
  };
  for (const auto& c : cases) {
    // The 64 filler bytes keep a missing body from being the cause of the error.
    MemoryStream in(Wire{}.u8(c.version).u8(c.type).fill(64).bytes);
    auto read = run_codec(read_request(in));
    ASSERT_FALSE(read) << c.display;
    EXPECT_EQ(read.error().display(), c.display);
    // An upper bound and not an exact count: a bad version may be refused after the first byte, a
    // bad type needs both.
    EXPECT_LE(in.consumed(), 2u) << c.display;
  }
}

TEST(RelayProtoReply, ReadingOutcomesCodesAndVersions) {
  // A reply is version and status; status 1 adds a reason code and a text with a two-byte length.
  // Codes outside 1 to 8, such as 0 and 9, read as Internal just like 5, so an unknown code still
  // counts as a rejection. The length 0x04, 0x01 is 1025, one past the string limit.
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string display;  // empty: success
  } cases[] = {
      {{4, 0}, ""},
      {{3, 0}, ""},
      {{4, 2}, "malformed frame: bad status"},
      {{4, 1, 9, 0, 0}, "relay rejected the connection: Internal"},
      {{4, 1, 5, 0, 0}, "relay rejected the connection: Internal"},
      {{4, 1, 0, 0, 0}, "relay rejected the connection: Internal"},
      {{3, 1, 1, 0, 0}, "relay rejected the connection: NotAllowed"},
      {{3, 1, 2, 0, 0}, "relay rejected the connection: Unauthorized"},
      {{3, 1, 3, 0, 0}, "relay rejected the connection: DialFailed"},
      {{3, 1, 4, 0, 0}, "relay rejected the connection: BadRequest"},
      {{4, 1, 6, 0, 0}, "relay rejected the connection: RateLimited"},
      {{4, 1, 7, 0, 0}, "relay rejected the connection: ExtendFailed"},
      {{4, 1, 8, 0, 0}, "relay rejected the connection: AnchorRequired"},
      {{4, 1, 6, 0, 2, 'o', 'k'}, "relay rejected the connection: RateLimited"},
      {{4, 1, 6, 0x04, 0x01}, "malformed frame: string too long"},
      {{5, 0}, "unsupported protocol version: 5"},
      {{4}, "io: unexpected end of stream"},
  };
  for (const auto& c : cases) {
    MemoryStream in(c.bytes);
    auto read = run_codec(read_status_reply(in));
    if (c.display.empty()) {
      // The streamed text is evaluated just when the expectation fails, so error() is not called
      // on a result that holds none.
      EXPECT_TRUE(read) << read.error().display();
    } else {
      ASSERT_FALSE(read) << c.display;
      EXPECT_EQ(read.error().display(), c.display);
    }
  }
  // The display text above does not show that the number is kept. Callers can get it from the
  // error's kind without parsing text.
  MemoryStream bad_version({5, 0});
  auto read = run_codec(read_status_reply(bad_version));
  ASSERT_FALSE(read);
  ASSERT_TRUE(std::holds_alternative<RelayLinkError::BadVersion>(read.error().kind()));
  EXPECT_EQ(std::get<RelayLinkError::BadVersion>(read.error().kind()).version, 5);
}

TEST(RelayProtoReply, WritingUsesTheOpeningVersionAndTheWireCodes) {
  // The numbers are written out here and not taken from the enum, so renumbering the enum cannot
  // silently change the wire format.
  const std::pair<RejectReason, std::uint8_t> codes[] = {
      {RejectReason::NotAllowed, 1},  {RejectReason::Unauthorized, 2}, {RejectReason::DialFailed, 3},
      {RejectReason::BadRequest, 4},  {RejectReason::Internal, 5},     {RejectReason::RateLimited, 6},
      {RejectReason::ExtendFailed, 7}, {RejectReason::AnchorRequired, 8},
  };
  for (const auto& [reason, code] : codes) {
    for (std::uint8_t opening : {3, 4, 5, 0}) {
      MemoryStream out;
      ASSERT_TRUE(run_codec(write_status_reply(out, opening, reason)));
      // A reply to version 4 carries 4, and the other openings tried here (3, 5 and 0) are
      // answered with 3. An opening of 5 rejected as NotAllowed gives the bytes 3, 1, 1, 0, 0.
      const std::uint8_t version = opening == 4 ? 4 : 3;
      EXPECT_EQ(out.written(), (std::vector<std::uint8_t>{version, 1, code, 0, 0})) << int(code) << "/" << int(opening);
      EXPECT_EQ(out.flushed_at(), 5u);
      // Reading the reply back ties both directions to one table, including codes 6 to 8 in a
      // version 3 reply.
      MemoryStream in(out.written());
      auto read = run_codec(read_status_reply(in));
      ASSERT_FALSE(read);
      EXPECT_EQ(std::get<RelayLinkError::Rejected>(read.error().kind()).reason, reason);
    }
  }
  // No reason means accepted, and the frame then ends after the status: no code and no text length
  // follow.
  MemoryStream accepted;
  ASSERT_TRUE(run_codec(write_status_reply(accepted, 4, std::nullopt)));
  EXPECT_EQ(accepted.written(), (std::vector<std::uint8_t>{4, 0}));
}

TEST(RelayProtoAuthStatement, ExactBytes) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  // SHA-256 of the bytes 0x00..0x1f (a published test value), not of their hex form.
  const std::string digest = "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd";
  // The parts are joined by single newlines, the timestamp in decimal and the digest as lowercase
  // hex. Signer and verifier must build identical bytes, so any change to this text breaks
  // existing signatures.
  EXPECT_EQ(auth_statement("alice", "dev-1", 1'700'000'000, nonce),
            "venlox-relay-v3\nalice\ndev-1\n1700000000\n" + digest);
  const std::string zero = auth_statement("u", "d", 0, nonce);
  EXPECT_EQ(zero, "venlox-relay-v3\nu\nd\n0\n" + digest);
  // Five parts need four separators, so the count also shows that nothing ends in a newline.
  EXPECT_EQ(std::count(zero.begin(), zero.end(), '\n'), 4);
  // Flips the lowest bit of the last byte, 0x1f to 0x1e. The statement must change, which shows
  // that the digest covers the nonce to its end.
  nonce[31] ^= 1;
  EXPECT_NE(auth_statement("u", "d", 0, nonce), zero);
}

TEST(RelayProtoTunnel, FramesUpToTheirLimitAndACleanEnd) {
  for (std::size_t length : {std::size_t{0}, std::size_t{4096}, std::size_t{4097}}) {
    MemoryStream out;
    const crypto::Bytes datagram(length, 'g');
    auto written = run_codec(write_tunnel_frame(out, datagram));
    MemoryStream in(Wire{}.u16(static_cast<std::uint16_t>(length)).fill(length, 'g').bytes);
    auto read = run_codec(read_tunnel_frame(in));
    if (length <= 4096) {
      ASSERT_TRUE(written);
      EXPECT_EQ(out.written().size(), 2 + length);
      // The result has three states: an error, a clean end (an empty optional), or a datagram. A
      // frame of length zero is still a datagram, so both layers are tested before the bytes are
      // taken out.
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(**read, datagram);
    } else {
      ASSERT_FALSE(written);
      EXPECT_TRUE(out.written().empty());
      ASSERT_FALSE(read);
      EXPECT_EQ(in.consumed(), 2u);
      for (const auto* error : {&written.error(), &read.error()}) {
        EXPECT_EQ(error->display(), "io: tunnelled datagram exceeds the ceiling");
        const auto* io = std::get_if<RelayLinkError::Io>(&error->kind());
        ASSERT_TRUE(io);
        // The error code lets callers recognise an oversized datagram without comparing text.
        EXPECT_EQ(io->error, std::errc::message_size);
      }
    }
  }
  // The stream ends before the first byte of a frame, which is a normal end and not an error.
  MemoryStream ended;
  auto end = run_codec(read_tunnel_frame(ended));
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  // Ten bytes are announced and three arrive. This has to be an error, or a cut connection would
  // look like a normal end.
  MemoryStream cut(Wire{}.u16(10).fill(3).bytes);
  auto partial = run_codec(read_tunnel_frame(cut));
  ASSERT_FALSE(partial);
  EXPECT_TRUE(std::holds_alternative<RelayLinkError::Io>(partial.error().kind()));
}

// The bulk forms: a batch of frames reads back as the same datagrams whatever pieces the
// stream hands out, and the frame-by-frame reader agrees on every one of them.
TEST(RelayProtoTunnel, BatchedFramesReadBackInAnyPiecesAndStopWhereTheSingleReaderDoes) {
  std::vector<std::uint8_t> batch;
  // The smallest, the largest and an empty datagram, then an ordinary one. The empty one in the
  // middle shows that a zero length does not end the batch.
  const std::vector<crypto::Bytes> datagrams = {crypto::Bytes(1, 'a'), crypto::Bytes(4096, 'b'), crypto::Bytes{},
                                                crypto::Bytes(1200, 'c')};
  for (const auto& d : datagrams) ASSERT_TRUE(append_tunnel_frame(batch, d));
  EXPECT_FALSE(append_tunnel_frame(batch, crypto::Bytes(4097, 'd'))) << "past the ceiling";
  // Four length prefixes and the four bodies make 5305 bytes. A prefix left behind by the refused
  // datagram would make it 5307 and spoil whatever is appended next.
  EXPECT_EQ(batch.size(), 4u * 2 + 1 + 4096 + 0 + 1200) << "nothing of the refused one appended";
  // Pieces of 1 split every length prefix, and pieces of 3 drift across the frame borders. 4097 is
  // one byte less than the largest frame with its prefix, so that frame cannot arrive in one
  // piece. SIZE_MAX hands out all frames at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4097}, SIZE_MAX}) {
    SCOPED_TRACE(piece);
    MemoryStream in(batch, piece);
    std::vector<crypto::Bytes> got;
    auto read = run_codec(read_tunnel_frames(in, [&](crypto::Bytes d) { got.push_back(std::move(d)); }));
    EXPECT_TRUE(read) << "a clean end after the last frame";
    EXPECT_EQ(got, datagrams);
    MemoryStream one_by_one(batch, piece);
    for (const auto& d : datagrams) {
      auto single = run_codec(read_tunnel_frame(one_by_one));
      ASSERT_TRUE(single && *single);
      EXPECT_EQ(**single, d);
    }
  }
  // The count is the number of whole frames in front of the broken one.
  struct Bad {
    const char* what;
    std::vector<std::uint8_t> wire;
    std::size_t delivered;
  };
  const Bad bad[] = {
      {"a frame announcing 4,097 bytes", Wire{}.u16(3).fill(3, 'x').u16(4097).fill(4097, 'y').bytes, 1},
      {"a stream ending inside a frame", Wire{}.u16(3).fill(3, 'x').u16(10).fill(3, 'z').bytes, 1},
      {"a stream ending inside a length", Wire{}.u16(3).fill(3, 'x').fill(1, 0).bytes, 1},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    // Pieces of 5 match the first frame exactly, two length bytes and three of body, so it is
    // complete before the broken part is seen.
    MemoryStream in(b.wire, 5);
    std::size_t delivered = 0;
    auto read = run_codec(read_tunnel_frames(in, [&](crypto::Bytes) { ++delivered; }));
    ASSERT_FALSE(read);
    EXPECT_TRUE(std::holds_alternative<RelayLinkError::Io>(read.error().kind()));
    EXPECT_EQ(delivered, b.delivered) << "the whole frames before it still arrive";
  }
}

}  // namespace
}  // namespace venlox::relay
