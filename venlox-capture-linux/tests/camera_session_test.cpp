// The helper's camera session against fake V4L2 devices (testbed/v4l2-shim): the listing, the
// choice, what the chosen camera's pictures become, and every way the session ends.
#include "helper_parent.hpp"
#include "jpeg_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <jpeglib.h>

#include <filesystem>
#include <fstream>

namespace venlox::capture_helper {
namespace {

using testing::HelperParent;
namespace fs = std::filesystem;

// A colourful RGB picture as JPEG: gradients in every channel so chroma averaging shows.
std::vector<std::uint8_t> gradient_jpeg(std::uint32_t w, std::uint32_t h, int seed) {
  // At 640x480 with seed 0, x = 320 gives red 127 and y = 240 gives green 127. The seed shifts red
  // and blue, wrapping at 256, so pictures made with different seeds can be told apart.
  return testing::encode_jpeg(w, h, JCS_RGB, 90, [&](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < w; ++x) {
      row[3 * x] = static_cast<std::uint8_t>(x * 255 / w + seed);
      row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / h);
      row[3 * x + 2] = static_cast<std::uint8_t>((x + y + seed) & 0xFF);
    }
  });
}

// A Motion-JPEG camera's picture: the Huffman tables (DHT segments) left out.
std::vector<std::uint8_t> without_huffman_tables(const std::vector<std::uint8_t>& jpeg) {
  // The two bytes copied first are the start-of-image marker, which has no length field.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t i = 2;
  // The walk stops at start of scan (0xDA), because the compressed data behind it is not divided
  // into segments with lengths. The bound i + 4 keeps the marker and length reads inside the
  // picture.
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    // The big-endian length counts its own two bytes but not the marker's two. Bytes 0x01 0xA2
    // mean 418, so that segment takes up 420 bytes in all.
    std::size_t length = (std::size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
    if (jpeg[i + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + length);
    i += 2 + length;
  }
  // From start of scan to the end, everything is copied unchanged.
  out.insert(out.end(), jpeg.begin() + i, jpeg.end());
  return out;
}

// A YUYV picture whose rows are `stride` bytes, the padding filled with 0xEE.
std::vector<std::uint8_t> yuyv_pattern(std::uint32_t w, std::uint32_t h, std::size_t stride) {
  // The padding value shows up in the result if a conversion takes lines to be 2 * w bytes and
  // ignores the stride.
  std::vector<std::uint8_t> out(stride * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; x += 2) {
      // Four bytes hold two pixels as Y, U, Y, V, so x advances by 2 and w has to be even. At x =
      // 2, y = 1 they are 3, 4, 4 and 253.
      std::uint8_t* p = &out[y * stride + 2 * x];
      p[0] = std::uint8_t(x + y);
      p[1] = std::uint8_t(x / 2 * 3 + y);
      p[2] = std::uint8_t(x + y + 1);
      p[3] = std::uint8_t(255 - y - x / 2);
    }
  return out;
}

// Works out on its own what the helper should send: the whole Y plane, then U, then V, the last
// two halved in both directions. For 640x480 that is 307,200 + 76,800 + 76,800 = 460,800 bytes.
capture::Bytes expected_i420_of_yuyv(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h,
                                     std::size_t stride) {
  capture::Bytes out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) out.push_back(src[y * stride + 2 * x]);
  // Offset 1 picks U and 3 picks V. YUYV already shares chroma between two neighbouring pixels, so
  // only pairs of lines are averaged, with halves rounded up: 10 and 13 give 12. The sum is taken
  // in int and cannot wrap at 256.
  for (int offset : {1, 3})
    for (std::uint32_t y = 0; y < h / 2; ++y)
      for (std::uint32_t c = 0; c < w / 2; ++c)
        out.push_back(std::uint8_t((src[2 * y * stride + 4 * c + offset] + src[(2 * y + 1) * stride + 4 * c + offset] + 1) / 2));
  return out;
}

// Plays the parent's side of the socket against a real helper process. A test describes its fake
// devices in JSON, starts the helper with start() or choose(), and then reads messages, the log
// and the exit status. Picture files and the description live in a directory of the test's own,
// which must last as long as the helper may read from it.
class CaptureCameraSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/venlox-camera-fixture-XXXXXX";
    // mkdtemp() writes the final name over the X's, so pattern must be a writable array and not a
    // pointer to a literal.
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before its path goes into a device description.
  std::string fixture(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }

  std::unique_ptr<HelperParent> start(const nlohmann::json& world, testing::Launch launch = testing::Launch::Direct) {
    // The description has to be on disk before the helper starts, since the preloaded shim finds
    // its devices through the path in VENLOX_V4L2_SHIM.
    fs::path description = dir_ / "devices.json";
    std::ofstream(description) << world.dump();
    return std::make_unique<HelperParent>(
        std::vector<std::string>{"--socket", "{socket}", "--mode", "camera", "--audio"},
        testing::environment_with({{"LD_PRELOAD", VENLOX_V4L2_SHIM_LIBRARY}, {"VENLOX_V4L2_SHIM", description.string()}}),
        launch);
  }

  // Starts the session, checks the listing comes first, and answers with `camera`.
  std::unique_ptr<HelperParent> choose(const nlohmann::json& world, const std::string& camera) {
    auto parent = start(world);
    // These are EXPECTs because a fatal ASSERT works only in a function returning void, and this
    // one returns the parent.
    EXPECT_TRUE(parent->accept());
    auto listing = parent->read();
    const auto* msg = testing::message_of(listing);
    EXPECT_TRUE(msg && std::holds_alternative<capture::CameraList>(*msg));
    EXPECT_TRUE(parent->write(capture::encode_select_camera(camera)));
    return parent;
  }

  fs::path dir_;
};

// Three of the eight entries are expected back. video1 cannot capture, video7 cannot be opened,
// and null, vid and video are not to be listed either. The rest keep the directory's order, with
// video2 ahead of video0, and are not sorted by number.
TEST_F(CaptureCameraSession, ListsCaptureDevicesInDirectoryOrderWithTheirNames) {
  nlohmann::json world = {
      {"dev_entries", {"null", "video2", "vid", "video1", "video7", "video0", "video", "video3"}},
      {"devices",
       {{"video0", {{"name", "  Fake HD Camera \n"}, {"formats", {"MJPG", "YUYV"}}}},
        {"video1", {{"name", "Output only"}, {"capture", false}, {"formats", {"YUYV"}}}},
        {"video7", {{"name", "Unplugged"}, {"open_fails", true}, {"formats", {"YUYV"}}}},
        {"video2", {{"formats", {"YUYV"}}}},
        // "Cam" and the first byte of "é": a name cut inside a character.
        {"video3", {{"name_bytes", {0x43, 0x61, 0x6d, 0xc3}}, {"formats", {"YUYV"}}}},
        {"video", {{"formats", nlohmann::json::array()}}}}}};
  auto parent = start(world);
  ASSERT_TRUE(parent->accept());
  auto listing = parent->read();
  const auto* msg = testing::message_of(listing);
  ASSERT_NE(msg, nullptr) << parent->stderr_text();
  // video2 has no name and is shown by its path, and the spaces and newline around video0's name
  // are gone. The lone byte 0xC3 in video3's name becomes U+FFFD, written here as its three UTF-8
  // bytes, so the message carries valid text.
  EXPECT_EQ(*msg, capture::CaptureMsg(capture::CameraList{{{"/dev/video2", "/dev/video2"},
                                                           {"/dev/video0", "Fake HD Camera"},
                                                           {"/dev/video3", "Cam\xEF\xBF\xBD"}}}));
  EXPECT_NE(parent->stderr_text().find("[capture/cam] enumerated 3 camera(s)\n"), std::string::npos);
  EXPECT_EQ(parent->stderr_text().find("probing session backend"), std::string::npos) << "camera mode skips the probe";
  // Leaving without a choice is an ordinary end for the helper, hence status 0 and a log line in
  // place of an error.
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
  EXPECT_NE(parent->stderr_text().find("[capture/cam] parent closed socket before SelectCamera — exiting\n"),
            std::string::npos)
      << parent->stderr_text();
}

// The device lists YUYV first, yet the log must show MJPG: the helper's choice does not follow the
// driver's order.
TEST_F(CaptureCameraSession, MotionJpegCameraStreamsI420AtTheNegotiatedSize) {
  auto first = gradient_jpeg(640, 480, 0);
  // Seed 40 sets this picture apart from the first, so the test can tell which of the two has
  // arrived.
  auto second = without_huffman_tables(gradient_jpeg(640, 480, 40));
  nlohmann::json world = {
      {"dev_entries", {"video0"}},
      {"devices",
       {{"video0",
         {{"name", "Fake HD Camera"},
          {"formats", {"YUYV", "MJPG"}},
          {"answer", {{"width", 640}, {"height", 480}}},
          {"frames", {fixture("a.jpg", first), fixture("b.jpg", second)}}}}}}};
  auto parent = choose(world, "/dev/video0");
  auto format = parent->read();
  const auto* msg = testing::message_of(format);
  ASSERT_NE(msg, nullptr) << parent->stderr_text();
  EXPECT_EQ(*msg, capture::CaptureMsg(capture::Format{640, 480}));
  // The channel may drop pictures while the parent is slow; each one that arrives is one of
  // the two fixtures, converted.
  const capture::Bytes expected[] = {testing::reference_i420_of_jpeg(first, 640, 480), testing::reference_i420_of_jpeg(second, 640, 480)};
  bool seen[2] = {false, false};
  // Twelve pictures are the limit for meeting both fixtures; the loop ends as soon as each has
  // been seen.
  for (int i = 0; i < 12 && !(seen[0] && seen[1]); ++i) {
    auto r = parent->read();
    const auto* frame_msg = testing::message_of(r);
    ASSERT_NE(frame_msg, nullptr);
    const auto& frame = std::get<capture::FrameI420>(*frame_msg);
    ASSERT_EQ(frame.width, 640u);
    ASSERT_EQ(frame.height, 480u);
    // 640 x 480 x 3/2, one full plane and two quarter-size ones, with no padding.
    ASSERT_EQ(frame.planes.size(), 460'800u);
    // A fixture once seen stays marked, whatever the later pictures are.
    for (int k = 0; k < 2; ++k) seen[k] = seen[k] || frame.planes == expected[k];
    ASSERT_TRUE(frame.planes == expected[0] || frame.planes == expected[1]) << "a picture that is neither fixture";
  }
  EXPECT_TRUE(seen[0] && seen[1]) << "the picture without Huffman tables must decode too";
  const std::string log = parent->stderr_text();
  EXPECT_NE(log.find("[capture/cam] selected camera: /dev/video0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[capture/cam] negotiated 640x480 MJPG (Mjpg)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[capture/cam] first frame 640x480 (i420)\n"), std::string::npos) << log;
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
}

// The driver departs from the plain case in three ways at once: longer lines, a single buffer, and
// a refused S_PARM, the request that sets the frame rate. None of them may end the capture.
TEST_F(CaptureCameraSession, YuyvCameraWithPaddedLinesFewerBuffersAndItsOwnRate) {
  const std::size_t stride = 1408;  // 640 pixels plus 128 bytes of padding
  auto picture = yuyv_pattern(640, 480, stride);
  nlohmann::json world = {
      {"dev_entries", {"video3"}},
      {"devices",
       {{"video3",
         {{"formats", {"YUYV"}},
          {"answer", {{"width", 640}, {"height", 480}, {"bytesperline", stride}}},
          {"buffers", 1},
          {"refuse_s_parm", true},
          {"frames", {fixture("y.yuv", picture)}}}}}}};
  auto parent = choose(world, "/dev/video3");
  // The Format message comes first and has to be taken off the socket before the pictures.
  ASSERT_NE(testing::message_of(parent->read()), nullptr) << parent->stderr_text();
  // With one buffer in use, a second picture can come only after that buffer has been given back
  // to the driver, so one picture would prove less.
  for (int i = 0; i < 2; ++i) {
    auto r = parent->read();
    const auto* msg = testing::message_of(r);
    ASSERT_NE(msg, nullptr) << parent->stderr_text();
    // Exact equality also shows that no 0xEE padding got into the planes.
    EXPECT_EQ(std::get<capture::FrameI420>(*msg).planes, expected_i420_of_yuyv(picture, 640, 480, stride));
  }
  EXPECT_NE(parent->stderr_text().find("negotiated 640x480 YUYV (Yuyv)"), std::string::npos);
}

// I420 halves chroma in both directions and so needs even sides: 641x481 loses its last column and
// row. The Format must already announce 640x480, or the parent would expect planes of another
// size.
TEST_F(CaptureCameraSession, OddSizedMotionJpegIsCroppedToEvenSize) {
  auto picture = gradient_jpeg(641, 481, 7);
  nlohmann::json world = {
      {"dev_entries", {"video0"}},
      {"devices",
       {{"video0",
         {{"formats", {"MJPG"}}, {"answer", {{"width", 641}, {"height", 481}}}, {"frames", {fixture("o.jpg", picture)}}}}}}};
  auto parent = choose(world, "/dev/video0");
  auto format = parent->read();
  ASSERT_NE(testing::message_of(format), nullptr) << parent->stderr_text();
  EXPECT_EQ(std::get<capture::CaptureMsg>(format), capture::CaptureMsg(capture::Format{640, 480}));
  auto r = parent->read();
  const auto* msg = testing::message_of(r);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(std::get<capture::FrameI420>(*msg).planes, testing::reference_i420_of_jpeg(picture, 640, 480));
}

// A failure after the choice is told to the parent as one Error message, followed by the end of
// the stream. The helper itself still exits with 0, because it has reported the failure.
TEST_F(CaptureCameraSession, CaptureFailuresAreSentAsCameraErrors) {
  struct Case {
    const char* name;
    nlohmann::json device;
    std::string error;
    // Whether other messages, the Format and pictures, may come ahead of the error. Where it is
    // false, the Error must be the first thing sent after the choice.
    bool frames_first;
  };
  auto yuyv = yuyv_pattern(64, 48, 128);
  // Worked sizes: 3369774176 x 3649452082 x 3/2 is 2^64 + 32, so in 64 bits it would wrap to a
  // mere 32 bytes. Two lines of 16,777,209 bytes make 33,554,418, two more than
  // PictureAtTheSizeBoundStreams sends through. With lines of 4,294,967,280 bytes, 480 of them
  // keep only their low 32 bits in the driver's buffer size, which gives the 4,294,959,616 in the
  // expected text.
  const Case cases[] = {
      {"no usable format", {{"formats", {"NV12", "YU12"}}},
       R"(camera: camera offers no MJPG or YUYV format (only ["NV12", "YU12"]) — unsupported)", false},
      {"driver gives another code", {{"formats", {"YUYV"}}, {"answer", {{"pixelformat", "NV12"}}}},
       "camera: driver refused YUYV, gave NV12 — unsupported", false},
      {"width of 1", {{"formats", {"YUYV"}}, {"answer", {{"width", 1}, {"height", 480}}}},
       "camera: camera reported a zero dimension", false},
      {"unplugged after two pictures",
       {{"formats", {"YUYV"}}, {"answer", {{"width", 64}, {"height", 48}}}, {"frames", {fixture("u.yuv", yuyv)}},
        {"fail_dqbuf_after", 2}},
       "camera: dequeue frame: No such device", true},
      // Products of the driver's sizes that wrap in 64 bits, or pictures no message carries:
      // refused before anything is allocated for them.
      {"sizes whose I420 size wraps",
       {{"formats", {"YUYV"}},
        {"answer", {{"width", 3369774176u}, {"height", 3649452082u}, {"bytesperline", 4096}, {"sizeimage", 4096}}}},
       "camera: driver reported an oversized picture (3369774176x3649452082, 4096 bytes a line, 4096 bytes a buffer)",
       false},
      {"a line one byte past the bound",
       {{"formats", {"YUYV"}}, {"answer", {{"width", 64}, {"height", 2}, {"bytesperline", 16'777'209}}}},
       "camera: driver reported an oversized picture (64x2, 16777209 bytes a line, 33554418 bytes a buffer)", false},
      {"lines of 4 GiB",
       {{"formats", {"YUYV"}}, {"answer", {{"width", 640}, {"height", 480}, {"bytesperline", 0xFFFFFFF0u}}}},
       "camera: driver reported an oversized picture (640x480, 4294967280 bytes a line, 4294959616 bytes a buffer)",
       false},
      {"Motion-JPEG of 65536 x 65536",
       {{"formats", {"MJPG"}}, {"answer", {{"width", 65536}, {"height", 65536}, {"sizeimage", 65536}}}},
       "camera: driver reported an oversized picture (65536x65536, 0 bytes a line, 65536 bytes a buffer)", false},
      {"a buffer larger than any message",
       {{"formats", {"MJPG"}}, {"answer", {{"width", 640}, {"height", 480}, {"sizeimage", 0x80000000u}}}},
       "camera: driver reported an oversized picture (640x480, 0 bytes a line, 2147483648 bytes a buffer)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json world = {{"dev_entries", {"video0"}}, {"devices", {{"video0", c.device}}}};
    auto parent = choose(world, "/dev/video0");
    const capture::CaptureMsg* msg = nullptr;
    // Declared outside the loop because msg points into it and is still used after the loop.
    capture::TimedReadResult r;
    // Four reads are enough for the longest case: the Format, two pictures, then the error. If no
    // error has come by then, the comparison below fails on the last message read.
    for (int i = 0; i < 4; ++i) {
      r = parent->read();
      msg = testing::message_of(r);
      // A null msg means that the read brought no message; the ASSERT after the loop then prints
      // the helper's log.
      if (!msg || std::holds_alternative<capture::Error>(*msg)) break;
      EXPECT_TRUE(c.frames_first) << capture::debug_text(*msg).substr(0, 100);
    }
    ASSERT_NE(msg, nullptr) << parent->stderr_text();
    EXPECT_EQ(*msg, capture::CaptureMsg(capture::Error{c.error})) << parent->stderr_text();
    EXPECT_TRUE(std::holds_alternative<capture::EndOfStream>(parent->read()));
    EXPECT_EQ(parent->wait(), 0);
    EXPECT_NE(parent->stderr_text().find("[capture/cam] capture thread exiting\n"), std::string::npos);
  }
}

// A camera that stops delivering holds its thread in the wait for the next buffer; when the
// parent goes, the session still stops that thread and waits for it (the device closed, the
// thread's last line logged) before the helper ends.
TEST_F(CaptureCameraSession, StalledCameraIsStoppedAndJoinedWhenTheParentCloses) {
  auto picture = gradient_jpeg(320, 240, 7);
  nlohmann::json world = {
      {"dev_entries", {"video0"}},
      {"devices",
       {{"video0",
         {{"formats", {"MJPG"}},
          {"answer", {{"width", 320}, {"height", 240}}},
          {"frames", {fixture("a.jpg", picture)}},
          {"stall_after", 2}}}}}};
  auto parent = choose(world, "/dev/video0");
  auto format = parent->read();
  const auto* msg = testing::message_of(format);
  ASSERT_NE(msg, nullptr) << parent->stderr_text();
  EXPECT_EQ(*msg, capture::CaptureMsg(capture::Format{320, 240}));
  // One picture shows that the thread got past its setup and into the capture loop before the
  // connection is closed.
  auto frame = parent->read();
  ASSERT_NE(testing::message_of(frame), nullptr) << parent->stderr_text();
  parent->close_connection();
  // The wait can end only if the stop reaches a thread that gets no more buffers to wake it.
  EXPECT_EQ(parent->wait(), 0) << parent->stderr_text();
  const std::string log = parent->stderr_text();
  EXPECT_NE(log.find("[capture/cam] capture thread exiting\n"), std::string::npos) << log;
}

// A driver's buffer index picks one of the helper's mappings, so an index outside them must not be
// used. The device has three buffers, so that others remain to carry pictures after the bad
// answer.
TEST_F(CaptureCameraSession, BufferReportedUnderAnUnknownIndexIsLeftOut) {
  auto picture = yuyv_pattern(64, 48, 128);
  nlohmann::json world = {
      {"dev_entries", {"video0"}},
      {"devices",
       {{"video0",
         {{"formats", {"YUYV"}},
          {"answer", {{"width", 64}, {"height", 48}}},
          {"buffers", 3},
          {"frame_interval_ms", 5},
          {"bad_index_at", 1},
          {"frames", {fixture("i.yuv", picture)}}}}}}};
  auto parent = choose(world, "/dev/video0");
  ASSERT_NE(testing::message_of(parent->read()), nullptr) << parent->stderr_text();
  // The capture goes on with the buffers it still knows, well past the faulty answer.
  for (int i = 0; i < 6; ++i) {
    auto r = parent->read();
    const auto* msg = testing::message_of(r);
    ASSERT_NE(msg, nullptr) << parent->stderr_text();
    ASSERT_TRUE(std::holds_alternative<capture::FrameI420>(*msg)) << capture::debug_text(*msg);
    // Comparing whole pictures shows that the faulty answer neither left a mark on later ones nor
    // got through as a picture itself.
    EXPECT_EQ(std::get<capture::FrameI420>(*msg).planes, expected_i420_of_yuyv(picture, 64, 48, 128));
  }
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
}

// The counterpart of the refusal one byte further on in CaptureFailuresAreSentAsCameraErrors; the
// two together pin the bound from both sides, so a change to it has to touch both.
TEST_F(CaptureCameraSession, PictureAtTheSizeBoundStreams) {
  // 2 lines of 16,777,208 bytes: exactly the most one frame message carries.
  const std::size_t stride = 16'777'208;
  auto picture = yuyv_pattern(64, 2, stride);
  nlohmann::json world = {
      {"dev_entries", {"video0"}},
      {"devices",
       {{"video0",
         {{"formats", {"YUYV"}},
          {"answer", {{"width", 64}, {"height", 2}, {"bytesperline", stride}}},
          {"buffers", 2},
          {"frame_interval_ms", 100},
          {"frames", {fixture("big.yuv", picture)}}}}}}};
  auto parent = choose(world, "/dev/video0");
  auto format = parent->read();
  ASSERT_NE(testing::message_of(format), nullptr) << parent->stderr_text();
  EXPECT_EQ(std::get<capture::CaptureMsg>(format), capture::CaptureMsg(capture::Format{64, 2}));
  auto r = parent->read();
  const auto* msg = testing::message_of(r);
  ASSERT_NE(msg, nullptr) << parent->stderr_text();
  // Just 192 bytes are sent, 64 x 2 x 3/2, out of a buffer of 33,554,416. The bound is put to the
  // driver's buffer with its padding, not to the converted picture.
  EXPECT_EQ(std::get<capture::FrameI420>(*msg).planes, expected_i420_of_yuyv(picture, 64, 2, stride));
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
}

// A wrong answer is treated unlike a camera failure: the parent gets no Error message, only the
// end of the stream, while the reason goes to stderr and the exit status is 1.
TEST_F(CaptureCameraSession, WrongAnswersToTheListingEndTheHelper) {
  struct Case {
    const char* name;
    capture::Bytes answer;
    std::string error;
  };
  // The three answers fail at different points: a choice meant for screen capture, a well-formed
  // message of another kind, and bytes whose type 0x42 is not known, so that reading itself fails.
  const Case cases[] = {
      {"screen Select", capture::encode_select({capture::Selection::Kind::Display, 1, false, {}}),
       "Error: received screen Select while in camera mode\n"},
      {"another message", capture::encode_set_max_height(480),
       "Error: unexpected message before SelectCamera: SetMaxHeight { max_height: 480 }\n"},
      {"garbage", capture::Bytes{0x42, 0, 0, 0, 0}, "Error: read SelectCamera: unknown helper msg type: 0x42\n"},
  };
  nlohmann::json world = {{"dev_entries", {"video0"}}, {"devices", {{"video0", {{"formats", {"YUYV"}}}}}}};
  // The helper ends after one wrong answer, so a new one is started for each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = start(world);
    ASSERT_TRUE(parent->accept());
    ASSERT_NE(testing::message_of(parent->read()), nullptr);
    ASSERT_TRUE(parent->write(c.answer));
    EXPECT_TRUE(std::holds_alternative<capture::EndOfStream>(parent->read())) << "nothing more is sent";
    EXPECT_EQ(parent->wait(), 1);
    EXPECT_NE(parent->stderr_text().find(c.error), std::string::npos) << parent->stderr_text();
  }
}

// The test holds the socket while a process in between is the helper's parent. Killing that
// process leaves the connection open, so the helper cannot learn of the death from the socket.
TEST_F(CaptureCameraSession, HelperEndsWithItsKilledParent) {
  nlohmann::json world = {{"dev_entries", {"video0"}}, {"devices", {{"video0", {{"formats", {"YUYV"}}}}}}};
  auto parent = start(world, testing::Launch::ThroughIntermediate);
  ASSERT_TRUE(parent->accept());
  ASSERT_NE(testing::message_of(parent->read()), nullptr);
  // The helper now waits for the choice; its parent dies without closing anything of ours.
  ASSERT_TRUE(parent->kill_parent());
  // The connection's other end closes when the helper process is gone.
  auto r = parent->read(std::chrono::seconds(1));
  EXPECT_TRUE(std::holds_alternative<capture::EndOfStream>(r)) << "the helper outlived its parent";
  // An orderly end logs a line with "exiting", as the listing test shows for a closed socket, so
  // its absence tells the two ways of ending apart.
  EXPECT_EQ(parent->stderr_text().find("exiting"), std::string::npos) << "ended by the signal, not by the session";
}

// After the kill, the helper's parent id becomes the subreaper's and not 1, so looking for init as
// the new parent would not notice the change.
TEST_F(CaptureCameraSession, HelperUnderASubreaperEndsWithItsKilledParent) {
  nlohmann::json world = {{"dev_entries", {"video0"}}, {"devices", {{"video0", {{"formats", {"YUYV"}}}}}}};
  auto parent = start(world, testing::Launch::UnderSubreaper);
  ASSERT_TRUE(parent->accept());
  ASSERT_NE(testing::message_of(parent->read()), nullptr);
  ASSERT_TRUE(parent->kill_parent());
  // Adopted by the subreaper, not by init, it must still see that its parent went.
  EXPECT_TRUE(parent->gone_within(std::chrono::seconds(5))) << "the helper outlived its parent";
  EXPECT_EQ(parent->stderr_text().find("exiting"), std::string::npos) << "ended by the signal, not by the session";
}

TEST_F(CaptureCameraSession, HelperAdoptedByASubreaperBeforeItStartedEndsAtOnce) {
  nlohmann::json world = {{"dev_entries", {"video0"}}, {"devices", {{"video0", {{"formats", {"YUYV"}}}}}}};
  auto parent = start(world, testing::Launch::UnderSubreaperAfterParentDied);
  // A failed launch would also never connect, so the process must be shown to have existed before
  // its absence means anything.
  ASSERT_GT(parent->pid(), 0);
  // The adopter is a live process other than init: only the id the launcher passed tells.
  ASSERT_GT(parent->adopted_by(), 1);
  // Makes sure that the adoption has really happened; with its first parent still in place, the
  // helper would have no reason to end.
  ASSERT_NE(parent->adopted_by(), parent->parent_pid());
  // The connection is the first thing the parent could see of the helper, so an accept that times
  // out shows that it stopped before that.
  EXPECT_FALSE(parent->accept(std::chrono::seconds(3))) << "the orphaned helper went on to connect";
  EXPECT_TRUE(parent->gone_within(std::chrono::seconds(5)));
  EXPECT_EQ(parent->stderr_text(), "") << "it ends before doing anything";
}

// Unlike the test before, this one relies on init as the adopter. Where another process takes in
// orphans, such as a service manager acting as subreaper, the sign is missing and the test is
// skipped, not failed.
TEST_F(CaptureCameraSession, HelperWhoseParentDiedBeforeItStartedEndsAtOnce) {
  nlohmann::json world = {{"dev_entries", {"video0"}}, {"devices", {{"video0", {{"formats", {"YUYV"}}}}}}};
  auto parent = start(world, testing::Launch::AfterParentDied);
  ASSERT_GT(parent->pid(), 0);
  // The parent-death signal can no longer come; the helper knows only by whom it was adopted.
  if (parent->adopted_by() != 1)
    GTEST_SKIP() << "orphans here are adopted by process " << parent->adopted_by() << ", not by init";
  EXPECT_FALSE(parent->accept(std::chrono::seconds(3))) << "the orphaned helper went on to connect";
  EXPECT_TRUE(parent->gone_within(std::chrono::seconds(5)));
  // The empty log rules out a helper that began its session and gave up later.
  EXPECT_EQ(parent->stderr_text(), "") << "it ends before doing anything";
}

}  // namespace
}  // namespace venlox::capture_helper
