/*
 * Encodes RGBA pictures, either one as lossless WebP or a list of frames as a GIF that loops for
 * ever. The GIF is written by giflib through gif_append into a byte vector, while GifWriter sees
 * to it that the file is closed on every path. All frames must have the first one's size, and
 * their transparency is worked out before any is written, because a frame's disposal depends on
 * the frame after it. A failure returns a text and drops whatever was written so far.
 */
#include "venlox/engine/media/emoji_encoders.hpp"

#include <algorithm>
#include <memory>

#include <fmt/core.h>
#include <gif_lib.h>
#include <webp/encode.h>

namespace venlox::engine::media {

namespace {

// giflib's write callback. UserData is the vector's address given to EGifOpen, so the vector must
// outlive the file; in encode_looping_gif it is declared before the writer and therefore destroyed
// after it.
int gif_append(GifFileType* file, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(file->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

std::string gif_encode_reason(int code) {
  const char* text = GifErrorString(code);
  return text ? text : fmt::format("giflib error {}", code);
}

// Closes the file on every way out; the error of the close is kept for the caller.
struct GifWriter {
  GifFileType* file = nullptr;
  int close_error = 0;
  // Clearing the pointer makes a second call harmless, so the destructor does nothing after an
  // explicit close.
  bool close() {
    if (!file) return true;
    const int result = EGifCloseFile(file, &close_error);
    file = nullptr;
    return result == GIF_OK;
  }
  ~GifWriter() { close(); }
};

struct MapFree {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_webp_lossless(const RgbaImage& image) {
  // The length check guarantees that the encoder, which is told only the sides and the stride,
  // finds every row it reads.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return std::unexpected(std::string("the picture has no pixels"));
  std::uint8_t* output = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4),
                                                  &output);
  // The buffer comes from the WebP library and must go back through WebPFree; taking ownership
  // before the check covers the failure path too.
  std::unique_ptr<std::uint8_t, void (*)(void*)> owned(output, WebPFree);
  if (size == 0 || !output) return std::unexpected(fmt::format("the lossless encoder failed on {}x{}", image.width, image.height));
  return std::vector<std::uint8_t>(output, output + size);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_looping_gif(const std::vector<GifFrame>& frames) {
  if (frames.empty() || !frames.front().image) return std::unexpected(std::string("no frames"));
  const std::uint32_t width = frames.front().image->width, height = frames.front().image->height;
  // GIF stores its sides as 16-bit numbers.
  if (width == 0 || height == 0 || width > 65535 || height > 65535)
    return std::unexpected(fmt::format("cannot hold {}x{}", width, height));
  std::vector<std::uint8_t> out;
  int code = 0;
  GifWriter writer{EGifOpen(&out, gif_append, &code)};
  if (!writer.file) return std::unexpected(gif_encode_reason(code));
  GifFileType* gif = writer.file;
  // Must come before the screen descriptor, which writes the version into the header; the
  // extensions used below belong to GIF89a.
  EGifSetGifVersion(gif, true);
  auto failed = [&]() { return std::unexpected(gif_encode_reason(gif->Error)); };
  // No shared colour table is written, as each frame brings its own.
  if (EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 8, 0, nullptr) == GIF_ERROR)
    return failed();
  static const char kLoopName[] = "NETSCAPE2.0";
  const GifByteType loop[3] = {1, 0, 0};  // sub-block 1, repeat count 0: for ever
  if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
      EGifPutExtensionBlock(gif, 11, kLoopName) == GIF_ERROR || EGifPutExtensionBlock(gif, 3, loop) == GIF_ERROR ||
      EGifPutExtensionTrailer(gif) == GIF_ERROR)
    return failed();

  const std::size_t n = std::size_t{width} * height;
  std::vector<GifByteType> red(n), green(n), blue(n), indices(n);
  std::vector<GifColorType> palette(256);
  // A frame's disposal acts after it was shown, on what the next frame is drawn over: a frame
  // is cleared when the next one (the first, after the last) has transparent pixels, or the
  // earlier picture would show through them.
  std::vector<bool> has_transparent(frames.size(), false);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const RgbaImage& image = *frames[k].image;
    if (image.width != width || image.height != height || image.pixels.size() != n * 4)
      return std::unexpected(std::string("frames differ in size"));
    // The scan stops at the first pixel with alpha below 128, the same threshold that later
    // selects the transparent index.
    for (std::size_t i = 0; i < n && !has_transparent[k]; ++i) has_transparent[k] = image.pixels[i * 4 + 3] < 128;
  }
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const GifFrame& frame = frames[k];
    const RgbaImage& image = *frame.image;
    const bool transparent = has_transparent[k];
    for (std::size_t i = 0; i < n; ++i) {
      red[i] = image.pixels[i * 4];
      green[i] = image.pixels[i * 4 + 1];
      blue[i] = image.pixels[i * 4 + 2];
    }
    // One of the 256 indices is held back when the frame needs a transparent entry.
    int colours = transparent ? 255 : 256;
    std::fill(palette.begin(), palette.end(), GifColorType{0, 0, 0});
    // On return colours holds the number actually used. Alpha is not passed in, so the colours of
    // transparent pixels take part in the palette as well.
    if (GifQuantizeBuffer(width, height, &colours, red.data(), green.data(), blue.data(), indices.data(),
                          palette.data()) == GIF_ERROR)
      return std::unexpected(std::string("the palette quantiser failed"));
    // The smallest table that holds the colours used (and the transparent index after them):
    // a flat frame needs a few bytes of palette, not 768.
    const int transparent_index = colours;
    // giflib accepts only powers of two here. Five colours and a transparent entry need 6 and get
    // 8; 255 and the transparent one fill 256.
    int table = 2;
    while (table < colours + (transparent ? 1 : 0)) table *= 2;
    // This must follow the quantiser, which fills every index from colour alone.
    if (transparent)
      for (std::size_t i = 0; i < n; ++i)
        if (image.pixels[i * 4 + 3] < 128) indices[i] = static_cast<GifByteType>(transparent_index);
    std::unique_ptr<ColorMapObject, MapFree> map(GifMakeMapObject(table, palette.data()));
    if (!map) return std::unexpected(std::string("out of memory for a palette"));

    GraphicsControlBlock control{};
    // The index wraps round: of three frames, the last looks at the first. A single frame looks at
    // itself.
    control.DisposalMode = has_transparent[(k + 1) % frames.size()] ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT;
    control.UserInputFlag = false;
    // Milliseconds are rounded to hundredths of a second, so 44 becomes 4 and 45 becomes 5, capped
    // at what the 16-bit field holds.
    control.DelayTime = static_cast<int>(std::min<std::uint32_t>((frame.delay_ms + 5) / 10, 65535));
    control.TransparentColor = transparent ? transparent_index : NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) == GIF_ERROR) return failed();
    if (EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false, map.get()) == GIF_ERROR)
      return failed();
    for (std::uint32_t y = 0; y < height; ++y)
      if (EGifPutLine(gif, indices.data() + std::size_t{y} * width, static_cast<int>(width)) == GIF_ERROR)
        return failed();
  }
  // Closing writes the byte that ends the GIF into out, so it has to happen before the return;
  // left to the destructor, its failure would go unreported.
  if (!writer.close()) return std::unexpected(gif_encode_reason(writer.close_error));
  return out;
}

}  // namespace venlox::engine::media
