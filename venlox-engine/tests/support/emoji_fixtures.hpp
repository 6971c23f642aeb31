/*
 * Pictures and files live in byte vectors in memory, so nothing here touches the disk. A test
 * typically makes pixels with a solid or noise builder, encodes them as PNG, GIF or JPEG, runs the
 * conversion under test, and takes the result apart with the GIF reader or the WebP decoder. The
 * GIF writer and reader each give giflib a callback and reach their buffer through its UserData
 * pointer. The two orientation builders splice hand-written EXIF bytes into a finished file.
 * Library failures are reported through gtest expectations, so the helpers belong inside a running
 * test.
 */
#pragma once
// Pictures for the emoji and icon tests, written with the codec libraries' own encoders:
// RGBA PNGs, GIFs of solid frames with chosen delays, and JPEGs carrying an EXIF
// orientation; and the readers that take the converted results apart again.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>

#include <gtest/gtest.h>

#include "picture_fixtures.hpp"
#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::testing {

// Opaque black by default. Equality covers alpha too, so two equal colours of different opacity do
// not match.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline std::vector<std::uint8_t> rgba_png_of(const media::RgbaImage& img) {
  return png_of_pixels(img.width, img.height, PNG_FORMAT_RGBA, img.pixels);
}

inline media::RgbaImage solid_rgba(std::uint32_t w, std::uint32_t h, Rgba colour) {
  // The size is computed in std::size_t, so a large w × h × 4 does not wrap at 32 bits. has_alpha
  // is set even when the colour is opaque.
  media::RgbaImage img{.width = w, .height = h, .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * 4), .has_alpha = true};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    img.pixels[i * 4] = colour.r;
    img.pixels[i * 4 + 1] = colour.g;
    img.pixels[i * 4 + 2] = colour.b;
    img.pixels[i * 4 + 3] = colour.a;
  }
  return img;
}

// Every channel of every pixel from a fixed generator: barely compressible.
inline media::RgbaImage noise_rgba(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  media::RgbaImage img{.width = w, .height = h, .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * 4), .has_alpha = true};
  std::uint32_t x = seed;
  for (auto& b : img.pixels) {
    // Unsigned arithmetic wraps at 2^32, which makes the sequence the same on every platform. The
    // top byte is taken because the low bits of such a generator repeat quickly; the lowest one
    // merely alternates. Seed 1 gives x = 1015568748 and a first byte of 60.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return img;
}

inline Rgba pixel_at(const media::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  // Rows are stored top to bottom without padding: in a picture 10 wide, pixel (3, 2) starts at
  // byte (2 * 10 + 3) * 4 = 92. x and y must lie inside the picture.
  const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
  return Rgba{p[0], p[1], p[2], p[3]};
}

// Output callback for giflib. Returning the full length reports success; a smaller count would be
// taken as a write error.
inline int emoji_fixture_gif_write(GifFileType* file, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(file->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// A GIF of solid frames on a w × h screen, frame i coloured colours[i] for delays_cs[i].
inline std::vector<std::uint8_t> solid_frames_gif(int w, int h, const std::vector<Rgba>& colours,
                                                  const std::vector<int>& delays_cs) {
  // giflib keeps a pointer to this vector until the file is closed. delays_cs needs an entry for
  // each colour.
  std::vector<std::uint8_t> out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, emoji_fixture_gif_write, &error);
  EXPECT_NE(file, nullptr);
  // Selects GIF89a, the version that has graphics control blocks. It must come before the screen
  // descriptor, because the version is written with the header.
  EGifSetGifVersion(file, true);
  EXPECT_EQ(EGifPutScreenDesc(file, w, h, 8, 0, nullptr), GIF_OK);
  std::vector<GifPixelType> line(static_cast<std::size_t>(w), 0);
  for (std::size_t i = 0; i < colours.size(); ++i) {
    // Colour tables come in powers of two, so the one colour is padded to two entries. Each pixel
    // in `line` is index 0 and therefore shows the first. Alpha is dropped.
    GifColorType palette[2] = {{colours[i].r, colours[i].g, colours[i].b}, {0, 0, 0}};
    ColorMapObject* map = GifMakeMapObject(2, palette);
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.DelayTime = delays_cs[i];
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    const auto length = EGifGCBToExtension(&gcb, extension);
    // A control block applies to the image that follows it, so it goes out before the image
    // descriptor.
    EXPECT_EQ(EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(file, 0, 0, w, h, false, map), GIF_OK);
    for (int y = 0; y < h; ++y) EXPECT_EQ(EGifPutLine(file, line.data(), w), GIF_OK);
    // The image descriptor call made its own copy of the map, so this one can go.
    GifFreeMapObject(map);
  }
  // Closing writes the trailer byte, so `out` is complete only after this call.
  EXPECT_EQ(EGifCloseFile(file, &error), GIF_OK);
  return out;
}

// One pixel stands for the whole frame, which is enough for solid frames.
struct ReadGifFrame {
  Rgba first_pixel;
  int delay_cs = 0;
  int disposal = DISPOSAL_UNSPECIFIED;
};
struct ReadGif {
  int width = 0, height = 0;
  bool loops_forever = false;
  std::vector<ReadGifFrame> frames;
};

inline int emoji_fixture_gif_read(GifFileType* file, GifByteType* into, int wanted) {
  auto* input = static_cast<std::pair<const std::vector<std::uint8_t>*, std::size_t>*>(file->UserData);
  // Near the end this yields fewer bytes than wanted, and then 0, so a truncated file makes giflib
  // report an error instead of reading past the vector.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted), input->first->size() - input->second);
  std::memcpy(into, input->first->data() + input->second, n);
  input->second += n;
  return static_cast<int>(n);
}

// The whole file through giflib's own reader.
inline ReadGif read_gif(const std::vector<std::uint8_t>& bytes) {
  ReadGif out;
  std::pair<const std::vector<std::uint8_t>*, std::size_t> input{&bytes, 0};
  int error = 0;
  GifFileType* file = DGifOpen(&input, emoji_fixture_gif_read, &error);
  EXPECT_NE(file, nullptr);
  if (!file) return out;
  EXPECT_EQ(DGifSlurp(file), GIF_OK);
  out.width = file->SWidth;
  out.height = file->SHeight;
  for (int i = 0; i < file->ImageCount; ++i) {
    const SavedImage& image = file->SavedImages[i];
    // The endless loop mark takes two neighbouring blocks: the application name, then 1 and a
    // little-endian repeat count, where 0 means forever. A count of 5 would read 1, 5, 0 and leave
    // the flag false. Stopping at e + 1 also covers images with no extension blocks.
    for (int e = 0; e + 1 < image.ExtensionBlockCount; ++e) {
      const ExtensionBlock& b = image.ExtensionBlocks[e];
      const ExtensionBlock& next = image.ExtensionBlocks[e + 1];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
          std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0 && next.ByteCount == 3 && next.Bytes[0] == 1 &&
          next.Bytes[1] == 0 && next.Bytes[2] == 0)
        out.loops_forever = true;
    }
    // Zeroed first, so a frame without a control block reads as delay 0 and unspecified disposal.
    GraphicsControlBlock gcb{};
    DGifSavedExtensionToGCB(file, i, &gcb);
    // A frame's own palette takes precedence over the file's shared one.
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : file->SColorMap;
    const GifColorType c = map->Colors[image.RasterBits[0]];
    out.frames.push_back({Rgba{c.Red, c.Green, c.Blue, 255}, gcb.DelayTime, gcb.DisposalMode});
  }
  DGifCloseFile(file, &error);
  return out;
}

inline media::RgbaImage decode_webp_rgba(const std::vector<std::uint8_t>& bytes) {
  int w = 0, h = 0;
  std::uint8_t* pixels = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  EXPECT_NE(pixels, nullptr);
  media::RgbaImage out{.width = static_cast<std::uint32_t>(w), .height = static_cast<std::uint32_t>(h), .pixels = {}, .has_alpha = true};
  // The pixel buffer belongs to libwebp, so it is copied before being freed. When decoding fails
  // the vector stays empty.
  if (pixels) out.pixels.assign(pixels, pixels + std::size_t(w) * h * 4);
  WebPFree(pixels);
  return out;
}

// A JPEG of the picture with an EXIF block naming `orientation`, right after its start marker.
inline std::vector<std::uint8_t> jpeg_with_orientation(const media::RgbImage& img, int orientation) {
  auto jpeg = media::encode_jpeg(img, 95);
  EXPECT_TRUE(jpeg);
  const std::uint8_t tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8,                       // big-endian, IFD at 8
                               0, 1,                                              // one entry
                               0x01, 0x12, 0, 3, 0, 0, 0, 1,                      // Orientation, SHORT, 1
                               0, static_cast<std::uint8_t>(orientation), 0, 0,   // the value
                               0, 0, 0, 0};                                       // no next IFD
  std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), std::begin(tiff), std::end(tiff));
  // The segment length counts its own two bytes but not the marker: 10 + 26 bytes in total give
  // 34, stored high byte first.
  const std::size_t length = app1.size() - 2;
  app1[2] = static_cast<std::uint8_t>(length >> 8);
  app1[3] = static_cast<std::uint8_t>(length);
  std::vector<std::uint8_t> out(jpeg->begin(), jpeg->begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg->begin() + 2, jpeg->end());
  return out;
}

// The PNG with an eXIf chunk naming `orientation` right after its header chunk.
inline std::vector<std::uint8_t> png_with_orientation(std::vector<std::uint8_t> png, int orientation) {
  // The chunk type leads the body because the CRC covers type and data but not the length field.
  const std::uint8_t body[] = {'e', 'X', 'I', 'f', 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                               0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
  // The length leaves out the four type bytes: 30 - 4 = 26.
  const std::uint32_t length = sizeof body - 4;
  const auto crc = static_cast<std::uint32_t>(::crc32(0, body, sizeof body));
  std::vector<std::uint8_t> chunk = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  chunk.insert(chunk.end(), std::begin(body), std::end(body));
  for (int b = 3; b >= 0; --b) chunk.push_back(static_cast<std::uint8_t>(crc >> (8 * b)));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // signature 8 + IHDR 25
  return png;
}

}  // namespace venlox::engine::testing
