// The video codec library opened on its first use: a program of its own, so nothing before
// the first test has called into the library.
// venlox-test: own program
#include "codec_library.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <iterator>
#include <string>
#include <vector>

namespace venlox::livekit::codec_library {
namespace {

// One 16x16 black picture in H.264 (constrained baseline, Annex B): its SPS, PPS and IDR slice.
constexpr std::uint8_t kBlackPicture[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xd0, 0x0b, 0x8c, 0x8d, 0x4e, 0x40, 0x3c, 0x22, 0x11,
    0xa8, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80, 0x00, 0x00, 0x00, 0x01, 0x65, 0xb8,
    0x00, 0x04, 0x00, 0x00, 0x09, 0xff, 0xff, 0xf8, 0x7a, 0x28, 0x00, 0x08, 0x27, 0xfc};

bool loaded(const std::string& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(codec_library, IsOpenedByTheFirstCallAndDecodesThroughIt) {
  const Files files = built_for();
  EXPECT_FALSE(loaded(files.avcodec)) << "the program loaded " << files.avcodec << " at its start";

  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(decoder, nullptr);
  EXPECT_TRUE(loaded(files.avcodec));
  ASSERT_NE(functions(), nullptr);

  // A decoder opened, a picture decoded and the decoder closed, every call through the library.
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(avcodec_open2(context, decoder, nullptr), 0);
  // As the WebRTC library asks it of a picture to decode into.
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  int width = 33, height = 17;
  avcodec_align_dimensions(context, &width, &height);
  EXPECT_GE(width, 33);
  EXPECT_GE(height, 17);
  // The picture decoded, then the decoder drained.
  AVPacket* packet = av_packet_alloc();
  ASSERT_NE(packet, nullptr);
  // The decoder reads ahead of the data's end, so the picture goes in zero-padded.
  std::vector<std::uint8_t> padded(std::begin(kBlackPicture), std::end(kBlackPicture));
  padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet->data = padded.data();
  packet->size = sizeof kBlackPicture;
  ASSERT_EQ(avcodec_send_packet(context, packet), 0);
  EXPECT_EQ(avcodec_send_packet(context, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(avcodec_receive_frame(context, frame), 0);
  EXPECT_EQ(frame->width, 16);
  EXPECT_EQ(frame->height, 16);
  ASSERT_NE(frame->data[0], nullptr);
  EXPECT_LT(frame->data[0][0], 32) << "a black picture's first luma sample";
  av_frame_unref(frame);
  EXPECT_EQ(avcodec_receive_frame(context, frame), AVERROR_EOF);
  av_frame_free(&frame);
  EXPECT_EQ(frame, nullptr);
  packet->data = nullptr;
  packet->size = 0;
  av_packet_free(&packet);
  EXPECT_EQ(packet, nullptr);
  avcodec_free_context(&context);
  EXPECT_EQ(context, nullptr);

  EXPECT_EQ(av_image_check_size(640, 480, 0, nullptr), 0);
  EXPECT_LT(av_image_check_size(0, 480, 0, nullptr), 0);

  static std::uint8_t bytes[16];
  static bool freed = false;
  AVBufferRef* buffer = av_buffer_create(
      bytes, sizeof bytes, [](void* opaque, std::uint8_t*) { freed = opaque == &bytes; }, bytes, 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(av_buffer_get_opaque(buffer), bytes);
  // The program never releases a buffer itself, so the release is the library's own.
  void* avutil = ::dlopen(files.avutil.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(avutil, nullptr);
  const auto unref = reinterpret_cast<void (*)(AVBufferRef**)>(::dlsym(avutil, "av_buffer_unref"));
  ASSERT_NE(unref, nullptr);
  unref(&buffer);
  ::dlclose(avutil);
  EXPECT_TRUE(freed);
}

TEST(codec_library, ALibraryOrFunctionThatCannotBeHadIsNamed) {
  const Files built = built_for();
  struct Case {
    Files files;
    std::string error;
  };
  const Case cases[] = {
      {{built.avcodec, "libavutil-not-here.so.57"}, "libavutil-not-here.so.57 could not be opened: "},
      {{"libavcodec-not-here.so.59", built.avutil}, "libavcodec-not-here.so.59 could not be opened: "},
      // A library without the functions asked of it: the first one missing is named.
      {{built.avutil, built.avutil}, built.avutil + " has no av_packet_alloc@LIBAVCODEC_" +
                                         std::to_string(LIBAVCODEC_VERSION_MAJOR)},
  };
  for (const auto& c : cases) {
    const auto opened = open(c.files);
    ASSERT_FALSE(opened.has_value()) << c.files.avcodec << " / " << c.files.avutil;
    EXPECT_TRUE(opened.error().starts_with(c.error)) << opened.error();
  }
}

}  // namespace
}  // namespace venlox::livekit::codec_library
