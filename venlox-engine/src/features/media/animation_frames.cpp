/*
 * Decodes GIF and WebP animations into full-canvas RGBA pictures and hands them one at a time to a
 * sink. read_animation_frames picks the reader from the format found in the bytes, and each reader
 * checks the canvas against the decode limits before it allocates one. The sink is given the same
 * canvas object every time, so a sink that wants to keep a frame must copy it, as
 * decode_gif_first_frame_rgba does. A reader returns how many frames it delivered, but an error
 * can also arrive after some frames have already gone to the sink.
 */
#include "venlox/engine/media/animation_frames.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace venlox::engine::media {

namespace {

using FrameBytes = std::span<const std::uint8_t>;

// A read position over borrowed bytes, which must outlive the GIF file that reads them. The
// position never passes the end, because anim_gif_read cuts each read to what is left.
struct AnimGifInput {
  FrameBytes bytes;
  std::size_t at = 0;
};

// giflib's read callback. Near the end it returns fewer bytes than wanted: with 10 bytes and the
// position at 8, a request for 5 copies 2 and returns 2, and the next returns 0. A negative
// request counts as zero.
int anim_gif_read(GifFileType* file, GifByteType* into, int wanted) {
  auto* input = static_cast<AnimGifInput*>(file->UserData);
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0)), input->bytes.size() - input->at);
  std::memcpy(into, input->bytes.data() + input->at, n);
  input->at += n;
  return static_cast<int>(n);
}

struct AnimGifCloser {
  void operator()(GifFileType* file) const {
    int ignored = 0;
    DGifCloseFile(file, &ignored);
  }
};

// GifErrorString gives null for a code it does not know, hence the fallback text.
std::unexpected<std::string> anim_gif_failure(int code) {
  const char* text = GifErrorString(code);
  return std::unexpected(fmt::format("GIF: {}", text ? text : "unreadable"));
}

// Returns the reason for refusing a canvas, or nothing when it fits. The caller works out the
// bytes needed, since each decoder holds a different number of copies.
std::optional<std::string> anim_canvas_over_limits(std::uint64_t width, std::uint64_t height, std::uint64_t needed,
                                                   const DecodeLimits& limits) {
  if (width == 0 || height == 0) return fmt::format("image is {} × {} pixels", width, height);
  if (width > limits.max_width || height > limits.max_height)
    return fmt::format("image is {} × {} pixels; the limit is {} × {}", width, height, limits.max_width,
                       limits.max_height);
  if (needed > limits.max_alloc) return fmt::format("decoding needs {} bytes; the limit is {}", needed, limits.max_alloc);
  return std::nullopt;
}

// What a graphic control extension says about the image that follows it.
struct GifFrameControl {
  int disposal = 0;
  int transparent = -1;
  std::uint32_t delay_cs = 0;
};

std::expected<std::size_t, std::string> read_gif_frames(FrameBytes bytes, std::size_t max_frames,
                                                        const DecodeLimits& limits, const FrameSink& sink) {
  AnimGifInput input{bytes, 0};
  int code = 0;
  std::unique_ptr<GifFileType, AnimGifCloser> file(DGifOpen(&input, anim_gif_read, &code));
  if (!file) return anim_gif_failure(code);
  // The sums are done in 64 bits. GIF screen sides are 16-bit values, so the product below cannot
  // overflow; a 100 × 50 canvas asks for 40,100 bytes.
  const std::uint64_t width = static_cast<std::uint64_t>(std::max(file->SWidth, 0));
  const std::uint64_t height = static_cast<std::uint64_t>(std::max(file->SHeight, 0));
  // The canvas, the copy a "restore previous" frame needs, and one line of indices.
  if (auto why = anim_canvas_over_limits(width, height, width * height * 8 + width, limits))
    return std::unexpected(*why);
  // Zero in all four channels makes the canvas start fully transparent; the file's background
  // colour is not used.
  RgbaImage canvas{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height),
                   .pixels = std::vector<std::uint8_t>(width * height * 4, 0), .has_alpha = true};
  std::vector<std::uint8_t> saved;
  std::vector<GifPixelType> line;
  GifFrameControl control;
  std::size_t frames = 0;
  while (frames < max_frames) {
    GifRecordType record{};
    if (DGifGetRecordType(file.get(), &record) == GIF_ERROR) return anim_gif_failure(file->Error);
    if (record == TERMINATE_RECORD_TYPE) break;
    if (record == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(file.get(), &ext_code, &block) == GIF_ERROR) return anim_gif_failure(file->Error);
      // giflib puts the block's length in block[0] and its data from block[1] on. A packed byte of
      // 0x09 gives disposal 2 with the transparent flag set, and delay bytes 0x0A 0x00 give 10
      // hundredths of a second, low byte first.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        control.disposal = (block[1] >> 2) & 0x07;
        control.transparent = (block[1] & 0x01) ? block[4] : -1;
        control.delay_cs = std::uint32_t{block[2]} | std::uint32_t{block[3]} << 8;
      }
      // The remaining sub-blocks must be read up to the null that ends them, or the next record
      // would be looked for in the middle of this extension.
      while (block) {
        if (DGifGetExtensionNext(file.get(), &block) == GIF_ERROR) return anim_gif_failure(file->Error);
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(file.get()) == GIF_ERROR) return anim_gif_failure(file->Error);
    const GifImageDesc& desc = file->Image;
    // A frame has its own size and may be larger than the canvas, so it is held to the limits
    // separately; this bounds the line buffer.
    if (desc.Width <= 0 || desc.Height <= 0 || std::uint64_t(desc.Width) > limits.max_width ||
        std::uint64_t(desc.Height) > limits.max_height)
      return std::unexpected(fmt::format("GIF: frame of {} × {} pixels", desc.Width, desc.Height));
    // A frame's own colour table takes precedence over the file's shared one.
    const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : file->SColorMap;
    if (!colours || !colours->Colors) return std::unexpected(std::string("GIF: no colour table"));
    // The copy must be taken before any row is painted, as it is what the canvas goes back to
    // after the sink has seen this frame.
    if (control.disposal == 3) saved = canvas.pixels;
    line.resize(static_cast<std::size_t>(desc.Width));
    // The frame's columns that land on the canvas, found once for all its rows.
    const long long left = desc.Left;
    // On a canvas 100 wide, a frame 20 wide at left 90 gives columns 0 up to 10, which land on 90
    // to 99. At left 120 both ends come out as 0 and nothing is painted.
    const int x_begin = static_cast<int>(std::clamp<long long>(-left, 0, desc.Width));
    const int x_end = static_cast<int>(std::clamp<long long>(static_cast<long long>(width) - left, 0, desc.Width));
    auto paint = [&](int row) {
      const long long y = static_cast<long long>(desc.Top) + row;
      if (y < 0 || y >= static_cast<long long>(height)) return;
      std::uint8_t* canvas_row = canvas.pixels.data() + (static_cast<std::size_t>(y) * width) * 4;
      for (int x = x_begin; x < x_end; ++x) {
        const int index = line[static_cast<std::size_t>(x)];
        // Skipped pixels keep what earlier frames left there. Without transparency the control
        // holds -1, which no index equals; an index beyond the colour table is skipped as well.
        if (index == control.transparent || index >= colours->ColorCount) continue;
        std::uint8_t* p = canvas_row + static_cast<std::size_t>(left + x) * 4;
        const GifColorType& colour = colours->Colors[index];
        p[0] = colour.Red;
        p[1] = colour.Green;
        p[2] = colour.Blue;
        p[3] = 255;
      }
    };
    // Rows are read in file order even when they fall outside the canvas, because the compressed
    // data is one stream; only paint leaves them out.
    auto read_row = [&](int row) {
      if (DGifGetLine(file.get(), line.data(), desc.Width) == GIF_ERROR) return false;
      paint(row);
      return true;
    };
    if (desc.Interlace) {
      // Interlaced rows arrive in four passes. For 10 rows the order is 0 and 8, then 4, then 2
      // and 6, then 1, 3, 5, 7 and 9.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = kStart[pass]; row < desc.Height; row += kStep[pass])
          if (!read_row(row)) return anim_gif_failure(file->Error);
    } else {
      for (int row = 0; row < desc.Height; ++row)
        if (!read_row(row)) return anim_gif_failure(file->Error);
    }
    // The sink runs before disposal, which changes the canvas for the next frame only. Hundredths
    // of a second become milliseconds, so 7 turns into 70.
    sink(canvas, FrameDelay{control.delay_cs * 10, 1});
    ++frames;
    // Disposal 2 clears the frame's rectangle, cut to the canvas, back to transparent. Values
    // other than 2 and 3 leave the picture in place for the next frame to draw over.
    if (control.disposal == 2) {
      for (int row = 0; row < desc.Height; ++row) {
        const long long y = static_cast<long long>(desc.Top) + row;
        if (y < 0 || y >= static_cast<long long>(height)) continue;
        const long long x0 = std::max<long long>(desc.Left, 0);
        const long long x1 = std::min<long long>(static_cast<long long>(desc.Left) + desc.Width, width);
        if (x1 > x0)
          std::memset(canvas.pixels.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x0)) * 4, 0,
                      static_cast<std::size_t>(x1 - x0) * 4);
      }
    } else if (control.disposal == 3 && !saved.empty()) {
      // Swapping restores the earlier picture without another copy; the pixels left in saved are
      // overwritten before they are next used.
      canvas.pixels.swap(saved);
    }
    // A control extension governs one image. Without this reset, a following image that has none
    // would inherit this one's delay, disposal and transparent index.
    control = GifFrameControl{};
  }
  return frames;
}

// A still WebP is not an error: it returns zero frames and the sink is never called.
std::expected<std::size_t, std::string> read_webp_frames(FrameBytes bytes, std::size_t max_frames,
                                                         const DecodeLimits& limits, const FrameSink& sink) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return std::unexpected(std::string("WebP: header does not read"));
  if (!features.has_animation) return std::size_t{0};
  const std::uint64_t width = static_cast<std::uint32_t>(std::max(features.width, 0));
  const std::uint64_t height = static_cast<std::uint32_t>(std::max(features.height, 0));
  // The decoder's canvas and previous canvas, and the copy handed on.
  if (auto why = anim_canvas_over_limits(width, height, width * height * 12, limits)) return std::unexpected(*why);
  WebPAnimDecoderOptions options{};
  if (!WebPAnimDecoderOptionsInit(&options)) return std::unexpected(std::string("WebP: animation decoder unavailable"));
  options.color_mode = MODE_RGBA;
  // Decoding stays on the calling thread.
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                      WebPAnimDecoderDelete);
  WebPAnimInfo info{};
  // The decoder's canvas must match the size already checked against the limits, because the copy
  // below takes width × height × 4 bytes from each decoded frame.
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != width ||
      info.canvas_height != height)
    return std::unexpected(std::string("WebP: the animation does not read"));
  RgbaImage canvas{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height),
                   .pixels = std::vector<std::uint8_t>(width * height * 4), .has_alpha = true};
  std::size_t frames = 0;
  int previous_end = 0;
  while (frames < max_frames && WebPAnimDecoderHasMoreFrames(decoder.get())) {
    std::uint8_t* frame = nullptr;
    int end = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &end) || !frame)
      return std::unexpected(std::string("WebP: a frame does not decode"));
    // The frame buffer belongs to the decoder, which reuses it for the next frame, so the pixels
    // are copied into a canvas held here.
    std::memcpy(canvas.pixels.data(), frame, canvas.pixels.size());
    // The decoder reports when each frame ends, counted from the start: ends of 100 and 250 give
    // delays of 100 and 150 milliseconds. An end earlier than the previous one gives 0.
    sink(canvas, FrameDelay{static_cast<std::uint32_t>(std::max(end - previous_end, 0)), 1});
    previous_end = end;
    ++frames;
  }
  return frames;
}

}  // namespace

std::expected<std::size_t, std::string> read_animation_frames(std::span<const std::uint8_t> bytes,
                                                              std::size_t max_frames, const DecodeLimits& limits,
                                                              const FrameSink& sink) {
  // Bytes of no known format are treated as PNG merely to reach the default branch and its error.
  switch (image_format_of(bytes).value_or(ImageFormat::Png)) {
    case ImageFormat::Gif:
      return read_gif_frames(bytes, max_frames, limits, sink);
    case ImageFormat::WebP:
      return read_webp_frames(bytes, max_frames, limits, sink);
    default:
      return std::unexpected(std::string("not an animation format"));
  }
}

// Reading stops after one image, so damage further on in the file goes unnoticed. The result has
// the size of the whole canvas, transparent wherever the first frame painted nothing.
std::expected<RgbaImage, std::string> decode_gif_first_frame_rgba(std::span<const std::uint8_t> bytes,
                                                                  const DecodeLimits& limits) {
  std::optional<RgbaImage> first;
  const FrameSink keep = [&first](const RgbaImage& canvas, FrameDelay) { first = canvas; };
  auto read = read_gif_frames(bytes, 1, limits, keep);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!first) return std::unexpected(std::string("GIF: no image in the file"));
  return std::move(*first);
}

}  // namespace venlox::engine::media
