/*
 * Tells PNG, JPEG, GIF and WebP apart by their leading bytes, decodes them to RGB or RGBA within
 * the caller's limits, and encodes RGB to JPEG and RGBA to PNG. The public decoders ask
 * image_format_of first and hand the bytes to one routine per format. The routines here check the
 * sides and the memory a decode would hold before they size the pixel buffer, and report failure
 * as text in std::expected. JPEG work and PNG writing leave errors through longjmp, so their state
 * sits in job records whose destructors release it. Separate header readers give the sides without
 * decoding pixels.
 */
#include "venlox/engine/media/image_codec.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/core.h>
// clang-format off: jpeglib.h needs stdio's FILE first.
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "venlox/engine/media/animation_frames.hpp"
#include "venlox/engine/media/image_resize.hpp"

namespace venlox::engine::media {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Decoded = std::expected<RgbImage, std::string>;
using Box = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// A brace list rather than a string literal, so no terminating zero is counted and the comparison
// covers exactly eight bytes.
constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool starts_with(Bytes bytes, std::span<const std::uint8_t> prefix, std::size_t at = 0) {
  // The length test must come first: it keeps std::equal from reading past the end when the input
  // is shorter than the prefix at that offset.
  return bytes.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin() + at);
}
bool starts_with(Bytes bytes, std::string_view prefix, std::size_t at = 0) {
  return starts_with(bytes, std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()), at);
}

std::unexpected<std::string> fail(std::string reason) { return std::unexpected(std::move(reason)); }

// The side check comes first, from the header alone; `bytes_needed` is what the decode
// would then hold at once.
std::optional<std::string> over_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_needed,
                                       const DecodeLimits& limits) {
  // An empty picture is refused here, so code after a passed check can rely on both sides being at
  // least 1.
  if (width == 0 || height == 0) return fmt::format("image is {} × {} pixels", width, height);
  if (width > limits.max_width || height > limits.max_height)
    return fmt::format("image is {} × {} pixels; the limit is {} × {}", width, height, limits.max_width,
                       limits.max_height);
  // A need equal to the limit still passes. Callers that know only the sides pass 0, which this
  // test can never refuse.
  if (bytes_needed > limits.max_alloc)
    return fmt::format("decoding needs {} bytes; the limit is {}", bytes_needed, limits.max_alloc);
  return std::nullopt;
}

// RGBA rows to RGB rows in the same buffer (each write lands at or before its read).
void drop_alpha(std::vector<std::uint8_t>& pixels) {
  const std::size_t count = pixels.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    pixels[i * 3] = pixels[i * 4];
    pixels[i * 3 + 1] = pixels[i * 4 + 1];
    pixels[i * 3 + 2] = pixels[i * 4 + 2];
  }
  // Shrunk in place: a second, smaller buffer would briefly hold more than the decode limit allows.
  pixels.resize(count * 3);
}

// ---- PNG (libpng's simplified reader: palette, grey, 16-bit and gamma become 8-bit sRGB)

// The first chunk of a PNG is always its header: the sides are refused from there, before
// libpng reads on to the first pixel data.
std::optional<std::string> png_sides_over_limits(Bytes bytes, const DecodeLimits& limits) {
  // The fixed layout is 8 signature bytes, a 4-byte chunk length, the type at 12, the width at 16
  // and the height at 20, so 24 bytes hold everything read here.
  if (bytes.size() < 24 || !starts_with(bytes, "IHDR", 12)) return std::nullopt;  // libpng says why
  auto be32 = [&](std::size_t at) {
    // Each byte is widened to 32 unsigned bits before its shift; a plain byte would promote to
    // signed int, where a high bit shifted by 24 lands in the sign.
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
  };
  const std::uint32_t width = be32(16), height = be32(20);
  // Zero sides are let through so that libpng gives its own reason for refusing them.
  if (width == 0 || height == 0) return std::nullopt;
  return over_limits(width, height, 0, limits);
}

// Decodes in libpng's two steps: begin reads the header, finish fills a buffer the caller has
// sized in between. That gap is where the memory check belongs. The RGBA result is also what
// decode_png starts from.
std::expected<RgbaImage, std::string> decode_png_rgba(Bytes bytes, const DecodeLimits& limits) {
  if (auto why = png_sides_over_limits(bytes, limits)) return fail(*why);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(fmt::format("PNG: {}", image.message));
  // Taken only once the read has begun, so that each later return, including a refusal by the
  // limits, releases libpng's state.
  std::unique_ptr<png_image, void (*)(png_imagep)> guard(&image, png_image_free);
  // Must be read before the next assignment: until then the format describes the file, afterwards
  // it is the layout requested from libpng.
  const bool has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  // Four bytes a pixel, worked out in 64 bits: 100 × 50 pixels need 20000.
  const std::uint64_t needed = std::uint64_t{image.width} * image.height * 4;
  if (auto why = over_limits(image.width, image.height, needed, limits)) return fail(*why);
  RgbaImage out{.width = image.width, .height = image.height, .pixels = {}, .has_alpha = has_alpha};
  out.pixels.resize(needed);
  // A row stride of 0 asks for tightly packed rows, which matches the buffer size computed above.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    return fail(fmt::format("PNG: {}", image.message));
  return out;
}

Decoded decode_png(Bytes bytes, const DecodeLimits& limits) {
  auto rgba = decode_png_rgba(bytes, limits);
  if (!rgba) return std::unexpected(std::move(rgba.error()));
  // The RGBA buffer is moved, not copied, and then packed in place, so the peak stays at the four
  // bytes a pixel already checked.
  RgbImage out{.width = rgba->width, .height = rgba->height, .pixels = std::move(rgba->pixels)};
  drop_alpha(out.pixels);
  return out;
}

// ---- JPEG (libjpeg-turbo). Errors leave through longjmp, so the steps between setjmp and
// the end keep no C++ objects of their own; everything lives in the caller's record, whose
// destructor releases libjpeg's state however the steps end (a longjmp, an early return or a
// buffer allocation that throws).

constexpr int kMaxJpegScans = 1000;

// The libjpeg manager has to stay the first member: the callbacks receive a pointer to it and cast
// that back to the whole record.
struct JpegErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  const char* own_reason = nullptr;
};

// libjpeg requires that this hook does not return. It writes the message into the record first,
// then jumps to the setjmp in the run function, which turns it into the job's error.
[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  // A refusal raised by our own callback has set no libjpeg message code, so format_message would
  // have nothing fitting to format.
  if (errors->own_reason) {
    std::snprintf(errors->message, sizeof errors->message, "%s", errors->own_reason);
  } else {
    (*info->err->format_message)(info, errors->message);
  }
  std::longjmp(errors->jump, 1);
}
// Replaces the default hook that prints to stderr. Warnings pass through here too, so they are
// dropped and decoding carries on.
void jpeg_quiet(j_common_ptr) {}

// A progressive file of endless tiny scans would keep the decoder busy for ever.
void jpeg_scan_guard(j_common_ptr info) {
  if (!info->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->input_scan_number > kMaxJpegScans) {
    reinterpret_cast<JpegErrors*>(info->err)->own_reason = "JPEG has too many scans";
    jpeg_error_exit(info);
  }
}

void install_quiet_errors(JpegErrors& errors) {
  // Fills in every hook with its default, so the two replacements must follow it.
  jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_error_exit;
  errors.manager.output_message = jpeg_quiet;
}

// Holds the input, the results and libjpeg's state for one decode. It cannot be copied because
// libjpeg's struct keeps pointers to the error and progress records inside the same object. The
// bytes and limits are borrowed and must outlive the run.
struct JpegDecodeJob {
  Bytes bytes;
  const DecodeLimits* limits = nullptr;
  Box box;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  RgbImage image;
  std::vector<std::uint8_t> row;
  std::string error;
  jpeg_decompress_struct info{};
  JpegErrors errors;
  jpeg_progress_mgr progress{};

  JpegDecodeJob() = default;
  JpegDecodeJob(const JpegDecodeJob&) = delete;
  JpegDecodeJob& operator=(const JpegDecodeJob&) = delete;
  // Does nothing to a record never created (its memory manager is still null) and may follow
  // an earlier destroy.
  ~JpegDecodeJob() { jpeg_destroy_decompress(&info); }
};

// Adobe's CMYK is stored inverted; either way ink times black gives the light left over.
void cmyk_row_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    int c = in[x * 4], m = in[x * 4 + 1], y = in[x * 4 + 2], k = in[x * 4 + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    out[x * 3] = static_cast<std::uint8_t>((c * k + 127) / 255);
    out[x * 3 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    out[x * 3 + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

bool run_jpeg_decode(JpegDecodeJob& job) {
  j_decompress_ptr info = &job.info;
  // The error hooks must be in place before jpeg_create_decompress, which can itself raise an
  // error.
  info->err = &job.errors.manager;
  install_quiet_errors(job.errors);
  // Returns 0 when first set; jpeg_error_exit comes back here with 1, from whichever libjpeg call
  // failed below.
  if (setjmp(job.errors.jump)) {
    job.error = fmt::format("JPEG: {}", job.errors.message);
    return false;
  }
  jpeg_create_decompress(info);
  job.progress.progress_monitor = jpeg_scan_guard;
  // Set after creation, because jpeg_create_decompress clears the struct apart from a few fields
  // such as the error pointer.
  info->progress = &job.progress;
  info->mem->max_memory_to_use = static_cast<long>(job.limits->max_alloc);
  jpeg_mem_src(info, job.bytes.data(), static_cast<unsigned long>(job.bytes.size()));
  // TRUE makes a file holding only tables, with no picture, an error.
  jpeg_read_header(info, TRUE);
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  const std::uint64_t w = info->image_width, h = info->image_height;
  job.source_width = info->image_width;
  job.source_height = info->image_height;
  // Checks the sides of the stored picture, not the reduced ones, so a small box does not let an
  // oversized file through.
  if (auto why = over_limits(w, h, 0, *job.limits)) {
    job.error = *why;
    return false;
  }
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so both come out as CMYK and are
  // converted row by row below.
  info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  if (job.box) {
    const auto [fit_w, fit_h] = fit_within(info->image_width, info->image_height, job.box->first, job.box->second);
    // Takes the strongest reduction that still covers the fitted size, so later resizing only has
    // to shrink. For 4000 × 3000 fitted to 800 × 600, 1/8 gives 500 × 375 and is too small, while
    // 1/4 gives 1000 × 750 and is taken. If none fits, the picture is decoded at full size.
    for (unsigned denominator : {8u, 4u, 2u}) {
      if ((w + denominator - 1) / denominator >= fit_w && (h + denominator - 1) / denominator >= fit_h) {
        info->scale_num = 1;
        info->scale_denom = denominator;
        break;
      }
    }
  }
  // Turns the chosen scale into output_width and output_height, which the memory sum below needs
  // before decompression starts.
  jpeg_calc_output_dimensions(info);
  // The output, a CMYK row, and for a progressive file its whole-image coefficient store
  // (64 two-byte coefficients per block of every component).
  std::uint64_t needed = std::uint64_t{info->output_width} * info->output_height * 3 +
                         (cmyk ? std::uint64_t{info->output_width} * 4 : 0);
  // The store covers the unreduced picture, so scaling does not lower it: 4000 × 3000 with three
  // full-resolution components is 500 × 375 blocks × 3 × 128, or 72,000,000 bytes.
  if (info->progressive_mode || info->buffered_image)
    for (int c = 0; c < info->num_components; ++c)
      needed += std::uint64_t{info->comp_info[c].width_in_blocks} * info->comp_info[c].height_in_blocks * 128;
  if (auto why = over_limits(w, h, needed, *job.limits)) {
    job.error = *why;
    return false;
  }
  // Kept behind the memory check, since this call is where libjpeg allocates its working buffers.
  jpeg_start_decompress(info);
  job.image.width = info->output_width;
  job.image.height = info->output_height;
  job.image.pixels.resize(std::size_t{job.image.width} * job.image.height * 3);
  if (cmyk) job.row.resize(std::size_t{job.image.width} * 4);
  while (info->output_scanline < info->output_height) {
    // The target is worked out before the read, because jpeg_read_scanlines advances
    // output_scanline. RGB rows go straight into the picture; CMYK rows pass through the spare
    // row.
    std::uint8_t* target = job.image.pixels.data() + std::size_t{info->output_scanline} * job.image.width * 3;
    JSAMPROW row = cmyk ? job.row.data() : target;
    jpeg_read_scanlines(info, &row, 1);
    if (cmyk) cmyk_row_to_rgb(job.row.data(), target, job.image.width, info->saw_Adobe_marker);
  }
  // Valid only after all rows have been read; libjpeg treats an earlier call as an error.
  jpeg_finish_decompress(info);
  return true;
}

// The returned picture may be smaller than the file's when a box is given; source_width and
// source_height keep the stored sides. Without a box no reduction is tried.
std::expected<DecodedImage, std::string> decode_jpeg(Bytes bytes, const DecodeLimits& limits, Box box) {
  auto job = std::make_unique<JpegDecodeJob>();
  job->bytes = bytes;
  job->limits = &limits;
  job->box = box;
  if (!run_jpeg_decode(*job)) return fail(std::move(job->error));
  return DecodedImage{.image = std::move(job->image), .source_width = job->source_width,
                      .source_height = job->source_height};
}

// The destructor releases libjpeg's state but not `memory`, the output buffer that libjpeg
// allocates; encode_jpeg takes that over after the run.
struct JpegEncodeJob {
  const RgbImage* image = nullptr;
  int quality = 0;
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  std::string error;
  jpeg_compress_struct info{};
  JpegErrors errors;

  JpegEncodeJob() = default;
  JpegEncodeJob(const JpegEncodeJob&) = delete;
  JpegEncodeJob& operator=(const JpegEncodeJob&) = delete;
  ~JpegEncodeJob() { jpeg_destroy_compress(&info); }
};

bool run_jpeg_encode(JpegEncodeJob& job) {
  j_compress_ptr info = &job.info;
  info->err = &job.errors.manager;
  install_quiet_errors(job.errors);
  if (setjmp(job.errors.jump)) {
    job.error = fmt::format("JPEG: {}", job.errors.message);
    return false;
  }
  jpeg_create_compress(info);
  jpeg_mem_dest(info, &job.memory, &job.size);
  info->image_width = job.image->width;
  info->image_height = job.image->height;
  info->input_components = 3;
  info->in_color_space = JCS_RGB;
  // Needs the input colour space set beforehand, and overwrites quality and sampling, so the
  // settings for those come after it.
  jpeg_set_defaults(info);
  // TRUE keeps the quantisation values within the 8-bit range of baseline JPEG, even at low
  // quality.
  jpeg_set_quality(info, job.quality, TRUE);
  // Full-resolution colour: thumbnails of screenshots and text keep their coloured edges.
  info->comp_info[0].h_samp_factor = 1;
  info->comp_info[0].v_samp_factor = 1;
  // Builds Huffman tables for this picture in an extra pass: more work for a smaller file.
  info->optimize_coding = TRUE;
  jpeg_start_compress(info, TRUE);
  const std::size_t stride = std::size_t{job.image->width} * 3;
  while (info->next_scanline < info->image_height) {
    // libjpeg's row type is not const, but compression only reads the row. next_scanline moves on
    // with each write, which is what ends the loop.
    JSAMPROW row = const_cast<std::uint8_t*>(job.image->pixels.data() + info->next_scanline * stride);
    jpeg_write_scanlines(info, &row, 1);
  }
  // Writes the remaining data and stores the final buffer address and length in the job, so
  // neither may be used before this.
  jpeg_finish_compress(info);
  return true;
}

// ---- GIF (giflib, record by record so only the first frame is ever read)

struct GifInput {
  Bytes bytes;
  std::size_t at = 0;
};

// Gives giflib what is left when it asks for more: 16 wanted with 10 remaining copies and returns
// 10. giflib takes the short count as a read error, which is how a truncated file is noticed.
int read_gif_bytes(GifFileType* file, GifByteType* into, int wanted) {
  auto* input = static_cast<GifInput*>(file->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0)),
                                              input->bytes.size() - input->at);
  std::memcpy(into, input->bytes.data() + input->at, n);
  input->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* file) const {
    int ignored = 0;
    DGifCloseFile(file, &ignored);
  }
};

std::string gif_error(int code) {
  // giflib returns null for codes it does not know, hence the fallback text.
  const char* text = GifErrorString(code);
  return fmt::format("GIF: {}", text ? text : "unreadable");
}

// Walks the records until the first image, paints it onto a canvas of the logical screen's size
// and returns at once. Extensions before it are read only for the transparent index. Transparent
// pixels show the background, since the result has no alpha.
Decoded decode_gif(Bytes bytes, const DecodeLimits& limits) {
  GifInput input{bytes, 0};
  int code = 0;
  // The input record is declared before the file, so it is still alive when the file is closed.
  std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&input, read_gif_bytes, &code));
  if (!file) return fail(gif_error(code));
  // Pixel indices are never negative, so -1 means that no index is transparent.
  int transparent = -1;
  for (;;) {
    GifRecordType record{};
    if (DGifGetRecordType(file.get(), &record) == GIF_ERROR) return fail(gif_error(file->Error));
    if (record == TERMINATE_RECORD_TYPE) return fail("GIF: no image in the file");
    if (record == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(file.get(), &ext_code, &block) == GIF_ERROR) return fail(gif_error(file->Error));
      // The first byte is the block's length. Byte 1 holds the flags, whose lowest bit says
      // whether the index in byte 4 counts. A later control block replaces an earlier one.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
        transparent = (block[1] & 0x01) ? block[4] : -1;
      // All sub-blocks must be consumed, or the next record type would be read from the middle of
      // this extension.
      while (block) {
        if (DGifGetExtensionNext(file.get(), &block) == GIF_ERROR) return fail(gif_error(file->Error));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(file.get()) == GIF_ERROR) return fail(gif_error(file->Error));
    const GifImageDesc& frame = file->Image;
    // A logical screen side of 0 falls back to the frame's own side.
    const std::uint64_t width = file->SWidth > 0 ? file->SWidth : frame.Width;
    const std::uint64_t height = file->SHeight > 0 ? file->SHeight : frame.Height;
    // Counts three bytes a canvas pixel plus one row of indices: a 320 × 200 canvas with a frame
    // 320 wide needs 192000 + 320 = 192320 bytes.
    if (auto why = over_limits(width, height, width * height * 3 + std::uint64_t(std::max(frame.Width, 0)), limits))
      return fail(*why);
    // The frame may be larger than the canvas, and the row buffer is sized from it, so its sides
    // are checked separately.
    if (frame.Width <= 0 || frame.Height <= 0 || std::uint64_t(frame.Width) > limits.max_width ||
        std::uint64_t(frame.Height) > limits.max_height)
      return fail(fmt::format("GIF: frame of {} × {} pixels", frame.Width, frame.Height));
    // The frame's own colour table takes precedence over the file's shared one.
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : file->SColorMap;
    if (!colours || !colours->Colors) return fail("GIF: no colour table");
    RgbImage out{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height), .pixels = {}};
    out.pixels.assign(width * height * 3, 0);
    // The background index refers to the shared table. Without that table, or with an index
    // outside it, the canvas stays black.
    if (file->SColorMap && file->SBackGroundColor < file->SColorMap->ColorCount) {
      const GifColorType bg = file->SColorMap->Colors[file->SBackGroundColor];
      for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
        out.pixels[i] = bg.Red;
        out.pixels[i + 1] = bg.Green;
        out.pixels[i + 2] = bg.Blue;
      }
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Frame rows can reach beyond the canvas, so rows and columns outside it are clipped.
    // Transparent indices and those beyond the colour table leave the background in place.
    auto paint = [&](int row) {
      const long long y = static_cast<long long>(frame.Top) + row;
      if (y < 0 || y >= static_cast<long long>(height)) return;
      for (int x = 0; x < frame.Width; ++x) {
        const long long cx = static_cast<long long>(frame.Left) + x;
        const int index = line[static_cast<std::size_t>(x)];
        if (cx >= static_cast<long long>(width) || index == transparent || index >= colours->ColorCount) continue;
        std::uint8_t* p = out.pixels.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(cx)) * 3;
        p[0] = colours->Colors[index].Red;
        p[1] = colours->Colors[index].Green;
        p[2] = colours->Colors[index].Blue;
      }
    };
    // The compressed rows can only be read in file order, so `row` does not choose what is read,
    // only where it is painted. Rows clipped by paint must still be read.
    auto read_row = [&](int row) -> bool {
      if (DGifGetLine(file.get(), line.data(), frame.Width) == GIF_ERROR) return false;
      paint(row);
      return true;
    };
    if (frame.Interlace) {
      // Interlaced rows come in four passes. For height 10 these are 0 and 8, then 4, then 2 and
      // 6, then 1, 3, 5, 7 and 9, which covers each row once.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = kStart[pass]; row < frame.Height; row += kStep[pass])
          if (!read_row(row)) return fail(gif_error(file->Error));
    } else {
      for (int row = 0; row < frame.Height; ++row)
        if (!read_row(row)) return fail(gif_error(file->Error));
    }
    return out;
  }
}

// ---- WebP (libwebp; an animation through the demuxer's first frame)

// `channels` 3 (RGB) or 4 (RGBA); an animation gives its first composited frame.
std::expected<RgbaImage, std::string> decode_webp_channels(Bytes bytes, const DecodeLimits& limits, int channels) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return fail("WebP: header does not read");
  // A negative side becomes 0 and is then refused by over_limits as an empty picture.
  const std::uint64_t width = static_cast<std::uint32_t>(std::max(features.width, 0));
  const std::uint64_t height = static_cast<std::uint32_t>(std::max(features.height, 0));
  const std::uint64_t out_bytes = width * height * static_cast<std::uint64_t>(channels);
  // An animation decoder keeps its canvas and the previous one, RGBA each.
  const std::uint64_t needed = out_bytes + (features.has_animation ? width * height * 8 : 0);
  if (auto why = over_limits(width, height, needed, limits)) return fail(*why);
  RgbaImage out{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height), .pixels = {},
                .has_alpha = features.has_alpha != 0};
  out.pixels.resize(out_bytes);
  const int stride = static_cast<int>(width) * channels;
  if (!features.has_animation) {
    // Both calls write straight into the result and return null on failure, so a still picture
    // needs no second buffer here.
    const bool decoded =
        channels == 4
            ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), stride) != nullptr
            : WebPDecodeRGBInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), stride) != nullptr;
    if (!decoded) return fail("WebP: the picture does not decode");
    return out;
  }
  WebPAnimDecoderOptions options{};
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("WebP: animation decoder unavailable");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                      WebPAnimDecoderDelete);
  if (!decoder) return fail("WebP: the animation does not read");
  WebPAnimInfo info{};
  // The output was sized from the features above, while the copy below reads the decoder's canvas.
  // Unequal sizes would make the copy run past one of them.
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != width || info.canvas_height != height)
    return fail("WebP: the animation does not read");
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  // The frame's memory belongs to the decoder and must be copied out before the decoder is
  // deleted.
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || !frame)
    return fail("WebP: the first frame does not decode");
  const auto n = static_cast<std::size_t>(width * height);
  // The canvas has four bytes a pixel whatever was asked for. With 3 channels the copy takes the
  // first three and drops alpha without blending.
  for (std::size_t i = 0; i < n; ++i)
    std::memcpy(&out.pixels[i * static_cast<std::size_t>(channels)], frame + i * 4, static_cast<std::size_t>(channels));
  return out;
}

Decoded decode_webp(Bytes bytes, const DecodeLimits& limits) {
  auto decoded = decode_webp_channels(bytes, limits, 3);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return RgbImage{.width = decoded->width, .height = decoded->height, .pixels = std::move(decoded->pixels)};
}

// The sides of a baseline or progressive JPEG from its first frame header (SOF0 to SOF15,
// leaving out DHT, JPG and DAC, which share the range).
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_header_size(Bytes bytes) {
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = bytes[at + 1];
    // Any number of 0xFF fill bytes may precede a marker, so it advances by one and looks again.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    const std::size_t length = std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    // The length counts its own two bytes but not the marker. With the whole segment inside the
    // input and a frame header of at least 7, the reads up to at + 8 stay in range.
    if (length < 2 || at + 2 + length > bytes.size()) return std::nullopt;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (length < 7) return std::nullopt;
      // After the length comes one precision byte, then the height before the width: FF C0 00 11
      // 08 01 E0 02 80 gives height 480 and width 640.
      const std::uint32_t height = std::uint32_t{bytes[at + 5]} << 8 | bytes[at + 6];
      const std::uint32_t width = std::uint32_t{bytes[at + 7]} << 8 | bytes[at + 8];
      return std::pair(width, height);
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // pixel data before any frame header
    at += 2 + length;
  }
  return std::nullopt;
}

// Reports the sides as stored, zero included, and applies no limits; judging them is left to the
// caller.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(Bytes bytes) {
  if (bytes.size() < 24 || !starts_with(bytes, "IHDR", 12)) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
  };
  return std::pair(be32(16), be32(20));
}

// ---- PNG out (libpng; errors leave through longjmp, so the job record owns everything)

struct PngEncodeJob {
  const RgbaImage* image = nullptr;
  std::vector<std::uint8_t> out;
  std::string error;
  png_structp png = nullptr;
  png_infop info = nullptr;

  PngEncodeJob() = default;
  PngEncodeJob(const PngEncodeJob&) = delete;
  PngEncodeJob& operator=(const PngEncodeJob&) = delete;
  ~PngEncodeJob() { png_destroy_write_struct(&png, &info); }
};

// libpng hands over the encoded file piece by piece and in order, so appending is enough.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PngEncodeJob*>(png_get_io_ptr(png));
  job->out.insert(job->out.end(), data, data + length);
}
// An explicit empty hook is needed: given null, libpng would fall back to its own flush, which
// expects a stdio file.
void png_no_flush(png_structp) {}
// Must not return to libpng. The message is saved first, so the setjmp branch only has to return
// false.
[[noreturn]] void png_encode_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngEncodeJob*>(png_get_error_ptr(png));
  job->error = message ? message : "libpng failed";
  png_longjmp(png, 1);
}
void png_encode_warning(png_structp, png_const_charp) {}

bool run_png_encode(PngEncodeJob& job) {
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, png_encode_error, png_encode_warning);
  if (!job.png) {
    job.error = "libpng could not start";
    return false;
  }
  job.info = png_create_info_struct(job.png);
  if (!job.info) {
    job.error = "libpng could not start";
    return false;
  }
  // Set before the first writing call, since an error raised by those jumps here.
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_set_write_fn(job.png, &job, png_append, png_no_flush);
  // The lowest compressing level favours speed over size; with all filters allowed, libpng picks
  // one for each row.
  png_set_compression_level(job.png, 1);
  png_set_filter(job.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(job.png, job.info, job.image->width, job.image->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  // The header has to be written before any row, and png_write_end must follow the last one to
  // complete the file.
  png_write_info(job.png, job.info);
  const std::size_t stride = std::size_t{job.image->width} * 4;
  for (std::uint32_t y = 0; y < job.image->height; ++y)
    png_write_row(job.png, const_cast<png_bytep>(job.image->pixels.data() + y * stride));
  png_write_end(job.png, nullptr);
  return true;
}

}  // namespace

// Judges by the leading bytes alone. Input too short for a signature fails that test, so empty
// input yields no format. A match does not mean that the rest is valid.
std::optional<ImageFormat> image_format_of(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, std::span<const std::uint8_t>(kPngSignature))) return ImageFormat::Png;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return ImageFormat::Jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
  // Bytes 4 to 7 hold the RIFF size, which varies, so the two tags are compared on either side of
  // it.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::WebP;
  return std::nullopt;
}

std::expected<RgbImage, std::string> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  const auto format = image_format_of(bytes);
  if (!format) return fail("unsupported image format");
  switch (*format) {
    case ImageFormat::Png:
      return decode_png(bytes, limits);
    case ImageFormat::Jpeg: {
      auto decoded = decode_jpeg(bytes, limits, std::nullopt);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      // The picture is a member of the result, so it needs an explicit move to avoid copying its
      // pixels.
      return std::move(decoded->image);
    }
    case ImageFormat::Gif:
      return decode_gif(bytes, limits);
    case ImageFormat::WebP:
      return decode_webp(bytes, limits);
  }
  return fail("unsupported image format");
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_header_size(std::span<const std::uint8_t> bytes) {
  const auto format = image_format_of(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::Png:
      return png_header_size(bytes);
    case ImageFormat::Jpeg:
      return jpeg_header_size(bytes);
    case ImageFormat::Gif:
      // Six signature bytes and the seven-byte screen descriptor make 13. The sides are
      // little-endian: 40 01 C8 00 gives 320 × 200. A zero side is returned as it is.
      if (bytes.size() < 13) return std::nullopt;
      return std::pair(std::uint32_t{bytes[6]} | std::uint32_t{bytes[7]} << 8,
                       std::uint32_t{bytes[8]} | std::uint32_t{bytes[9]} << 8);
    case ImageFormat::WebP: {
      WebPBitstreamFeatures features{};
      if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
      return std::pair(static_cast<std::uint32_t>(std::max(features.width, 0)),
                       static_cast<std::uint32_t>(std::max(features.height, 0)));
    }
  }
  return std::nullopt;
}

bool webp_has_animation(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features{};
  // The order matters: `features` is filled by the second test, and the third reads it. A header
  // that does not parse counts as not animated.
  return image_format_of(bytes) == ImageFormat::WebP &&
         WebPGetFeatures(bytes.data(), bytes.size(), &features) == VP8_STATUS_OK && features.has_animation;
}

std::expected<RgbaImage, std::string> decode_image_rgba(std::span<const std::uint8_t> bytes,
                                                        const DecodeLimits& limits) {
  const auto format = image_format_of(bytes);
  if (!format) return fail("unsupported image format");
  switch (*format) {
    case ImageFormat::Png:
      return decode_png_rgba(bytes, limits);
    case ImageFormat::WebP:
      return decode_webp_channels(bytes, limits, 4);
    case ImageFormat::Gif:
      // decode_gif has already merged transparent pixels with the background, so it cannot supply
      // alpha here.
      return decode_gif_first_frame_rgba(bytes, limits);
    case ImageFormat::Jpeg: {
      // The RGB decode needs 3 bytes a pixel; the alpha added afterwards a fourth.
      const DecodeLimits rgb_limits{limits.max_width, limits.max_height, limits.max_alloc / 4 * 3};
      auto decoded = decode_jpeg(bytes, rgb_limits, std::nullopt);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      RgbImage& rgb = decoded->image;
      RgbaImage out{.width = rgb.width, .height = rgb.height, .pixels = {}, .has_alpha = false};
      const std::size_t n = std::size_t{rgb.width} * rgb.height;
      rgb.pixels.resize(n * 4);
      // Spread in place from the end, so only one buffer of the picture exists.
      for (std::size_t i = n; i-- > 0;) {
        // The order within a pixel matters as well. For pixel 1, bytes 5, 4 and 3 go to 6, 5 and
        // 4; starting with byte 4 would overwrite green before it is read.
        rgb.pixels[i * 4 + 3] = 255;
        rgb.pixels[i * 4 + 2] = rgb.pixels[i * 3 + 2];
        rgb.pixels[i * 4 + 1] = rgb.pixels[i * 3 + 1];
        rgb.pixels[i * 4] = rgb.pixels[i * 3];
      }
      out.pixels = std::move(rgb.pixels);
      return out;
    }
  }
  return fail("unsupported image format");
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(const RgbaImage& image) {
  // The writer steps through the buffer by raw row pointers, so a size that does not match the
  // sides must be refused first.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return fail("PNG: pixel buffer size");
  auto job = std::make_unique<PngEncodeJob>();
  job->image = &image;
  if (!run_png_encode(*job)) return fail(std::move(job->error));
  return std::move(job->out);
}

// Only JPEG can be reduced while decoding; the other formats come back at full size with source
// sides equal to the picture's. The result may therefore exceed the box, and fitting it exactly is
// left to the caller.
std::expected<DecodedImage, std::string> decode_image_for_box(std::span<const std::uint8_t> bytes, std::uint32_t box_w,
                                                              std::uint32_t box_h, const DecodeLimits& limits) {
  if (image_format_of(bytes) == ImageFormat::Jpeg) return decode_jpeg(bytes, limits, std::pair(box_w, box_h));
  auto decoded = decode_image(bytes, limits);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::uint32_t w = decoded->width, h = decoded->height;
  return DecodedImage{.image = std::move(*decoded), .source_width = w, .source_height = h};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbImage& image, int quality) {
  if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return fail(fmt::format("JPEG: cannot hold {} × {} pixels", image.width, image.height));
  if (image.pixels.size() != std::size_t{image.width} * image.height * 3) return fail("JPEG: pixel buffer size");
  // libjpeg would silently clamp a value outside 1 to 100; here it becomes an error.
  if (quality < 1 || quality > 100) return fail(fmt::format("JPEG: quality {}", quality));
  auto job = std::make_unique<JpegEncodeJob>();
  job->image = &image;
  job->quality = quality;
  const bool ok = run_jpeg_encode(*job);
  std::unique_ptr<unsigned char, void (*)(void*)> memory(job->memory, std::free);
  if (!ok) return fail(std::move(job->error));
  // Copies the finished file into a vector while libjpeg's buffer is still held.
  return std::vector<std::uint8_t>(job->memory, job->memory + job->size);
}

}  // namespace venlox::engine::media
