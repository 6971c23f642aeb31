// Link-preview thumbnails from picture bytes: the four formats told by their first bytes,
// the decode limits checked from the header, the fit into 600 × 600, the JPEG qualities
// tried in turn, and the content an unsent message with files carries meanwhile. The
// fixtures are written here with the codec libraries' own encoders (lossless where the
// pixels are compared exactly).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <new>
#include <random>

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <gtest/gtest.h>

#include "venlox/core/staged_attachments.hpp"
#include "venlox/engine/media/image_codec.hpp"
#include "venlox/engine/media/image_resize.hpp"
#include "venlox/engine/media/preview_thumbnail.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"
#include "address_sanitizer.hpp"
#include "../../support/picture_fixtures.hpp"

namespace venlox::engine::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::pattern;
using testing::png_of;

// Mid grey with uniform noise of the given amplitude on every channel.
RgbImage noise(std::uint32_t w, std::uint32_t h, int amplitude, unsigned seed = 7) {
  // The fixed seed gives the same picture on each run, so the encoded sizes the quality test
  // depends on do not vary from one run to the next.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  RgbImage img{.width = w, .height = h, .pixels = Bytes(std::size_t{w} * h * 3)};
  // The sum is taken as an int and clamped before it is narrowed. Amplitude 127 spans 1 to 255 and
  // needs no clamping, but from 128 up the sum can reach 256, which would wrap to 0.
  for (auto& v : img.pixels) v = static_cast<std::uint8_t>(std::clamp(128 + d(rng), 0, 255));
  return img;
}

// Four flat quadrants: red, green, blue, white.
RgbImage image_of_quadrants(std::uint32_t w, std::uint32_t h) {
  static constexpr std::array<std::array<std::uint8_t, 3>, 4> kColours = {
      {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {240, 240, 240}}};
  RgbImage img{.width = w, .height = h, .pixels = {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The lower half adds 2 and the right half adds 1. In an 1800 × 900 picture, pixel (1350,
      // 225) gives 0 * 2 + 1 = 1, green. With an odd side the middle row or column belongs to the
      // lower or right half, because the division rounds down.
      const auto& c = kColours[std::size_t{y >= h / 2} * 2 + std::size_t{x >= w / 2}];
      img.pixels.insert(img.pixels.end(), c.begin(), c.end());
    }
  return img;
}

RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img{.width = w, .height = h, .pixels = {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
  return img;
}

Bytes jpeg_of(const RgbImage& img, int quality = 95) {
  // A failed encoding is recorded as a test failure and an empty buffer goes on to the caller, so
  // the error case is never dereferenced. EXPECT is used because a gtest ASSERT can only stand in
  // a function returning void.
  auto out = encode_jpeg(img, quality);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : Bytes{};
}

Bytes webp_of(const RgbImage& img) {
  std::uint8_t* out = nullptr;
  // The stride is width * 3 because the rows of an RgbImage follow one another without padding.
  // libwebp allocates the output itself and returns a size of 0 on failure.
  const std::size_t size = WebPEncodeLosslessRGB(img.pixels.data(), static_cast<int>(img.width),
                                                 static_cast<int>(img.height), static_cast<int>(img.width * 3), &out);
  EXPECT_GT(size, 0u);
  // The bytes are copied out before WebPFree, since the buffer came from libwebp's allocator and
  // must go back to it.
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Two lossless frames; the first is what a thumbnail shows.
Bytes animated_webp_of(const RgbImage& first, const RgbImage& second) {
  // The canvas takes its sides from the first picture, and the encoder refuses a frame of other
  // sides, so both pictures must have the same size.
  WebPAnimEncoderOptions options;
  EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
  WebPAnimEncoder* encoder =
      WebPAnimEncoderNew(static_cast<int>(first.width), static_cast<int>(first.height), &options);
  WebPConfig config;
  EXPECT_TRUE(WebPConfigInit(&config));
  // Lossless coding is what lets the decoded first frame be compared with its source pixel for
  // pixel.
  config.lossless = 1;
  int timestamp = 0;
  for (const RgbImage* frame : {&first, &second}) {
    WebPPicture picture;
    EXPECT_TRUE(WebPPictureInit(&picture));
    picture.width = static_cast<int>(frame->width);
    picture.height = static_cast<int>(frame->height);
    // This must be set before the import. It keeps the samples as ARGB, while the default would
    // convert them to YUV and lose exact colours.
    picture.use_argb = 1;
    EXPECT_TRUE(WebPPictureImportRGB(&picture, frame->pixels.data(), static_cast<int>(frame->width * 3)));
    // The frames start at 0 and 100 milliseconds. A frame's length is known only from the
    // timestamp that follows it.
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // The null frame ends the animation at 200 milliseconds, which gives the second frame its
  // length. It has to come before the assembly.
  EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr));
  WebPData data;
  WebPDataInit(&data);
  EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
  // The assembled file belongs to data, so it is copied before WebPDataClear releases it.
  Bytes bytes(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return bytes;
}

// 256 colours: a 6 × 6 × 6 cube (index r*36 + g*6 + b) and greys after it.
std::vector<GifColorType> gif_palette() {
  std::vector<GifColorType> colours;
  // Blue varies fastest, which is what makes the index r*36 + g*6 + b. Index 43 is 36 + 6 + 1, the
  // colour (51, 51, 51); index 215 is the last of the cube, white.
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b)
        colours.push_back(GifColorType{static_cast<GifByteType>(r * 51), static_cast<GifByteType>(g * 51),
                                       static_cast<GifByteType>(b * 51)});
  // Entries 216 to 255 are the greys 0 to 39. They fill the table to the 256 entries that gif_of
  // hands to giflib.
  while (colours.size() < 256) {
    const auto v = static_cast<GifByteType>(colours.size() - 216);
    colours.push_back(GifColorType{v, v, v});
  }
  return colours;
}

// One image inside a GIF screen: left and top place it there, so it may be smaller than the
// screen. The indices must hold width * height entries. A transparent value of -1 means that no
// index is transparent, and gif_of then writes no graphics control block.
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  int transparent = -1;
  std::vector<GifPixelType> indices;  // row by row, top to bottom
};

// giflib calls this for each piece of output. UserData is the pointer given to EGifOpen, here the
// Bytes being filled. Returning n reports that everything was taken; another count would be
// treated as a write error.
int write_gif_bytes(GifFileType* file, const GifByteType* data, int n) {
  static_cast<Bytes*>(file->UserData)->insert(static_cast<Bytes*>(file->UserData)->end(), data, data + n);
  return n;
}

// Writes the screen with its global palette, then the frames in the order given. giflib's
// sequential calls put bytes out as they are made, so the order of the calls below is the order of
// the blocks in the file.
Bytes gif_of(int width, int height, int background, const std::vector<GifFrame>& frames) {
  Bytes out;
  int error = 0;
  // The address of out becomes the callback's UserData, so out must stay in place until the file
  // is closed.
  GifFileType* file = EGifOpen(&out, write_gif_bytes, &error);
  EXPECT_NE(file, nullptr);
  auto palette = gif_palette();
  ColorMapObject* map = GifMakeMapObject(256, palette.data());
  // The version is chosen before the screen descriptor because the signature is written along with
  // it. The graphics control extension used for transparency belongs to GIF89a.
  EGifSetGifVersion(file, true);
  EXPECT_EQ(EGifPutScreenDesc(file, width, height, 8, background, map), GIF_OK);
  for (const auto& frame : frames) {
    // Transparency is not part of the image descriptor. It travels in a graphics control extension
    // that applies to the image after it, so it must be written first.
    if (frame.transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      gcb.DelayTime = 10;
      gcb.TransparentColor = frame.transparent;
      GifByteType extension[4];
      const auto length = EGifGCBToExtension(&gcb, extension);
      EXPECT_EQ(EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension), GIF_OK);
    }
    EXPECT_EQ(EGifPutImageDesc(file, frame.left, frame.top, frame.width, frame.height, frame.interlace, nullptr),
              GIF_OK);
    std::vector<int> order;
    // giflib writes lines in the order it receives them and does not interlace them itself. The
    // four passes are therefore laid out here: for 19 rows that is 0, 8, 16, then 4, 12, then 2,
    // 6, 10, 14, 18, then the odd rows.
    if (frame.interlace) {
      for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int row = start; row < frame.height; row += step) order.push_back(row);
    } else {
      for (int row = 0; row < frame.height; ++row) order.push_back(row);
    }
    for (int row : order) {
      // EGifPutLine takes a pointer to mutable pixels, so each row is copied out of the const
      // frame. Row 2 of a frame 5 wide is entries 10 to 14.
      std::vector<GifPixelType> line(frame.indices.begin() + row * frame.width,
                                     frame.indices.begin() + (row + 1) * frame.width);
      EXPECT_EQ(EGifPutLine(file, line.data(), frame.width), GIF_OK);
    }
  }
  // Closing writes the trailer through the callback and frees the file object, so out is complete
  // only after this call.
  EXPECT_EQ(EGifCloseFile(file, &error), GIF_OK);
  // giflib made its own copy of the map for the screen, so this one still has to be freed here.
  GifFreeMapObject(map);
  return out;
}

// A picture of cube colours and its frame of indices.
std::pair<RgbImage, GifFrame> gif_picture(int w, int h) {
  const auto palette = gif_palette();
  GifFrame frame{.left = 0, .top = 0, .width = w, .height = h, .interlace = false, .transparent = -1, .indices = {}};
  RgbImage img{.width = static_cast<std::uint32_t>(w), .height = static_cast<std::uint32_t>(h), .pixels = {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The steps of 7 and 13 make neighbouring pixels and rows differ. In the 5 × 19 picture the
      // rows start at 0, 13, 26 and so on up to 234, so a row that lands in the wrong place
      // changes the result.
      const int index = (x * 7 + y * 13) % 256;
      frame.indices.push_back(static_cast<GifPixelType>(index));
      // The expected picture takes its colours from the same palette that gif_of writes, so a
      // right decoding matches exactly with no rounding.
      img.pixels.insert(img.pixels.end(), {palette[index].Red, palette[index].Green, palette[index].Blue});
    }
  return {img, frame};
}

// The frame covers the whole screen, so the background index of 0 never shows.
Bytes gif_of(const std::pair<RgbImage, GifFrame>& picture) {
  return gif_of(picture.second.width, picture.second.height, 0, {picture.second});
}

// Every byte of a literal, zeros included, without its terminating zero.
template <std::size_t N>
Bytes text_bytes(const char (&text)[N]) {
  // The length comes from the array type and not from a search for a zero. "GIF87a\x02\x00" gives
  // 8 bytes, where a string function would stop after 7.
  return Bytes(text, text + N - 1);
}

double mean_difference(const RgbImage& a, const RgbImage& b) {
  // Pictures of different pixel counts, or empty ones, get a value far above the tolerances used
  // here, so a comparison with them fails. Only the counts are compared, so 2 × 3 and 3 × 2 pass
  // this line; sides are a matter for the caller.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / a.pixels.size();
}

TEST(preview_thumbnail_test, FormatIsToldByTheFirstBytesOnly) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<ImageFormat> format;
  };
  // The negative cases come close to a match. A RIFF file counts as WebP only with the right form
  // type after its size, seven of the eight PNG signature bytes are too few, and so are two bytes
  // of a JPEG. The gif87a case is eight bytes long, so nothing beyond the signature can be
  // required.
  const std::vector<Case> cases = {
      {"png", png_of(pattern(2, 2)), ImageFormat::Png},
      {"jpeg", jpeg_of(pattern(2, 2)), ImageFormat::Jpeg},
      {"gif89a", gif_of(gif_picture(2, 2)), ImageFormat::Gif},
      {"gif87a", text_bytes("GIF87a\x02\x00"), ImageFormat::Gif},
      {"webp", webp_of(pattern(2, 2)), ImageFormat::WebP},
      {"bmp", text_bytes("BM\x46\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00"), std::nullopt},
      {"svg", text_bytes("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"), std::nullopt},
      {"wave in a RIFF", text_bytes("RIFF\x24\x00\x00\x00WAVEfmt "), std::nullopt},
      {"png signature cut short", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, std::nullopt},
      {"two JPEG bytes", Bytes{0xFF, 0xD8}, std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_format_of(c.bytes), c.format) << c.name;
}

TEST(preview_thumbnail_test, EachOfTheFourFormatsDecodesToItsPixels) {
  // A row of 37 pixels is 111 bytes, not a multiple of four, so a decoder that left padding in its
  // rows would shift the picture. Both sides are under 600, so the thumbnail must keep them.
  const RgbImage source = pattern(37, 23);
  const auto gif = gif_picture(37, 23);
  struct Case {
    const char* name;
    Bytes bytes;
    const RgbImage* expected;
    double tolerance;  // mean difference per channel
  };
  const std::vector<Case> cases = {
      {"png", png_of(source), &source, 0.0},
      {"jpeg", jpeg_of(source, 95), &source, 6.0},
      {"gif", gif_of(gif), &gif.first, 0.0},
      {"webp", webp_of(source), &source, 0.0},
  };
  for (const auto& c : cases) {
    auto decoded = decode_image(c.bytes);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->width, 37u) << c.name;
    EXPECT_EQ(decoded->height, 23u) << c.name;
    EXPECT_LE(mean_difference(*decoded, *c.expected), c.tolerance) << c.name;
    auto thumbnail = make_preview_thumbnail(c.bytes);
    ASSERT_TRUE(thumbnail) << c.name;
    EXPECT_EQ(thumbnail->width, 37u) << c.name;
    EXPECT_EQ(thumbnail->height, 23u) << c.name;
  }
}

TEST(preview_thumbnail_test, PngAlphaGreyAndSixteenBitBecomeEightBitRgb) {
  // Grey-and-alpha, 16 bits a sample: the colour under the alpha is kept, alpha dropped.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 1;
  image.format = PNG_FORMAT_GA | PNG_FORMAT_FLAG_LINEAR;
  // Three pixels of grey and alpha: opaque black, opaque white, and white that is fully
  // transparent. The last must still come out as 255. The extremes 0 and 65535 stay the extremes
  // whatever gamma conversion is applied.
  const std::uint16_t samples[] = {0, 65535, 65535, 65535, 65535, 0};
  png_alloc_size_t size = 0;
  // With a null buffer this call only reports the space needed. The second call writes the file
  // and sets size to what it used, so the buffer is then cut to that.
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, samples, 0, nullptr));
  Bytes bytes(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, samples, 0, nullptr));
  bytes.resize(size);
  auto decoded = decode_image(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->pixels, (Bytes{0, 0, 0, 255, 255, 255, 255, 255, 255}));
}

TEST(preview_thumbnail_test, GifTakesTheFirstFrameOverItsBackgroundWithTransparencyAndInterlace) {
  const int background = 5 * 36;  // pure red in the cube
  // The frame covers x 2 to 4 and y 1 to 2. Index 43 would be dark grey (51, 51, 51) if it were
  // painted, so red at (3, 1) shows that it was skipped.
  GifFrame first{.left = 2, .top = 1, .width = 3, .height = 2, .interlace = false, .transparent = 43,
                 .indices = {0, 43, 215, 215, 0, 43}};
  // This frame would cover the whole screen with index 35, cyan (0, 255, 255). Were it drawn, the
  // checks for red, black and white below would fail.
  GifFrame second{.left = 0, .top = 0, .width = 6, .height = 4, .interlace = false, .transparent = -1,
                  .indices = std::vector<GifPixelType>(24, 35)};
  auto decoded = decode_image(gif_of(6, 4, background, {first, second}));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->width, 6u);
  ASSERT_EQ(decoded->height, 4u);
  auto at = [&](int x, int y) {
    // Three bytes a pixel and 6 pixels a row: (4, 2) starts at byte (2 * 6 + 4) * 3 = 48.
    const std::uint8_t* p = &decoded->pixels[(y * 6 + x) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const std::array<int, 3> red{255, 0, 0}, black{0, 0, 0}, white{255, 255, 255};
  EXPECT_EQ(at(0, 0), red) << "outside the frame: the background colour";
  EXPECT_EQ(at(5, 3), red);
  EXPECT_EQ(at(2, 1), black);
  EXPECT_EQ(at(3, 1), red) << "a transparent index leaves the background";
  EXPECT_EQ(at(4, 1), white);
  EXPECT_EQ(at(2, 2), white);
  EXPECT_EQ(at(4, 2), red);

  // Interlaced rows arrive 0, 8, 16, 4, 12, 2, 6, ... and land where they belong.
  auto picture = gif_picture(5, 19);
  // The flag changes only the order in which gif_of writes the rows. The expected pixels stay top
  // to bottom.
  picture.second.interlace = true;
  auto interlaced = decode_image(gif_of(picture));
  ASSERT_TRUE(interlaced) << interlaced.error();
  EXPECT_EQ(interlaced->pixels, picture.first.pixels);
}

TEST(preview_thumbnail_test, AnimatedWebpShowsItsFirstFrame) {
  const RgbImage first = pattern(16, 9);
  // One flat colour unlike the pattern, so a decoder that returned the last frame or a blend of
  // the two would be noticed.
  const RgbImage second = solid(16, 9, 10, 200, 30);
  const Bytes bytes = animated_webp_of(first, second);
  WebPBitstreamFeatures features{};
  ASSERT_EQ(WebPGetFeatures(bytes.data(), bytes.size(), &features), VP8_STATUS_OK);
  // A file with one still picture would pass the pixel check as well, so the test first makes sure
  // there is an animation to choose from.
  ASSERT_TRUE(features.has_animation) << "the fixture must be an animation";
  auto decoded = decode_image(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->pixels, first.pixels);
}

TEST(preview_thumbnail_test, LargePicturesFitIntoTheBoxWithRoundedSidesOfAtLeastOnePixel) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // The longer side becomes 600 and the other is rounded: 5000 × 10 gives 10 * 600 / 5000 = 1.2,
  // so 1, and 1000 × 999 gives 599.4, so 599. Pictures that already fit are not enlarged.
  const std::vector<Case> cases = {
      {600, 600, 600, 600}, {1200, 600, 600, 300}, {5000, 10, 600, 1}, {10, 5000, 1, 600},
      {300, 200, 300, 200}, {601, 599, 600, 598},  {1000, 999, 600, 599}, {1, 1, 1, 1},
  };
  for (const auto& c : cases)
    for (bool jpeg : {false, true}) {
    const auto label = ::testing::Message() << c.w << " × " << c.h << (jpeg ? " jpeg" : " png");
    EXPECT_EQ(fit_within(c.w, c.h, 600, 600), std::pair(c.want_w, c.want_h)) << label;
    auto thumbnail = make_preview_thumbnail(jpeg ? jpeg_of(pattern(c.w, c.h)) : png_of(pattern(c.w, c.h)));
    ASSERT_TRUE(thumbnail) << label;
    EXPECT_EQ(thumbnail->width, c.want_w) << label;
    EXPECT_EQ(thumbnail->height, c.want_h) << label;
    EXPECT_LE(thumbnail->jpeg.size(), kThumbnailMaxBytes) << label;
    // The stored JPEG is decoded again, so the sides reported beside it are checked against the
    // picture that it really holds.
    auto back = decode_image(thumbnail->jpeg);
    ASSERT_TRUE(back) << label << ": " << back.error();
    EXPECT_EQ(image_format_of(thumbnail->jpeg), ImageFormat::Jpeg) << label;
    EXPECT_EQ(back->width, c.want_w) << label;
    EXPECT_EQ(back->height, c.want_h) << label;
    ASSERT_TRUE(thumbnail->blurhash) << label;
    // A BlurHash has one character for the component counts, one for the largest value, four for
    // the average colour and two for each further component: 1 + 1 + 4 + 2 * 11 = 28.
    EXPECT_EQ(thumbnail->blurhash->size(), 28u) << label << ": 4 × 3 components";
    // The first character encodes (4 - 1) + (3 - 1) * 9 = 21, which is L in base 83.
    EXPECT_EQ(thumbnail->blurhash->front(), 'L') << label;
  }
}

TEST(preview_thumbnail_test, AJpegForABoxIsDecodedReducedButNeverBelowItsFit) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t want_w, want_h;  // the decoded sides
  };
  // libjpeg rounds reduced sides up, so 10 rows at 1/8 become 2 and not 1. The smallest scale is
  // wanted whose sides still reach the fit, because the resize that follows should only shrink.
  const std::vector<Case> cases = {
      {4800, 600, 600, 75},    // 1/8 lands on the fit exactly
      {4000, 3000, 1000, 750},  // 1/4; 1/8 would be 500 wide, under 600
      {1300, 900, 650, 450},   // 1/2
      {1100, 900, 1100, 900},  // even 1/2 would be under 600 wide
      {5000, 10, 625, 2},      // the fit is 600 × 1; 1/8 keeps 625 × 2
      {600, 600, 600, 600},    // no shrink at all
  };
  for (const auto& c : cases) {
    const auto label = ::testing::Message() << c.w << " × " << c.h;
    const RgbImage source = pattern(c.w, c.h);
    auto reduced = decode_image_for_box(jpeg_of(source), 600, 600);
    ASSERT_TRUE(reduced) << label << ": " << reduced.error();
    // The source sides remain those of the full picture even when the pixels come out reduced.
    EXPECT_EQ(reduced->source_width, c.w) << label;
    EXPECT_EQ(reduced->source_height, c.h) << label;
    EXPECT_EQ(reduced->image.width, c.want_w) << label;
    EXPECT_EQ(reduced->image.height, c.want_h) << label;
  }
  auto whole = decode_image_for_box(png_of(pattern(1300, 900)), 600, 600);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->image.width, 1300u) << "other formats come out whole";
  EXPECT_EQ(whole->source_width, 1300u);
  // The reduction is a true average, close to shrinking the whole picture.
  const RgbImage smooth = image_of_quadrants(1600, 1200);
  auto reduced = decode_image_for_box(jpeg_of(smooth), 600, 600);
  ASSERT_TRUE(reduced);
  // 1600 × 1200 is decoded at 1/2, since 1/4 would be 400 wide. The width is asserted first
  // because the comparison below needs two pictures of the same size.
  ASSERT_EQ(reduced->image.width, 800u);
  EXPECT_LE(mean_difference(reduced->image, resize_image(smooth, 800, 600)), 3.0);
}

TEST(preview_thumbnail_test, ShrinkingAveragesTheAreaEachPixelCovers) {
  // Two columns of black and white pairs become mid grey; a 3 × 1 strip keeps its colours.
  RgbImage stripes{.width = 4, .height = 2, .pixels = {}};
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t v = i % 2 ? 255 : 0;
    stripes.pixels.insert(stripes.pixels.end(), {v, v, v});
  }
  // Each result pixel covers a 2 × 2 block with two black and two white pixels: 510 / 4 = 127.5,
  // rounded up to 128. Taking a single sample would give 0 or 255.
  EXPECT_EQ(resize_image(stripes, 2, 1).pixels, (Bytes{128, 128, 128, 128, 128, 128}));
  const RgbImage strip{.width = 6, .height = 1, .pixels = {10, 20, 30, 10, 20, 30, 200, 0, 0, 200, 0, 0, 5, 5, 5, 7, 7, 7}};
  // Each pair of pixels becomes one. The first two pairs are uniform and keep their colour; the
  // last averages 5 and 7 to 6.
  EXPECT_EQ(resize_image(strip, 3, 1).pixels, (Bytes{10, 20, 30, 200, 0, 0, 6, 6, 6}));
  // A thumbnail of a large picture keeps where its colours are: four quadrants.
  const RgbImage quadrants = image_of_quadrants(1800, 900);
  for (const Bytes& source : {png_of(quadrants), jpeg_of(quadrants)}) {
    auto thumbnail = make_preview_thumbnail(source);
    ASSERT_TRUE(thumbnail);
    auto back = decode_image(thumbnail->jpeg);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width, 600u);
    // Each entry is x, y and the expected red, green and blue. The points are the centres of the
    // quadrants in the 600 × 300 thumbnail, far from the edges where JPEG blurs colours together.
    for (auto [x, y, r, g, b] : {std::array{150, 75, 230, 20, 20}, {450, 75, 20, 230, 20}, {150, 225, 20, 20, 230},
                                 {450, 225, 240, 240, 240}}) {
      const std::uint8_t* p = &back->pixels[(std::size_t(y) * 600 + x) * 3];
      EXPECT_NEAR(p[0], r, 10) << x << "," << y;
      EXPECT_NEAR(p[1], g, 10) << x << "," << y;
      EXPECT_NEAR(p[2], b, 10) << x << "," << y;
    }
  }
}

TEST(preview_thumbnail_test, OtherFormatsAndBrokenPicturesYieldNone) {
  Bytes broken_png = png_of(pattern(20, 20));
  // The signature survives the cut, so the picture is still told as PNG and the error has to come
  // from the decoder.
  broken_png.resize(broken_png.size() / 2);
  Bytes broken_jpeg = jpeg_of(pattern(20, 20));
  // The first four bytes are kept, so the format is still recognised. The damage starts behind
  // them, in the segments that the decoder must parse.
  std::fill(broken_jpeg.begin() + 4, broken_jpeg.begin() + 40, std::uint8_t{0x55});
  struct Case {
    const char* name;
    Bytes bytes;
    // Only the start of the reason is compared, because the rest may be a codec library's own
    // wording.
    std::string reason_starts;
  };
  const std::vector<Case> cases = {
      {"bmp", text_bytes("BM\x46\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00"),
       "unsupported image format"},
      {"svg", text_bytes("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect/></svg>"),
       "unsupported image format"},
      {"png cut in half", broken_png, "PNG: "},
      {"jpeg with a scrambled header", broken_jpeg, "JPEG: "},
      {"gif without an image", text_bytes("GIF89a\x01\x00\x01\x00\x00\x00\x00\x3B"), "GIF: "},
      {"webp header only", text_bytes("RIFF\x10\x00\x00\x00WEBPVP8 "), "WebP: "},
  };
  for (const auto& c : cases) {
    // This call returns the reason, while make_preview_thumbnail turns the same failure into no
    // thumbnail and one logged line. The test joins the two by expecting that reason inside the
    // log.
    auto built = build_preview_thumbnail(c.bytes);
    ASSERT_FALSE(built) << c.name;
    EXPECT_TRUE(built.error().starts_with(c.reason_starts)) << c.name << ": " << built.error();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(make_preview_thumbnail(c.bytes)) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[media] link preview thumbnail skipped: " + built.error() + "\n")
        << c.name << ": one line with the reason, nothing from the codec libraries";
  }
}

// The process's address space capped a little above what it holds now, so one large buffer
// fails to allocate as it would on a machine out of memory; the cap is lifted on leaving.
// Under AddressSanitizer an address-space cap cannot work and the allocator aborts instead
// of throwing: the tests under a cap run in the plain build only.
class AddressSpaceCap {
 public:
  // The first field of statm is the size of the address space in pages. The cap is that size in
  // bytes plus 64 MiB: enough for small work, too little for the large pixel buffers the tests ask
  // for.
  AddressSpaceCap() {
    EXPECT_EQ(::getrlimit(RLIMIT_AS, &before_), 0);
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    EXPECT_GT(pages, 0u);
    rlimit capped = before_;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // can raise the soft one again in the destructor.
    capped.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
    EXPECT_EQ(::setrlimit(RLIMIT_AS, &capped), 0);
  }
  // A copy would restore the limit a second time, possibly while another cap is meant to be in
  // force.
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;
  ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &before_); }

 private:
  rlimit before_{};
};

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  // Large blocks are mapped outside the ordinary heap and counted in hblkhd, so both figures are
  // needed to see memory that was kept.
  return info.uordblks + info.hblkhd;
}

// A JPEG whose frame header claims other sides; the decoder sizes everything from it.
Bytes jpeg_claiming(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  // The search starts after the two opening bytes, and its bound keeps i + 8, the last byte
  // written below, inside the buffer.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xC0) continue;
    // After the marker come two length bytes and one for the precision, then height and width,
    // high byte first. 20000 is 0x4E20 and is written as 4E 20.
    jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8), jpeg[i + 6] = static_cast<std::uint8_t>(height);
    jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8), jpeg[i + 8] = static_cast<std::uint8_t>(width);
    return jpeg;
  }
  ADD_FAILURE() << "no baseline frame header";
  return jpeg;
}

// A small PNG whose header chunk claims the given sides (with the chunk's CRC redone).
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes png = png_of(pattern(4, 4));
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // PNG integers have their high byte first: 8192 is written as 00 00 20 00.
    for (int k = 0; k < 4; ++k) png[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  put32(16, width);
  put32(20, height);
  // The chunk's CRC covers its four type bytes and thirteen data bytes, 17 from offset 12, and is
  // stored at 29. It must be computed after both sides are in place, or the decoder would reject
  // the header for its checksum.
  put32(29, static_cast<std::uint32_t>(::crc32(0, png.data() + 12, 17)));
  return png;
}

TEST(preview_thumbnail_test, AJpegWhoseBufferCannotBeAllocatedReleasesItsDecoder) {
  if (venlox::testing::kUnderAddressSanitizer) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  const Bytes huge = jpeg_claiming(jpeg_of(pattern(16, 16)), 20000, 20000);
  // The limits are opened wide so that the allocation itself fails. With the default ones, 20000
  // would already be refused as a side over 8192.
  const DecodeLimits roomy{.max_width = 65535, .max_height = 65535, .max_alloc = std::uint64_t{1} << 40};
  auto out_of_memory = [&] {
    // The cap is declared outside the try block, so it still holds while the exception unwinds the
    // decoder and is lifted when the lambda returns.
    const AddressSpaceCap cap;
    try {
      (void)decode_image(huge, roomy);
    } catch (const std::bad_alloc&) {
      return true;
    }
    // Any normal return counts as false, whether it brought a picture or an error value, so only a
    // real bad_alloc satisfies the test.
    return false;
  };
  // This first failure also comes before the heap is measured, so memory allocated once and kept
  // on first use is not taken for growth.
  ASSERT_TRUE(out_of_memory()) << "the pixel buffer of 20000 × 20000 must not fit under the cap";
  // libjpeg's working memory for a row this wide is over a megabyte; kept after each failed
  // decode, it would pile up here.
  const std::size_t held = heap_in_use();
  for (int attempt = 0; attempt < 4; ++attempt) ASSERT_TRUE(out_of_memory()) << attempt;
  const std::size_t after = heap_in_use();
  // Four attempts that each kept over a megabyte would exceed the 256 KiB allowed many times over.
  // The difference in the message is unsigned and is printed only when after is the larger.
  EXPECT_LT(after, held + (256u << 10)) << "grew by " << (after - held) << " bytes";
  // The decoder still works afterwards.
  EXPECT_TRUE(decode_image(jpeg_of(pattern(16, 16))));
}

TEST(preview_thumbnail_test, AThumbnailSkippedForLackOfMemorySaysSo) {
  if (venlox::testing::kUnderAddressSanitizer) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  // 8192 is the limit itself, so the header is accepted. The pixels need 8192 * 8192 * 3 =
  // 201326592 bytes, well beyond the 64 MiB left under the cap.
  const Bytes huge = png_claiming(8192, 8192);
  std::optional<PreviewThumbnail> thumbnail;
  std::string logged;
  {
    ::testing::internal::CaptureStderr();
    // The capture starts before the cap and is read after the inner block ends, so the test's own
    // file and string work does not run short of memory.
    const AddressSpaceCap cap;
    thumbnail = make_preview_thumbnail(huge);
  }
  logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(thumbnail);
  EXPECT_EQ(logged, "[media] link preview thumbnail skipped: out of memory\n");
}

TEST(preview_thumbnail_test, ACutJpegIsShownAsFarAsItGoesWithoutAWord) {
  // libjpeg warns about the missing end and paints the rest grey; the warning goes nowhere.
  Bytes cut = jpeg_of(pattern(64, 64));
  // Two thirds of the file keeps the headers and the first rows, so decoding starts normally and
  // runs out of data on the way.
  cut.resize(cut.size() * 2 / 3);
  ::testing::internal::CaptureStderr();
  auto thumbnail = make_preview_thumbnail(cut);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->width, 64u);
  auto back = decode_image(thumbnail->jpeg);
  ASSERT_TRUE(back);
  // The bottom right pixel is the last one coded, so it lies behind the cut: (63 * 64 + 63) * 3 =
  // 12285.
  const std::uint8_t* last = &back->pixels[(63 * 64 + 63) * 3];
  EXPECT_NEAR(last[0], 128, 12) << "the part after the cut is mid grey";
  EXPECT_NEAR(last[1], 128, 12);
  EXPECT_NEAR(last[2], 128, 12);
}

TEST(preview_thumbnail_test, SidesOverTheLimitAreRefusedFromTheHeader) {
  const std::string wide = "image is 9000 × 1 pixels; the limit is 8192 × 8192";
  const std::string tall = "image is 1 × 9000 pixels; the limit is 8192 × 8192";
  auto gif_strip = [](int w, int h) {
    return gif_of(w, h, 0, {GifFrame{.left = 0, .top = 0, .width = w, .height = h, .interlace = false,
                                     .transparent = -1, .indices = std::vector<GifPixelType>(std::size_t(w) * h, 9)}});
  };
  // These three are kept by name because the header-only cases below cut them. 33 bytes are the
  // PNG signature and its first chunk, 8 + 25. The GIF's sum is signature, screen descriptor, 256
  // * 3 palette bytes, and the ten-byte image descriptor with one byte after it.
  const Bytes png_wide = png_of(pattern(9000, 1));
  const Bytes gif_wide = gif_strip(9000, 1);
  const Bytes webp_wide = webp_of(pattern(9000, 1));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"png wide", png_wide, wide},
      {"png tall", png_of(pattern(1, 9000)), tall},
      {"jpeg wide", jpeg_of(pattern(9000, 1)), wide},
      {"jpeg tall", jpeg_of(pattern(1, 9000)), tall},
      {"gif wide", gif_wide, wide},
      {"gif tall", gif_strip(1, 9000), tall},
      {"webp wide", webp_wide, wide},
      {"webp tall", webp_of(pattern(1, 9000)), tall},
      // Only the headers (the GIF's up to its frame's code size byte): the refusal comes before any pixel is read or any buffer made.
      {"png header only", Bytes(png_wide.begin(), png_wide.begin() + 33), wide},
      {"gif header only", Bytes(gif_wide.begin(), gif_wide.begin() + 6 + 7 + 768 + 11), wide},
      {"webp header only", Bytes(webp_wide.begin(), webp_wide.begin() + 30), wide},
  };
  for (const auto& c : cases) {
    auto decoded = decode_image(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.reason) << c.name;
    EXPECT_FALSE(make_preview_thumbnail(c.bytes)) << c.name;
  }
  // At the limit a side is accepted.
  EXPECT_TRUE(decode_image(png_of(pattern(8192, 1))));
}

TEST(preview_thumbnail_test, TheAllocationLimitIsCheckedBeforeDecoding) {
  const RgbImage source = pattern(50, 40);
  const auto gif = gif_picture(50, 40);
  for (const auto& [name, bytes] : std::vector<std::pair<const char*, Bytes>>{
           {"png", png_of(source)}, {"jpeg", jpeg_of(source)}, {"gif", gif_of(gif)}, {"webp", webp_of(source)}}) {
    // The pixels take 50 * 40 * 3 = 6000 bytes, so this limit is one byte short, and 5999 has to
    // appear in the message.
    const DecodeLimits tight{.max_width = 8192, .max_height = 8192, .max_alloc = 50 * 40 * 3 - 1};
    auto refused = decode_image(bytes, tight);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().starts_with("decoding needs ")) << name << ": " << refused.error();
    EXPECT_TRUE(refused.error().ends_with("; the limit is 5999")) << name << ": " << refused.error();
    // The sides are exactly at their limits and must be accepted. The allocation limit is 8050
    // bytes: four bytes a pixel and 50 more.
    EXPECT_TRUE(decode_image(bytes, DecodeLimits{.max_width = 50, .max_height = 40, .max_alloc = 50 * 40 * 4 + 50}))
        << name << ": the same picture within limits just large enough";
    // One side is a single pixel over its limit while 1 MiB is ample for the buffer, so the
    // refusal can only come from the side. The next line does the same for the height.
    EXPECT_FALSE(decode_image(bytes, DecodeLimits{.max_width = 49, .max_height = 40, .max_alloc = 1 << 20})) << name;
    EXPECT_FALSE(decode_image(bytes, DecodeLimits{.max_width = 50, .max_height = 39, .max_alloc = 1 << 20})) << name;
  }
}

TEST(preview_thumbnail_test, QualitiesAreTriedInTurnAndNoneFitsForNoise) {
  // Noise at 600 × 600 stays over 256 KiB even at quality 55.
  const RgbImage loud = noise(600, 600, 127);
  auto at55 = encode_jpeg(loud, 55);
  ASSERT_TRUE(at55);
  ASSERT_GT(at55->size(), kThumbnailMaxBytes) << "the fixture must not fit at the lowest quality";
  // PNG is lossless and 600 × 600 needs no resizing, so the thumbnail encoder gets the very pixels
  // that were measured above.
  EXPECT_FALSE(make_preview_thumbnail(png_of(loud)));
  auto built = build_preview_thumbnail(png_of(loud));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no JPEG quality fits 262144 bytes");

  // Softer noise that is too large at 82 but fits further down: the thumbnail is exactly the
  // first encoding that fits.
  bool fallback_seen = false;
  // Which amplitude lands between the sizes depends on the encoder, so several are tried and the
  // unsuitable ones are skipped.
  for (int amplitude : {30, 40, 50, 60, 70, 80, 90, 100}) {
    const RgbImage picture = noise(600, 600, amplitude);
    std::vector<Bytes> encodings;
    for (int q : kThumbnailQualities) encodings.push_back(*encode_jpeg(picture, q));
    // Skips pictures that already fit at the first quality and those that do not fit at the third.
    // What remains must fall back.
    if (encodings[0].size() <= kThumbnailMaxBytes || encodings[2].size() > kThumbnailMaxBytes) continue;
    fallback_seen = true;
    auto thumbnail = make_preview_thumbnail(png_of(picture));
    ASSERT_TRUE(thumbnail) << amplitude;
    const Bytes& want = encodings[1].size() <= kThumbnailMaxBytes ? encodings[1] : encodings[2];
    EXPECT_EQ(thumbnail->jpeg, want) << amplitude;
  }
  // Without this the test would pass even if the loop had skipped all its pictures.
  EXPECT_TRUE(fallback_seen) << "no fixture needed a lower quality";

  // A small picture is kept at the first quality.
  const RgbImage small = pattern(120, 80);
  auto thumbnail = make_preview_thumbnail(png_of(small));
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->jpeg, *encode_jpeg(small, 82));
}

TEST(preview_thumbnail_test, StagedDraftImageBecomesTheStagedThumbnail) {
  core::StagedTable staged;
  auto picture = core::stage_attachment_bytes(staged, png_of(pattern(1200, 800)));
  ASSERT_TRUE(picture);
  auto svg = core::stage_attachment_bytes(staged, text_bytes("<svg/>"));
  ASSERT_TRUE(svg);
  const std::string text = "look at https://example.org/page";
  auto draft = [&](std::optional<std::string> staged_id) {
    outbox::LinkPreviewDraft d{.url = "https://example.org/page", .title = "Page", .description = std::nullopt,
                               .image = std::nullopt};
    // The draft claims 1 × 1 for a picture of 1200 × 800, so the expected 600 × 400 can only come
    // from the staged bytes.
    if (staged_id) d.image = outbox::DraftImage{.staged_id = *staged_id, .width = 1, .height = 1};
    return d;
  };
  auto with_image = outbox::prepare_outbox_link_preview(draft(picture->id), text, staged);
  ASSERT_TRUE(with_image);
  ASSERT_TRUE(with_image->thumbnail);
  EXPECT_EQ(with_image->thumbnail->width, 600u) << "the draft's own width and height are not used";
  EXPECT_EQ(with_image->thumbnail->height, 400u);
  // The picture is carried as the thumbnail beside the preview, and the preview's own image field
  // stays unset.
  EXPECT_FALSE(with_image->preview.image);

  auto with_svg = outbox::prepare_outbox_link_preview(draft(svg->id), text, staged);
  ASSERT_TRUE(with_svg) << "the preview stays without a thumbnail";
  EXPECT_FALSE(with_svg->thumbnail);
  // An id that the staged table does not hold costs the preview its thumbnail but not the rest,
  // just like the SVG that cannot be decoded.
  auto unknown = outbox::prepare_outbox_link_preview(draft("01HZY3K8Q4W5E6R7T8Y9ZABCDE"), text, staged);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->thumbnail);
  EXPECT_FALSE(outbox::prepare_outbox_link_preview(draft(picture->id), "no link here", staged))
      << "a preview whose url is not in the text is dropped, image and all";
}

TEST(preview_thumbnail_test, PendingContentListsDescriptorsInOrderWithOptionalKeysOnlyWhenSet) {
  using outbox::OutboxAttachmentMeta;
  const OutboxAttachmentMeta plain{.filename = "notes.txt", .content_type = "text/plain", .size = 12};
  OutboxAttachmentMeta sensitive = plain;
  sensitive.sensitive = true;
  const OutboxAttachmentMeta full{.filename = "clip.mp4",
                                  .content_type = "video/mp4",
                                  .blurhash = "LEHV6nWB2yk8pyo0adR*.7kCMdnj",
                                  .poster = "/9j/AA==",
                                  .width = 640,
                                  .height = 360,
                                  .size = 4096,
                                  .sensitive = true};
  // A quote and a backslash in the name check the JSON escaping, and a size of 0 must still be
  // written, since size is not an optional key.
  const OutboxAttachmentMeta quoted{.filename = "a \"b\"\\c.png", .content_type = "image/png", .size = 0};
  struct Case {
    const char* name;
    std::string text;
    std::vector<OutboxAttachmentMeta> attachments;
    std::string want;
  };
  // Whole strings are compared, so the order of the keys is fixed too: sens comes after the sides
  // and pv last, unlike the order of the struct's fields. Empty text leaves out _txt altogether.
  const std::vector<Case> cases = {
      {"empty text, one plain file", "", {plain}, R"({"_att":[{"name":"notes.txt","ct":"text/plain","size":12}]})"},
      {"sensitive", "", {sensitive}, R"({"_att":[{"name":"notes.txt","ct":"text/plain","size":12,"sens":true}]})"},
      {"every key, then the text",
       "hi",
       {full},
       R"({"_att":[{"name":"clip.mp4","ct":"video/mp4","size":4096,"bh":"LEHV6nWB2yk8pyo0adR*.7kCMdnj","w":640,)"
       R"("h":360,"sens":true,"pv":"/9j/AA=="}],"_txt":"hi"})"},
      {"files keep their order", "two", {sensitive, plain},
       R"({"_att":[{"name":"notes.txt","ct":"text/plain","size":12,"sens":true},)"
       R"({"name":"notes.txt","ct":"text/plain","size":12}],"_txt":"two"})"},
      {"escaped text", "say \"x\"\n", {quoted},
       R"({"_att":[{"name":"a \"b\"\\c.png","ct":"image/png","size":0}],"_txt":"say \"x\"\n"})"},
  };
  for (const auto& c : cases) {
    const std::string written = outbox::pending_attachment_envelope(c.text, c.attachments);
    EXPECT_EQ(written, c.want) << c.name;
    // The quotes are part of the search, so a key is matched as a whole and not as a piece of a
    // longer word.
    for (const char* absent : {"\"key\"", "\"url\"", "\"hash\"", "\"sha\""})
      EXPECT_EQ(written.find(absent), std::string::npos) << c.name << " has " << absent;
  }
}

}  // namespace
}  // namespace venlox::engine::media
