// The sealed plaintext of a chat message and the stored content it carries: the section
// layout, the padding rule, the unframed attachment message, the reader's tolerance of
// short or foreign input, and the body-size bound.
#include <gtest/gtest.h>

#include "venlox/api/json.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "../../support/test_values.hpp"

namespace venlox::engine::messages {
namespace {

using testing::bytes_of;

// An argument left out means that the section is absent, which differs from an empty value: see
// AnEmptyThreadIdStillGivesASection. On an error the helper records a failure and returns empty
// bytes.
crypto::Bytes frame(std::string_view content, std::optional<std::string> thread = std::nullopt,
                    std::optional<core::db::LinkPreview> preview = std::nullopt,
                    std::optional<std::string> origin = std::nullopt) {
  auto out = frame_message_plaintext(content, thread, preview, origin);
  EXPECT_TRUE(out) << out.error().display();
  return out ? *out : crypto::Bytes{};
}

const char* kOneAttachment =
    R"({"_att":[{"key":"media/k.enc","url":"","name":"a.png","ct":"image/png","size":3,"hash":"h","kv":1,"sha":"s"}],"_txt":"look"})";

TEST(framing, PaddedLengthFollowsTheTable) {
  // The step grows with the length: 257 goes up to a multiple of 16 (272), 513 to a multiple of 32
  // (544), 1025 to a multiple of 64 (1088) and 100000 to a multiple of 2048 (49 * 2048 = 100352).
  // Up to 256 the result is the minimum.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 256},     {1, 256},     {256, 256},   {257, 272},     {300, 304},      {513, 544},
      {1000, 1024}, {1025, 1088}, {5000, 5120}, {100000, 100352}, {272, 272}, {1024, 1024},
  };
  for (auto [in, out] : cases) EXPECT_EQ(padded_length(in), out) << in;
  // Never shorter than the input, and a padded length pads to itself.
  for (std::size_t n = 1; n < 70000; n += 37) {
    // The stride of 37 is odd, so the lengths tried fall at varied distances from the padding
    // steps, which are powers of two.
    const auto p = padded_length(n);
    EXPECT_GE(p, n);
    EXPECT_EQ(padded_length(p), p) << n;
  }
}

TEST(framing, HiFramesToTwoHundredFiftySixBytes) {
  const auto out = frame("hi");
  ASSERT_EQ(out.size(), 256u);
  // The tag, the length 2 in four little-endian bytes, then the text: 7 bytes, which leaves 249
  // zeros of padding.
  const crypto::Bytes head = {0xF5, 0x02, 0x00, 0x00, 0x00, 'h', 'i'};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 7, out.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(framing, BodyLengthsAroundTheMinimum) {
  // The five header bytes count towards the padded length: 251 + 5 = 256 just fits, while 252 + 5
  // = 257 moves on to 272.
  EXPECT_EQ(frame(std::string(251, 'x')).size(), 256u);
  EXPECT_EQ(frame(std::string(252, 'x')).size(), 272u);
  const auto long_body = frame(std::string(300, 'y'));
  EXPECT_EQ(long_body.size(), padded_length(305));
  // 300 is 0x012C, so the low byte 0x2C = 44 comes first and 1 second: 1 * 256 + 44 = 300.
  EXPECT_EQ(long_body[1], 44);  // 300 little-endian
  EXPECT_EQ(long_body[2], 1);
}

TEST(framing, SectionsFollowTheBodyInOrder) {
  core::db::LinkPreview preview{"https://x.org/a", "A title", std::nullopt, std::nullopt};
  const auto out = frame("see https://x.org/a", std::string("root-1"), preview);
  const auto read = read_framed_plaintext(out);
  EXPECT_TRUE(read.framed);
  EXPECT_EQ(read.body, "see https://x.org/a");
  EXPECT_EQ(read.thread_id, "root-1");
  // The two preview fields without a value are left out of the JSON, not written as null.
  EXPECT_EQ(read.link_preview, R"({"url":"https://x.org/a","title":"A title"})");
  EXPECT_FALSE(read.forward_origin);
  // Tag bytes at the offsets the lengths lead to.
  EXPECT_EQ(out[0], 0xF5);
  // The body has 19 bytes, so the thread section starts at 5 + 19 = 24. It takes 5 bytes of header
  // and 6 of "root-1", which puts the preview section at 35.
  EXPECT_EQ(out[5 + 19], 0xF7);
  EXPECT_EQ(out[5 + 19 + 5 + 6], 0xF9);
  EXPECT_EQ(out.size(), 256u);
}

TEST(framing, AnEmptyThreadIdStillGivesASection) {
  const auto out = frame("x", std::string());
  // A thread id that is present but empty is written as a tag with length 0, and the reader gives
  // back an empty string and not an absent one.
  const crypto::Bytes head = {0xF5, 1, 0, 0, 0, 'x', 0xF7, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  EXPECT_EQ(read_framed_plaintext(out).thread_id, "");
}

TEST(framing, ALoneAttachmentContentIsSentUnframed) {
  // Neither framed nor padded: the sealed plaintext is the JSON itself, byte for byte.
  EXPECT_EQ(frame(kOneAttachment), bytes_of(kOneAttachment));
  // The same message in a thread is framed and padded.
  const auto threaded = frame(kOneAttachment, std::string("t"));
  EXPECT_EQ(threaded[0], 0xF5);
  // Two headers of 5 bytes, the content and the one-byte thread id make up the length that is
  // padded.
  EXPECT_EQ(threaded.size(), padded_length(5 + std::strlen(kOneAttachment) + 5 + 1));
  // A JSON-looking text without a reference naming both key and hash is framed like text.
  for (const char* text : {R"({"_att":[]})", R"({"_att":[{"key":"k"}]})", R"({"_att":[{"hash":1,"key":"k"}]})",
                           R"({"x":1})", R"( {"_att":[{"key":"k","hash":"h"}]})"}) {
    // Each text misses the rule in one way: an empty list, no hash, a hash that is not a string,
    // no list at all. The last has a complete reference, and the blank before the brace is enough
    // to have it framed.
    EXPECT_EQ(frame(text)[0], 0xF5) << text;
  }
}

TEST(framing, AForwardOriginThatDecodesIsSealedInItsOwnEncoding) {
  // Stored with white space and a key the record does not know: what is sealed has neither.
  const std::string stored =
      R"({ "sent_at": 1000, "message_id": "7", "later": [1], "author_name": "Ada", "author_id": "42", "source": "discord" })";
  // The keys come in a fixed order whatever the stored order was, and author_is_bot is written as
  // false though the stored text does not have it.
  const std::string sealed =
      R"({"source":"discord","author_id":"42","author_name":"Ada","author_is_bot":false,"message_id":"7","sent_at":1000})";
  EXPECT_EQ(usable_forward_origin(stored), sealed);
  const auto out = frame("fwd", std::string("t1"), std::nullopt, stored);
  const auto read = read_framed_plaintext(out);
  EXPECT_EQ(read.body, "fwd");
  EXPECT_EQ(read.thread_id, "t1");
  EXPECT_EQ(read.forward_origin, sealed);
  // Three sections: 5 + 3 for the body, 5 + 2 for the thread id and 5 plus the length of the
  // re-encoded origin. The length of the stored text plays no part.
  EXPECT_EQ(out.size(), padded_length(5 + 3 + 5 + 2 + 5 + sealed.size()));
  // An attachment message with an origin is framed, so that the origin travels.
  EXPECT_EQ(frame(kOneAttachment, std::nullopt, std::nullopt, stored)[0], kBodyTag);
}

TEST(framing, AForwardOriginThatDoesNotDecodeIsLeftOut) {
  // Valid JSON with a source and none of the other keys, so it does not decode as an origin. The
  // message is still framed without it; no error is returned.
  const auto out = frame("fwd", std::nullopt, std::nullopt, std::string(R"({"source":"x"})"));
  EXPECT_EQ(out.size(), 256u);
  // Header and body take 5 + 3 = 8 bytes, so this is the first byte where a further section's tag
  // would stand.
  EXPECT_EQ(out[8], 0);  // nothing after the body
  EXPECT_FALSE(read_framed_plaintext(out).forward_origin);
  // An attachment message with an origin that does not decode stays unframed.
  EXPECT_EQ(frame(kOneAttachment, std::nullopt, std::nullopt, std::string(3000, 'x')), bytes_of(kOneAttachment));
}

TEST(framing, TheReaderTakesShortOrForeignInputAsUnframedContent) {
  struct Case {
    std::string name;
    crypto::Bytes in;
    std::string body;
    bool framed;
  };
  // On a header that does not fit, the body is the whole input, lead byte included. The expected
  // strings with zero bytes are given an explicit length, or they would end at the first zero. The
  // last case guards the bounds check: 0xFFFFFFFF + 5 wraps to 4 in 32 bits, which would seem to
  // fit into 6 bytes.
  const std::vector<Case> cases = {
      {"empty", {}, "", false},
      {"declared length beyond the input", {0xF5, 5, 0, 0, 0, 'a', 'b'}, std::string("\xF5\x05\0\0\0" "ab", 7), false},
      {"four bytes only", {0xF5, 0, 0, 0}, std::string("\xF5\0\0\0", 4), false},
      {"another lead byte", {0xF6, 1, 0, 0, 0, 'a'}, std::string("\xF6\x01\0\0\0a", 6), false},
      {"plain text", bytes_of("hello"), "hello", false},
      {"an empty body", {0xF5, 0, 0, 0, 0}, "", true},
      {"length exactly the rest", {0xF5, 2, 0, 0, 0, 'o', 'k'}, "ok", true},
      {"huge declared length", {0xF5, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, "\xF5\xFF\xFF\xFF\xFF" "a", false},
  };
  for (const auto& c : cases) {
    const auto r = read_framed_plaintext(c.in);
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.framed, c.framed) << c.name;
    EXPECT_FALSE(r.thread_id) << c.name;
  }
}

TEST(framing, SectionsThatDoNotFitOrAreNotUtf8AreAbsent) {
  // The thread section fits, but its two bytes FF FE are not UTF-8. The preview declares 9 bytes
  // where one is left. Neither spoils the body, which is read first.
  crypto::Bytes in = {0xF5, 1, 0, 0, 0, 'a', 0xF7, 2, 0, 0, 0, 0xFF, 0xFE, 0xF9, 9, 0, 0, 0, '{'};
  auto r = read_framed_plaintext(in);
  EXPECT_EQ(r.body, "a");
  EXPECT_FALSE(r.thread_id) << "a thread id that is not UTF-8 is not taken";
  EXPECT_FALSE(r.link_preview) << "a preview longer than the input is absent";

  // A preview section right after the body, with no thread id, is still found; a section
  // in the wrong order is not.
  crypto::Bytes no_thread = {0xF5, 1, 0, 0, 0, 'a', 0xF9, 2, 0, 0, 0, '{', '}', 0xF7, 1, 0, 0, 0, 't'};
  // Sections are looked for in one fixed order. The thread id is tried right after the body, where
  // the preview stands, and a thread section that comes later is not picked up.
  r = read_framed_plaintext(no_thread);
  EXPECT_EQ(r.link_preview, "{}");
  EXPECT_FALSE(r.thread_id);
}

TEST(framing, TheBodyBoundRefusesOversizedContent) {
  const std::string at_limit(kMaxMessageBodyBytes, 'a');
  EXPECT_TRUE(check_message_body_size(at_limit));
  // The bound counts the content alone: a body of exactly the limit passes, although the five
  // header bytes and the padding make the frame larger.
  auto framed = frame_message_plaintext(at_limit, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(framed);
  EXPECT_EQ(read_framed_plaintext(*framed).body.size(), kMaxMessageBodyBytes);

  const std::string over(kMaxMessageBodyBytes + 1, 'a');
  // Called directly and not through frame(), which would record the expected refusal as a test
  // failure.
  auto refused = frame_message_plaintext(over, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "message is 1048577 bytes; the limit is 1048576 bytes");
  EXPECT_FALSE(check_message_body_size(over));
}

TEST(framing, ABodyOnlyFrameIsTheChatFrameOfTheSameBytes) {
  // For records that are bytes and not chat text: the same tag, length and padding, with no
  // further sections. An empty record still gives the minimum of 256 bytes.
  EXPECT_EQ(frame_body(crypto::as_bytes("record")), frame("record"));
  EXPECT_EQ(frame_body({}).size(), 256u);
}

TEST(framing, ContentWithAttachmentsWritesTheKeysInOrder) {
  // Three rows but two uploads: they are paired by position, and the row without an upload gives
  // no entry.
  std::vector<OutboxAttachmentMeta> rows(3);
  rows[0].blurhash = "row-bh";
  rows[0].width = 10;
  rows[0].height = 20;
  rows[0].sensitive = true;
  rows[1].poster = "cG9zdGVy";
  rows[1].width = 7;
  std::vector<UploadedAttachment> ups(2);
  // A value from the upload wins and the row fills the gaps: the height is 99 and not the row's
  // 20, while the blurhash and the width 10 come from the row. The last two numbers, 3 and 1, are
  // written as "kv":3 with no "v".
  ups[0] = {"k0", "u0", "a.png", "image/png", "h0", "s0", std::nullopt, std::nullopt, 99, 4, 3, 1};
  // Here the last two numbers are 0 and 2, and "v":2 is written with no "kv". The height is
  // missing in both upload and row, so there is no "h".
  ups[1] = {"k1", "", "v.mp4", "video/mp4", "h1", "s1", std::string("up-bh"), std::nullopt, std::nullopt, 5, 0, 2};
  const auto content = content_with_attachments("hello", rows, ups).value();
  EXPECT_EQ(content,
            R"({"_att":[{"key":"k0","url":"u0","name":"a.png","ct":"image/png","size":4,"hash":"h0","kv":3,"sha":"s0",)"
            R"("bh":"row-bh","w":10,"h":99,"sens":true},)"
            R"({"key":"k1","url":"","name":"v.mp4","ct":"video/mp4","size":5,"hash":"h1","v":2,"sha":"s1","bh":"up-bh",)"
            R"("w":7,"pv":"cG9zdGVy"}],"_txt":"hello"})");
  // Without text there is no "_txt" key, but "_att" is written even when the list is empty.
  EXPECT_EQ(content_with_attachments("", {}, {}).value(), R"({"_att":[]})");
  // A name that is not UTF-8 (an upload's answer, a file name) is an error the sender reports.
  ups[1].file_name = "v\xffmp4";
  const auto refused = content_with_attachments("hello", rows, ups);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("message content: ")) << refused.error().display();
  // Reads the content built before the name was spoiled, so this is the round trip of the two good
  // uploads.
  EXPECT_EQ(text_from_content(content), "hello");
  const auto refs = attachments_from_content(content);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].key, "k0");
  // The two version keys are read into separate fields, and a missing one stays empty instead of
  // becoming 0.
  EXPECT_EQ(refs[0].key_version, 3);
  EXPECT_FALSE(refs[0].scheme_version);
  EXPECT_EQ(refs[1].scheme_version, 2u);
  EXPECT_FALSE(refs[1].key_version);
}

TEST(framing, ReadersOfContent) {
  struct Case {
    std::string content;
    std::string text;
    std::size_t attachments;
  };
  // Content that is not an object with the expected keys gives empty text, not the raw words. A
  // bad entry in the list is skipped without losing its neighbours: of four entries, the one
  // without a hash and the number 7 drop out and 2 remain. When "_txt" is repeated, the last one
  // counts.
  const std::vector<Case> cases = {
      {"plain words", "", 0},
      {R"({"_txt":"only text"})", "only text", 0},
      {R"({"_att":[{"key":"k","hash":"h"},{"key":"k2"},7,{"key":"k3","hash":"h3"}],"_txt":5})", "", 2},
      {R"({"_att":{"key":"k","hash":"h"}})", "", 0},
      {R"({"_att":[{"key":"k","hash":"h"}])", "", 0},  // not JSON
      {R"([{"_att":[]}])", "", 0},
      {R"({"_att":[{"key":"a","hash":"b"}],"_txt":"x","_txt":"y"})", "y", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_from_content(c.content), c.text) << c.content;
    EXPECT_EQ(attachments_from_content(c.content).size(), c.attachments) << c.content;
  }
}

}  // namespace
}  // namespace venlox::engine::messages
