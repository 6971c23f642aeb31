/*
 * Holds the wire format to exact bytes, from single length prefixes up through vectors, extensions
 * and whole message envelopes. Valid input is decoded and encoded back to the same bytes, and
 * malformed input must fail with a particular error kind or text, which also shows the order in
 * which the decoder makes its checks. Encoding goes through encode_with, which runs the given
 * writer function more than once, so such a function must write the same thing on each pass.
 * Readers are made over local byte buffers that outlive them. Vector files then repeat the round
 * trip on complete messages.
 */
#include <gtest/gtest.h>

#include "grovekit/codec.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/tree_node.hpp"
#include "mls_vectors.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {

// Reads the prefix alone and does not look for the content, so the single byte 0x05 yields 5 even
// though nothing follows it.
CodecResult<std::size_t> prefix_of(const Bytes& b) {
  Reader r(b);
  return r.length_prefix();
}

Bytes encode_bytes(std::size_t n) {
  Bytes content(n, 0xAB);
  return encode_with([&](Writer& w) { w.vl_bytes(content); }).value();
}

}  // namespace

// The top two bits of the first byte choose a prefix of 1, 2 or 4 bytes, leaving 6, 14 or 30 bits
// for the length. A length must use the shortest form that holds it, so that one value has one
// encoding.
TEST(LengthPrefix, AcceptsOnlyMinimalCanonicalPrefixes) {
  struct Case {
    Bytes in;
    // An empty optional marks a case that must be refused; the error field is read only then, and
    // the {} in accepted rows has no meaning.
    std::optional<std::size_t> length;
    CodecError::Kind error;
  };
  using K = CodecError::Kind;
  // 40 05 spells 5 in two bytes where one is enough, so it is refused. 7F FF without its two
  // marker bits is 0x3FFF = 16383, the two-byte limit; the same value in four bytes is refused,
  // and 16384 is the first that needs them. A first byte of C0 is an invalid length when all eight
  // bytes are there, but an end of stream when cut to three.
  const Case cases[] = {
      {{0x05}, 5, {}},
      {{0x40, 0x05}, std::nullopt, K::InvalidVectorLength},
      {{0x7F, 0xFF}, 16383, {}},
      {{0x80, 0x00, 0x3F, 0xFF}, std::nullopt, K::InvalidVectorLength},
      {{0x80, 0x00, 0x40, 0x00}, 16384, {}},
      {{0xBF, 0xFF, 0xFF, 0xFF}, (std::size_t{1} << 30) - 1, {}},
      {{0xC0, 0, 0, 0, 0, 0, 0, 0x40}, std::nullopt, K::InvalidVectorLength},
      {{0xC0, 0, 0}, std::nullopt, K::EndOfStream},
      {{}, std::nullopt, K::EndOfStream},
      {{0x40}, std::nullopt, K::EndOfStream},
  };
  for (const auto& c : cases) {
    auto got = prefix_of(c.in);
    if (c.length) {
      ASSERT_TRUE(got) << venlox::testsupport::to_hex(c.in);
      EXPECT_EQ(*got, *c.length);
    } else {
      ASSERT_FALSE(got) << venlox::testsupport::to_hex(c.in);
      EXPECT_EQ(got.error().kind, c.error) << venlox::testsupport::to_hex(c.in);
    }
  }
}

// The sizes sit on both sides of each step: 63 is the last length for one byte, 16383 the last for
// two. The total is content plus prefix, so 64 bytes encode to 66.
TEST(LengthPrefix, WriterPicksTheShortestPrefix) {
  const std::pair<std::size_t, std::size_t> cases[] = {{63, 1}, {64, 2}, {16383, 2}, {16384, 4}};
  for (auto [n, prefix] : cases) EXPECT_EQ(encode_bytes(n).size(), n + prefix) << n;
  EXPECT_EQ(length_prefix_size(kMaxVectorLength), 4u);
  // One past the maximum gives 0, a size no real prefix has, so callers can tell that the length
  // cannot be encoded.
  EXPECT_EQ(length_prefix_size(kMaxVectorLength + 1), 0u);
}

TEST(Vectors, CountBytesNotEntriesAndRefuseCrossingTheEnd) {
  const std::vector<std::uint16_t> codes{1, 2};
  auto bytes = encode_with([&](Writer& w) { write_vector(w, codes, [](Writer& w, std::uint16_t c) { w.u16(c); }); });
  // The prefix is 4, the bytes in two 16-bit codes, not 2, the number of entries.
  EXPECT_EQ(*bytes, (Bytes{0x04, 0x00, 0x01, 0x00, 0x02}));
  // A length of 3 holds one 16-bit code and half of another. The first reads as 1, and the second
  // finds a single byte left, so the whole vector fails and no partial list is returned.
  const Bytes odd{0x03, 0x00, 0x01, 0x00};
  Reader r(odd);
  auto got = read_vector<std::uint16_t>(r, [](Reader& r) { return r.u16(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CodecError::Kind::EndOfStream);
}

// Vectors inside vectors, each content on either side of a prefix-size boundary: the
// two-pass encoding (prefixes written ahead) gives the bytes the inserting writer gives.
TEST(Vectors, NestedPrefixesMatchTheInsertingWriter) {
  // Returns a writer function that can run repeatedly with equal output, which both ways of
  // encoding need. The outer vector holds a byte, the middle vector and an empty byte string,
  // which still costs one prefix byte.
  const auto nested = [](std::size_t inner) {
    return [inner](Writer& w) {
      w.vector([&](Writer& outer) {
        outer.u8(7);
        outer.vector([&](Writer& middle) {
          middle.vl_bytes(Bytes(inner, 0xAB));
          middle.vl_bytes(Bytes(3, 0xCD));
        });
        outer.vl_bytes({});
      });
    };
  };
  // The middle vector adds the inner prefix and 4 more bytes, so the levels cross boundaries at
  // different sizes. At 58 the middle content is 1 + 58 + 4 = 63, still a one-byte prefix, while
  // the outer content is 66 and needs two. At 16383 the inner prefix is two bytes, but the middle
  // content of 16389 needs four.
  for (std::size_t inner : {0, 57, 58, 63, 64, 16370, 16383, 16384}) {
    Bytes inserted;
    Writer plain(inserted);
    nested(inner)(plain);
    ASSERT_TRUE(plain.ok());
    auto encoded = encode_with(nested(inner));
    ASSERT_TRUE(encoded) << inner;
    EXPECT_EQ(*encoded, inserted) << inner;
  }
}

// A serializer that writes a vector longer than it counted is refused, not encoded.
TEST(Vectors, ContentThatChangesBetweenPassesIsRefused) {
  int pass = 0;
  auto encoded = encode_with([&](Writer& w) {
    // The counter lives outside the lambda, so the first pass sees 2 bytes and the next one 3. The
    // prefix was sized for the first count and would not match what follows.
    const std::size_t n = pass++ == 0 ? 2 : 3;
    w.vector([&](Writer& inner) { inner.raw(Bytes(n, 1)); });
    w.u8(0);
  });
  EXPECT_FALSE(encoded);
}

TEST(Vectors, ZeroProgressElementIsRefused) {
  const Bytes in{0x02, 0xAA, 0xBB};
  Reader r(in);
  // The element reader succeeds without consuming anything, so the two content bytes would never
  // run out. The vector reader has to notice the lack of progress itself.
  auto got = r.vector([](Reader&) -> CodecResult<void> { return {}; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "DecodingError(\"Vector element consumed 0 bytes; refusing to loop\")");
}

TEST(Optional, PresenceByteOtherThanZeroOrOneIsRefused) {
  const Bytes in{0x02};
  Reader r(in);
  auto got = r.presence();
  ASSERT_FALSE(got);
  // The 2 in the text is the byte that was read.
  EXPECT_EQ(got.error().text, "Trying to decode Option<T> with 2 for option. It must be 0 for None and 1 for Some.");
}

TEST(CodecErrorText, ShowsKindAndPayload) {
  EXPECT_EQ(CodecError::end_of_stream().display(), "EndOfStream");
  EXPECT_EQ(CodecError::unknown(7).display(), "UnknownValue(7)");
  EXPECT_EQ(CodecError::decoding("Unmerged leaves not sorted").display(), "DecodingError(\"Unmerged leaves not sorted\")");
  // Quotes and backslashes in the payload are escaped, so a"b\c is shown with a backslash before
  // each of the two.
  EXPECT_EQ(CodecError::decoding("a\"b\\c").display(), "DecodingError(\"a\\\"b\\\\c\")");
}

TEST(LenientCodes, SurviveARoundTrip) {
  // A GREASE code repeats one byte whose low half is A. 0x0B0B repeats its byte but ends in B, and
  // 0x1234 does neither.
  EXPECT_TRUE(is_grease(0x0A0A));
  EXPECT_TRUE(is_grease(0xEAEA));
  EXPECT_FALSE(is_grease(0x0B0B));
  EXPECT_FALSE(is_grease(0x1234));
  EXPECT_EQ(extension_type_name({0x000A}), "LastResort");
  // Codes without a name are shown in decimal, 0xFF00 as 65280, and GREASE values get a word of
  // their own instead of Unknown.
  EXPECT_EQ(extension_type_name({0xFF00}), "Unknown(65280)");
  EXPECT_EQ(extension_type_name({0x0A0A}), "Grease(2570)");
  const Credential other{{0x1234}, {1, 2}};
  auto bytes = encode_with([&](Writer& w) { write_credential(w, other); }).value();
  // The unknown type is kept as its number and not refused or folded into one catch-all value, so
  // it can be written out again unchanged.
  EXPECT_EQ(decode_exact_with(bytes, read_credential)->credential_type.code, 0x1234);
  // A proposal type 8 is an opaque custom proposal; 10 is SelfRemove.
  const Bytes custom{0x00, 0x08, 0x02, 0xAA, 0xBB};
  auto p = decode_exact_with(custom, read_proposal);
  ASSERT_TRUE(p);
  EXPECT_EQ(proposal_type(*p).code, 8);
  EXPECT_EQ(encode_with([&](Writer& w) { write_proposal(w, *p); }).value(), custom);
  // SelfRemove has no body, so the two type bytes are the complete proposal.
  EXPECT_TRUE(std::holds_alternative<SelfRemoveProposal>(*decode_exact_with(Bytes{0x00, 0x0A}, read_proposal)));
}

TEST(Extensions, CarriersRefuseKindsAndRepeats) {
  // Builds lists that readers must refuse, so it relies on write_extensions encoding repeated and
  // misplaced entries without objecting.
  auto list_bytes = [](std::vector<std::pair<std::uint16_t, Bytes>> entries) {
    Extensions list;
    for (auto& [t, d] : entries) list.push_back({{t}, d});
    return encode_with([&](Writer& w) { write_extensions(w, list); }).value();
  };
  auto read = [](const Bytes& b, ExtensionCarrier c) {
    return decode_exact_with(b, [c](Reader& r) { return read_extensions(r, c); });
  };
  // A refused kind is reported before a later repetition.
  auto leaf = read(list_bytes({{2, {0x00}}, {1, {0x00}}, {1, {0x00}}}), ExtensionCarrier::LeafNode);
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().text,
            "The provided extension list contains an extension of type RatchetTree that is not allowed in leaf nodes.");
  // Repetition is judged by type alone: the two entries differ in their data and are still
  // duplicates.
  auto dup = read(list_bytes({{1, {0x00}}, {1, {0x01, 0x05}}}), ExtensionCarrier::LeafNode);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "Found duplicate extensions");
  // Known data must be exact; LastResort holds nothing.
  auto trailing = read(list_bytes({{1, {0x00, 0xFF}}}), ExtensionCarrier::KeyPackage);
  EXPECT_EQ(trailing.error().kind, CodecError::Kind::TrailingData);
  auto last_resort = read(list_bytes({{10, {0x00}}}), ExtensionCarrier::KeyPackage);
  EXPECT_EQ(last_resort.error().kind, CodecError::Kind::TrailingData);
  // Two unknown types with different codes are not a repetition.
  EXPECT_TRUE(read(list_bytes({{0xFF00, {1}}, {0xFF01, {2}}}), ExtensionCarrier::KeyPackage));
}

TEST(Envelope, PrivateMessageLayout) {
  // In order: version 1, wire format 2, the group id with its prefix 03, the epoch 5 in eight
  // bytes, content type 1, empty authenticated data as a lone 00, then the encrypted sender data
  // and the ciphertext, each with a prefix.
  const Bytes expected{0x00, 0x01, 0x00, 0x02, 0x03, 0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 5,
                       0x01, 0x00, 0x02, 0xAA, 0xBB, 0x03, 0xCC, 0xDD, 0xEE};
  MlsMessage m{kMls10, PrivateMessage{{0x61, 0x62, 0x63}, 5, ContentType::Application, {}, {0xAA, 0xBB}, {0xCC, 0xDD, 0xEE}}};
  EXPECT_EQ(encode_mls_message(m).value(), expected);
  Bytes with_tail = expected;
  with_tail.push_back(0x99);  // bytes after a message are left unread
  Reader r(with_tail);
  auto back = decode_mls_message(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<PrivateMessage>(back->body).ciphertext, (Bytes{0xCC, 0xDD, 0xEE}));
}

TEST(Envelope, RefusesUnknownCodesAndWrongVersionAfterTheBody) {
  auto decode = [](Bytes b) {
    Reader r(b);
    return decode_mls_message(r);
  };
  const Bytes body{0x03, 0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 5, 0x01, 0x00, 0x02, 0xAA, 0xBB, 0x03, 0xCC, 0xDD, 0xEE};
  auto with_header = [&](std::uint16_t version, std::uint16_t wf, Bytes b) {
    Bytes out{static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
              static_cast<std::uint8_t>(wf >> 8), static_cast<std::uint8_t>(wf)};
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  EXPECT_EQ(decode(with_header(1, 6, body)).error(), CodecError::unknown(6));
  EXPECT_EQ(decode(with_header(1, 0, body)).error(), CodecError::unknown(0));
  // With version 2 a complete body gives the version error, but the truncated one below gives
  // EndOfStream. The body is thus read before the version is judged, and changing that order would
  // change which error callers see.
  EXPECT_EQ(decode(with_header(2, 2, body)).error().text, "MlsMessage protocol version is not 1.0");
  Bytes truncated = with_header(2, 2, body);
  truncated.pop_back();
  EXPECT_EQ(decode(truncated).error().kind, CodecError::Kind::EndOfStream);
  Bytes bad_type = body;
  // Index 12 is the content type: the group id takes 4 bytes with its prefix and the epoch 8 more.
  bad_type[12] = 4;
  EXPECT_EQ(decode(with_header(1, 2, bad_type)).error(), CodecError::unknown(4));
  // A welcome of an unknown suite.
  EXPECT_EQ(decode(with_header(1, 3, {0x00, 0x08, 0x00, 0x00})).error(), CodecError::unknown(8));
  // After the suite, the two zero bytes are an empty list of secrets and an empty encrypted group
  // info, which is enough for a welcome to decode.
  EXPECT_TRUE(decode(with_header(1, 3, {0x00, 0x01, 0x00, 0x00})));
}

TEST(Envelope, FramedContentTbsCarriesContextOnlyForMembers) {
  FramedContent c{{1}, 3, Sender{SenderType::External, 0}, {}, ApplicationData{{9}}};
  const Bytes ctx{0xC0, 0xC1};
  // The context is passed for both senders. For the external one it must be left out, so the
  // encoding ends with the content's own last byte, 9.
  auto ext = encode_framed_content_tbs(WireFormat::PublicMessage, c, ByteView(ctx)).value();
  c.sender = Sender::member(2);
  auto mem = encode_framed_content_tbs(WireFormat::PublicMessage, c, ByteView(ctx)).value();
  EXPECT_NE(ext.back(), 0xC1);
  // For a member the context comes last and without a length prefix, so the final two bytes are
  // exactly C0 C1.
  EXPECT_EQ(Bytes(mem.end() - 2, mem.end()), ctx);
}

TEST(Ciphersuites, ConversionFromNumbers) {
  for (const auto& s : all_ciphersuites()) EXPECT_EQ(*ciphersuite_from_u16(static_cast<std::uint16_t>(s.suite)), s.suite);
  for (std::uint16_t code : {0x0008, 0x0040, 0x0043, 0x0905}) {
    auto got = ciphersuite_from_u16(code);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, std::to_string(code) + " is not a valid ciphersuite value");
  }
  const Bytes field{0x09, 0x05};
  Reader r(field);
  // 0x0905 is 2309. Read from the wire, an unknown suite is reported as an unknown value, not with
  // the message that the plain conversion gives.
  EXPECT_EQ(read_ciphersuite(r).error(), CodecError::unknown(2309));
}

TEST(MlsVectors, Deserialization) {
  EXPECT_TRUE(run_vector_file("deserialization.json", [](const nlohmann::json& c, FileTally& t) {
    auto header = hex_field(c, "vlbytes_header");
    auto got = prefix_of(header);
    // The header's hex text names the check, so a failure shows the input that caused it.
    t.check(got && *got == c.at("length").get<std::size_t>(), c.at("vlbytes_header").get<std::string>());
  }, false));
}

namespace {

// Comparing the re-encoded bytes with the input, and not two decoded values, also exposes anything
// the reader accepts but drops or normalises. A failed decode or encode counts as false.
template <class R, class W>
bool round_trips(const Bytes& in, R read, W write) {
  auto v = decode_exact_with(in, read);
  if (!v) return false;
  auto out = encode_with([&](Writer& w) { write(w, *v); });
  return out && *out == in;
}

}  // namespace

TEST(MlsVectors, MessagesRoundTrip) {
  EXPECT_TRUE(run_vector_file("messages.json", [](const nlohmann::json& c, FileTally& t) {
    auto message = [](Reader& r) { return decode_mls_message(r); };
    auto write_message = [](Writer& w, const MlsMessage& m) { w.raw(encode_mls_message(m).value()); };
    bool ok = true;
    std::string failed;
    // Gathers the names of failing keys and carries on, so one run over a case reports every
    // broken structure and not just the first.
    auto check = [&](const char* key, bool passed) {
      if (!passed) failed += std::string(key) + " ";
      ok = ok && passed;
    };
    for (const char* key : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
                            "public_message_proposal", "public_message_commit", "private_message"})
      check(key, round_trips(hex_field(c, key), message, write_message));
    check("ratchet_tree", round_trips(hex_field(c, "ratchet_tree"), read_node_vector, write_node_vector));
    check("group_secrets", round_trips(hex_field(c, "group_secrets"), read_group_secrets, write_group_secrets));
    check("add_proposal", round_trips(hex_field(c, "add_proposal"), read_key_package, write_key_package));
    check("update_proposal", round_trips(hex_field(c, "update_proposal"), read_leaf_node, write_leaf_node));
    // The removed leaf is the proposal's only field, so the body is a bare 32-bit number.
    check("remove_proposal", round_trips(hex_field(c, "remove_proposal"), [](Reader& r) { return r.u32(); },
                                         [](Writer& w, std::uint32_t v) { w.u32(v); }));
    check("pre_shared_key_proposal",
          round_trips(hex_field(c, "pre_shared_key_proposal"), read_pre_shared_key_id, write_pre_shared_key_id));
    check("re_init_proposal", round_trips(hex_field(c, "re_init_proposal"),
                                          [](Reader& r) -> CodecResult<Proposal> {
                                            // The vectors store proposal bodies without their
                                            // type. Putting the type 00 05 in front lets
                                            // read_proposal parse this one, and taking all
                                            // remaining bytes leaves the outer reader at its end.
                                            Bytes typed{0x00, 0x05};
                                            auto rest = r.raw(r.remaining()).value();
                                            typed.insert(typed.end(), rest.begin(), rest.end());
                                            return decode_exact_with(typed, read_proposal);
                                          },
                                          [](Writer& w, const Proposal& p) {
                                            auto b = encode_with([&](Writer& w) { write_proposal(w, p); }).value();
                                            // Drops the two type bytes again, so the output lines
                                            // up with the vector's bare body.
                                            w.raw(ByteView(b).subspan(2));
                                          }));
    check("external_init_proposal", round_trips(hex_field(c, "external_init_proposal"),
                                                [](Reader& r) { return r.vl_bytes(); },
                                                [](Writer& w, const Bytes& b) { w.vl_bytes(b); }));
    check("group_context_extensions_proposal",
          round_trips(hex_field(c, "group_context_extensions_proposal"),
                      [](Reader& r) { return read_extensions(r, ExtensionCarrier::KeyPackage); }, write_extensions));
    check("commit", round_trips(hex_field(c, "commit"), read_commit, write_commit));
    t.check(ok, failed);
  }, false));
}
