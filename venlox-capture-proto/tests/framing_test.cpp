// The capture protocol on a real socket: where a stream may end, what the reader refuses
// (before or after which payload bytes), the spare pixel buffer, and every message written
// and read back.
#include "socket_pair.hpp"
#include "venlox/capture/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace venlox::capture {
namespace {

using testing::SocketPair;

// The length is only what the header claims: no payload is attached, so a test can announce more
// bytes than it sends. It goes out low byte first, so 258 becomes 2, 1, 0, 0 after the tag.
Bytes raw_header(std::uint8_t tag, std::uint32_t length) {
  return {tag, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Values count up from `first` and wrap after 255, so neighbouring bytes differ and a payload that
// arrives shifted or cut short does not compare equal.
Bytes filler(std::size_t n, std::uint8_t first = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Little-endian u32 / i64 fields, for building fixed headers by hand.
Bytes le32(std::uint32_t v) {
  // Borrows the length field of a header with a throwaway tag and drops that tag byte: 720 leaves
  // D0 02 00 00.
  Bytes h = raw_header(0, v);
  return Bytes(h.begin() + 1, h.end());
}

// The sender runs on its own thread, so a message larger than the socket's buffer drains while the
// coroutine reads it. When `unread` is given, `rest` joins that thread before draining, so
// whatever a refusal leaves behind must fit the socket's buffer or the join would wait forever.
ReadResult read_one(const Bytes& wire, Bytes* unread = nullptr) {
  SocketPair pair;
  pair.send_and_close(wire);
  ReadResult result = pair.run(read_msg(pair.far));
  if (unread) *unread = pair.rest();
  return result;
}

// A header is five bytes, one tag and four of length, so cuts of 0 to 4 cover each way of not
// completing one. Even a partial header counts as the end of the stream and not as an error.
TEST(CaptureFraming, StreamEndingInsideAHeaderIsACleanEnd) {
  const Bytes format = encode_format(1, 2);
  for (std::size_t cut = 0; cut <= 4; ++cut) {
    SCOPED_TRACE(cut);
    ReadResult r = read_one(Bytes(format.begin(), format.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(r));
  }
}

TEST(CaptureFraming, StreamEndingInsideAPayloadIsAnIoError) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Bytes format = encode_format(1, 2);
  // Each header is complete but promises more than follows: the format sends 4 of its 8 payload
  // bytes, the frame 3 of 8 pixel bytes, the error 4 of 10 text bytes. The reader has already
  // committed to a message, so the end is now a failure.
  const Case cases[] = {
      {"format", Bytes(format.begin(), format.begin() + 9)},
      {"frame pixels", cat(encode_frame_header(2, 1, 8, 5, 8), filler(3))},
      {"error text", cat(raw_header(tag::kError, 10), filler(4, 'a'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_one(c.wire);
    ASSERT_TRUE(std::holds_alternative<ReadError>(r));
    // The two fields tell a broken transport from refused content: here `io` is set and
    // `invalid_data` is not, the reverse of what a protocol refusal reports.
    EXPECT_FALSE(std::get<ReadError>(r).invalid_data);
    EXPECT_TRUE(std::get<ReadError>(r).io);
  }
}

TEST(CaptureFraming, MessagesFollowBackToBackThenTheStreamEnds) {
  SocketPair pair;
  pair.send_and_close(cat(encode_format(7, 9), encode_set_max_height(480)));
  // The coroutine reaches `pair` through the lambda object, a temporary that lives until this
  // whole statement ends. `run` finishes inside the statement, so the reference holds; keeping the
  // awaitable for a later statement would leave it dangling.
  auto results = pair.run([&]() -> boost::asio::awaitable<std::vector<ReadResult>> {
    std::vector<ReadResult> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await read_msg(pair.far));
    co_return out;
  }());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(std::get<CaptureMsg>(results[0]), CaptureMsg(Format{7, 9}));
  EXPECT_EQ(std::get<CaptureMsg>(results[1]), CaptureMsg(SetMaxHeight{480}));
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(results[2]));
}

TEST(CaptureFraming, RefusalsCarryTheProtocolTextAndLeaveThePayloadWhereTheyStopped) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string text;       // the whole text, or its start when `prefix` is set
    bool prefix;
    std::size_t unread;     // payload bytes still in the socket after the refusal
  };
  // The order of checks shows in the results. The size bound comes before the tag, so tag 11 with
  // a huge length is called oversized, and a wrong fixed size is refused with the payload
  // untouched. I420 headers are consumed before the plane count is compared: 5x3 needs 15 luma
  // bytes plus two chroma planes of 2x1, halves rounded down, hence 19. A count too large for 64
  // bits is reported as the largest 64-bit value. Audio of 17 reads its 16 fixed bytes and refuses
  // the odd byte left. JSON payloads are consumed whole before parsing, so nothing stays unread.
  const Case cases[] = {
      {"frame above the bound", raw_header(tag::kFrame, 33'554'433), "oversized helper message: 33554433", false, 0},
      {"unassigned tag above the bound", raw_header(11, 33'554'433), "oversized helper message: 33554433", false, 0},
      {"tag 0", cat(raw_header(0, 3), filler(3)), "unknown helper msg type: 0x00", false, 3},
      {"tag 11", cat(raw_header(11, 4), filler(4)), "unknown helper msg type: 0x0b", false, 4},
      {"format of 9", cat(raw_header(tag::kFormat, 9), filler(9)), "format payload != 8", false, 9},
      {"audio format of 7", cat(raw_header(tag::kAudioFormat, 7), filler(7)), "audio format payload != 8", false, 7},
      {"frame of 19", cat(raw_header(tag::kFrame, 19), filler(19)), "frame payload too short", false, 19},
      {"i420 of 15", cat(raw_header(tag::kFrameI420, 15), filler(15)), "i420 frame payload too short", false, 15},
      {"i420 4x2 with 10", cat(encode_frame_i420_header(4, 2, 0, 10), filler(10)),
       "i420 frame 4x2 carries 10 plane bytes, expected 12", false, 10},
      {"i420 5x3 with 18", cat(encode_frame_i420_header(5, 3, 0, 18), filler(18)),
       "i420 frame 5x3 carries 18 plane bytes, expected 19", false, 18},
      // 3369774176 × 3649452082 needs 2^64 + 32 plane bytes: a count taken modulo 2^64 would
      // let 32 bytes pass for that picture.
      {"i420 whose plane count passes 2^64", cat(encode_frame_i420_header(3369774176u, 3649452082u, 0, 32), filler(32)),
       "i420 frame 3369774176x3649452082 carries 32 plane bytes, expected 18446744073709551615", false, 32},
      {"audio of 15", cat(raw_header(tag::kAudioFrame, 15), filler(15)), "audio frame payload too short", false, 15},
      {"audio of 17", cat(raw_header(tag::kAudioFrame, 17), filler(17)),
       "audio frame payload is not a whole number of s16 samples", false, 1},
      {"set max height of 5", cat(raw_header(tag::kSetMaxHeight, 5), filler(5)), "set max height payload != 4", false,
       5},
      {"empty sources", raw_header(tag::kSources, 0), "sources json: end of input", true, 0},
      {"select_camera without id", cat(raw_header(tag::kSelectCamera, 2), Bytes{'{', '}'}),
       "select_camera json: missing field `id`", true, 0},
      {"cameras array", cat(raw_header(tag::kCameras, 2), Bytes{'[', ']'}), "cameras json: ", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes unread;
    ReadResult r = read_one(c.wire, &unread);
    ASSERT_TRUE(std::holds_alternative<ReadError>(r));
    const auto& error = std::get<ReadError>(r);
    EXPECT_TRUE(error.invalid_data);
    // With a start position of 0, `rfind` can match only at the beginning, which makes this a
    // starts-with test. JSON faults use it because their text goes on with more detail, such as
    // the place.
    if (c.prefix) { EXPECT_EQ(error.message.rfind(c.text, 0), 0u) << error.message; }
    else EXPECT_EQ(error.message, c.text);
    EXPECT_EQ(unread.size(), c.unread);
  }
  const std::string screen = R"({"kind":"screen","id":1})";
  ReadResult r = read_one(cat(raw_header(tag::kSelect, static_cast<std::uint32_t>(screen.size())),
                              Bytes(screen.begin(), screen.end())));
  ASSERT_TRUE(std::holds_alternative<ReadError>(r));
  EXPECT_EQ(std::get<ReadError>(r).message.rfind("select json: unknown variant `screen`", 0), 0u)
      << std::get<ReadError>(r).message;
}

TEST(CaptureFraming, EdgesTheReaderAccepts) {
  struct Case {
    const char* name;
    Bytes wire;
    CaptureMsg expected;
  };
  // A 3x3 picture with stride 12 would fill 36 bytes, yet 5 are accepted. The reader does not tie
  // the pixel count to the dimensions, so code that uses a Frame must check the size itself before
  // indexing by stride.
  Frame mismatched{3, 3, 12, 42, filler(5)};
  // These sit on the accepting side of the refusals above: exactly 20 bytes for a frame, 16 for
  // audio, 19 plane bytes for 5x3. In the invalid UTF-8 case the stray FF becomes one replacement
  // character, and the unfinished pair E2 82 also becomes one, not two.
  const Case cases[] = {
      {"frame of exactly 20", encode_frame_header(0, 0, 0, 9, 0), Frame{0, 0, 0, 9, {}}},
      {"frame pixels unrelated to stride", cat(encode_frame_header(3, 3, 12, 42, 5), filler(5)), mismatched},
      {"i420 5x3 with 19", cat(encode_frame_i420_header(5, 3, 8, 19), filler(19)), FrameI420{5, 3, 8, filler(19)}},
      {"i420 0x0", encode_frame_i420_header(0, 0, 1, 0), FrameI420{0, 0, 1, {}}},
      {"audio of 16", cat(raw_header(tag::kAudioFrame, 16), Bytes(16, 0)), AudioFrame{0, 0, 0, {}}},
      {"empty error", raw_header(tag::kError, 0), Error{""}},
      {"invalid utf-8 error", cat(raw_header(tag::kError, 6), Bytes{'a', 0xFF, 'b', 0xE2, 0x82, 'c'}),
       Error{"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"}},
      {"error with controls and direction overrides",
       [] {
         // Escape, bell and the two direction controls vanish, while the newline and U+0085 each
         // turn into a space. The printable `[31m` stays, harmless as text once its escape byte is
         // gone.
         const std::string t = "bad\x1b[31m\nline\x07\u202Eevil\u2066\u0085!";
         return cat(raw_header(tag::kError, static_cast<std::uint32_t>(t.size())), Bytes(t.begin(), t.end()));
       }(),
       Error{"bad[31m lineevil !"}},
      {"select with spaces around", [] {
         // The white space is part of the payload, so the header's length must count it. The keys
         // left out come back as no audio and zero limits.
         std::string j = " \n{\"kind\":\"window\",\"id\":3}\n ";
         return cat(raw_header(tag::kSelect, static_cast<std::uint32_t>(j.size())), Bytes(j.begin(), j.end()));
       }(),
       Selection{Selection::Kind::Window, 3, false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_one(c.wire);
    ASSERT_TRUE(std::holds_alternative<CaptureMsg>(r));
    EXPECT_EQ(std::get<CaptureMsg>(r), c.expected);
  }
}

TEST(CaptureFraming, AnErrorTextIsCutAfterItsLimit) {
  const std::string exact(kMaxErrorTextChars, 'x');
  EXPECT_EQ(readable_helper_text(exact), exact);
  std::string longer;
  // The loop runs one past the limit, and each é takes two bytes, so this proves that the limit
  // counts characters and not bytes. The ellipsis comes on top of the kept characters, and a text
  // of exactly the limit gets none.
  for (std::size_t i = 0; i <= kMaxErrorTextChars; ++i) longer += "\u00e9";
  std::string kept;
  for (std::size_t i = 0; i < kMaxErrorTextChars; ++i) kept += "\u00e9";
  EXPECT_EQ(readable_helper_text(longer), kept + "\u2026");
  // The cut limits what is kept, not what may be sent: a million bytes are well under the payload
  // bound, so the message is read and shortened, not refused.
  const std::string wire_text(1'000'000, 'y');
  ReadResult r = read_one(cat(raw_header(tag::kError, static_cast<std::uint32_t>(wire_text.size())),
                              Bytes(wire_text.begin(), wire_text.end())));
  ASSERT_TRUE(std::holds_alternative<CaptureMsg>(r));
  EXPECT_EQ(std::get<Error>(std::get<CaptureMsg>(r)).message, std::string(kMaxErrorTextChars, 'y') + "\u2026");
}

TEST(CaptureFraming, LengthBoundIsInclusive) {
  // 33,554,432 payload bytes: the largest message the reader takes.
  constexpr std::uint32_t kPixels = kMaxPayload - 20;
  // The encoder adds the 20 fixed bytes (three u32 fields and an i64) to the pixel count, so the
  // length field holds exactly `kMaxPayload`. One more pixel byte would be refused as oversized.
  Bytes wire = encode_frame_header(4096, 2048, 16384, 1, kPixels);
  wire.resize(wire.size() + kPixels, 0xAB);
  ReadResult r = read_one(wire);
  ASSERT_TRUE(std::holds_alternative<CaptureMsg>(r));
  const auto& frame = std::get<Frame>(std::get<CaptureMsg>(r));
  EXPECT_EQ(frame.bgrx.size(), kPixels);
  EXPECT_EQ(frame.bgrx.back(), 0xAB);
}

TEST(CaptureFraming, SparePixelBufferIsTakenOnlyByPictures) {
  SocketPair pair;
  Bytes pixels = filler(100);
  pair.send_and_close(cat(cat(encode_format(1, 1), encode_frame_header(5, 5, 20, 3, pixels.size())), pixels));
  // The capacity must be at least the 100 pixel bytes sent, or the vector would reallocate and the
  // pointer check below would fail. The pointer is taken after `reserve` for the same reason,
  // since reserving may itself move the storage.
  FramePool pool = Bytes(10, 0x55);
  pool->reserve(1000);
  const std::uint8_t* spare = pool->data();

  auto format = pair.run(read_msg_pooled(pair.far, pool));
  ASSERT_TRUE(std::holds_alternative<CaptureMsg>(format));
  ASSERT_TRUE(pool.has_value()) << "a Format must leave the slot alone";
  EXPECT_EQ(pool->data(), spare);
  EXPECT_EQ(pool->size(), 10u);

  // A picture moves the vector out of the slot and leaves it empty, so a caller who wants reuse on
  // the next read has to put a buffer back. The ten old bytes do not survive in the result.
  auto frame = pair.run(read_msg_pooled(pair.far, pool));
  ASSERT_TRUE(std::holds_alternative<CaptureMsg>(frame));
  const auto& bgrx = std::get<Frame>(std::get<CaptureMsg>(frame)).bgrx;
  EXPECT_FALSE(pool.has_value());
  EXPECT_EQ(bgrx.data(), spare) << "the spare vector is reused, not reallocated";
  EXPECT_EQ(bgrx, pixels);
}

TEST(CaptureFraming, EveryMessageWrittenIsReadBackEqual) {
  SourceList sources{{DisplaySource{1, 1920, 1080, "Screen \"1\"", std::nullopt},
                      DisplaySource{2, 800, 600, "Écran", std::string("data:image/png;base64,AA==")}},
                     {WindowSource{9, 640, 480, "Term\tinal\n", "xterm", "", std::nullopt}}};
  // The values lean on edges: the largest u32 id, both s16 extremes, a thumbnail present and
  // absent, quotes, tabs and non-ASCII names. The error text must avoid control characters,
  // because the reader rewrites those and the message would not come back equal. The I420 frame
  // needs exactly 12 plane bytes for 4x2.
  const std::vector<CaptureMsg> messages = {
      Format{1280, 720},
      Frame{2, 2, 8, 1'700'000'000'000'000, filler(16)},
      FrameI420{4, 2, 77, filler(12)},
      sources,
      Selection{Selection::Kind::Window, 4'294'967'295u, true, {30, 1080}},
      CameraList{{CameraSource{"/dev/video0", "Integrated Camera"}, CameraSource{"/dev/video2", "/dev/video2"}}},
      CameraSelection{"/dev/video0"},
      AudioFormat{48'000, 2},
      AudioFrame{48'000, 2, 5, {0, -1, 32767, -32768}},
      SetMaxHeight{720},
      Error{"camera: unplugged — gone"},
  };
  SocketPair pair;
  auto read_back = pair.run([&]() -> boost::asio::awaitable<std::vector<ReadResult>> {
    std::vector<ReadResult> out;
    for (const auto& m : messages) {
      // Writing and reading take turns in one coroutine, so nobody drains the socket during a
      // write. Each message here must fit the socket's buffer; a large frame would need a separate
      // sender as in `send_and_close`.
      auto written = co_await write_msg(pair.near, m);
      // A fatal ASSERT macro would expand to a plain `return`, which a coroutine may not contain,
      // so only EXPECT works here.
      EXPECT_TRUE(written.has_value());
      out.push_back(co_await read_msg(pair.far));
    }
    co_return out;
  }());
  ASSERT_EQ(read_back.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(debug_text(messages[i]));
    ASSERT_TRUE(std::holds_alternative<CaptureMsg>(read_back[i]));
    EXPECT_EQ(std::get<CaptureMsg>(read_back[i]), messages[i]);
  }
}

TEST(CaptureFraming, EncodersLayOutTheirBytesLittleEndian) {
  EXPECT_EQ(encode_format(0x01020304, 5), (Bytes{1, 8, 0, 0, 0, 4, 3, 2, 1, 5, 0, 0, 0}));
  EXPECT_EQ(encode_set_max_height(720), (Bytes{10, 4, 0, 0, 0, 0xD0, 2, 0, 0}));
  // The length is 24, the 20 fixed bytes plus 4 pixel bytes, but the result stops after the fixed
  // fields. The caller sends the pixels separately, and must send as many as it announced.
  EXPECT_EQ(encode_frame_header(1, 2, 3, 0x0102030405060708, 4),
            (Bytes{2, 24, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(encode_frame_i420_header(4, 2, 1, 12), (Bytes{9, 28, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  const std::int16_t samples[] = {-2, 258};
  // Unlike the picture headers, this one includes its samples: 16 fixed bytes plus two samples of
  // 2 bytes give 20. Then -2 is FE FF and 258 is 02 01.
  EXPECT_EQ(encode_audio_frame(8000, 1, 0, samples),
            (Bytes{8, 20, 0, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 2, 1}));
  EXPECT_EQ(encode_error("no"), (Bytes{0xFF, 2, 0, 0, 0, 'n', 'o'}));
  // The writer does not apply the reader's bound: a 4096 x 2160 frame goes out as it is.
  Bytes big = encode_frame_header(4096, 2160, 16384, 0, 35'389'440);
  // The length is 4096 x 2160 x 4 plus the 20 fixed bytes. That exceeds 33,554,432, so `read_msg`
  // would refuse this message; a sender has to keep its pictures small enough.
  EXPECT_EQ(Bytes(big.begin() + 1, big.begin() + 5), le32(35'389'460));
}

TEST(CaptureFraming, SelectIsWrittenWithAllFiveKeysInOrder) {
  Bytes m = encode_select(Selection{Selection::Kind::Display, 7, false, {}});
  std::string json(m.begin() + 5, m.end());
  // The two limits are written as top-level keys, although the struct nests them. The text starts
  // at byte 5, after the header.
  EXPECT_EQ(json, R"({"kind":"display","id":7,"with_audio":false,"max_fps":0,"max_height":0})");
  EXPECT_EQ(m[0], tag::kSelect);
  EXPECT_EQ(Bytes(m.begin() + 1, m.begin() + 5), le32(static_cast<std::uint32_t>(json.size())));
  Bytes c = encode_select_camera("/dev/video\"1\"");
  EXPECT_EQ(std::string(c.begin() + 5, c.end()), R"({"id":"/dev/video\"1\""})");
}

TEST(CaptureFraming, TextFormNamesVariantsAndFields) {
  EXPECT_EQ(debug_text(CaptureMsg(Format{1, 2})), "Format { width: 1, height: 2 }");
  // The debug form follows the structs, not the wire: here `limits` stays nested and the kind
  // becomes the variant name.
  EXPECT_EQ(debug_text(CaptureMsg(Selection{Selection::Kind::Display, 3, true, {5, 6}})),
            "Select(Display { id: 3, with_audio: true, limits: CaptureLimits { max_fps: 5, max_height: 6 } })");
  EXPECT_EQ(debug_text(CaptureMsg(SetMaxHeight{720})), "SetMaxHeight { max_height: 720 }");
  EXPECT_EQ(debug_text(CaptureMsg(Frame{1, 1, 4, 9, {1, 2, 3, 4}})),
            "Frame { width: 1, height: 1, stride: 4, timestamp_us: 9, bgrx: [1, 2, 3, 4] }");
  EXPECT_EQ(debug_text(CaptureMsg(CameraList{{CameraSource{"/dev/video0", "Cam"}}})),
            "Cameras(CameraList { cameras: [CameraSource { id: \"/dev/video0\", name: \"Cam\" }] })");
  EXPECT_EQ(debug_text(CaptureMsg(Error{"a\"b"})), "Error { message: \"a\\\"b\" }");
}

TEST(CaptureFraming, ClockIsWallTimeInMicroseconds) {
  auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // Taking the clock on both sides brackets the value without a tolerance; a wrong unit or epoch
  // would fall outside. It relies on the system clock not being set back in between.
  auto now = now_us();
  auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(CaptureFraming, DeadlineBoundedRead) {
  using namespace std::chrono_literals;
  {
    // `near` stays open and silent, so there is neither data nor an end of stream, and only the
    // deadline can finish the read.
    SocketPair pair;  // nothing arrives
    auto r = pair.run(read_msg_until(pair.far, std::chrono::steady_clock::now() + 50ms));
    EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(r));
  }
  {
    SocketPair pair;
    pair.send_and_close(encode_select_camera("/dev/video4"));
    // The 30 seconds are only a ceiling: the read returns once the message is complete, so a
    // passing run does not wait for them.
    auto r = pair.run(read_msg_until(pair.far, std::chrono::steady_clock::now() + 30s));
    ASSERT_TRUE(std::holds_alternative<CaptureMsg>(r)) << r.index();
    EXPECT_EQ(std::get<CaptureMsg>(r), CaptureMsg(CameraSelection{"/dev/video4"}));
  }
  {
    SocketPair pair;
    pair.send_and_close({});
    // An end of stream before the deadline is reported as such and not as a timeout, so a caller
    // can tell a closed peer from a slow one.
    auto r = pair.run(read_msg_until(pair.far, std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(r));
  }
}

}  // namespace
}  // namespace venlox::capture
