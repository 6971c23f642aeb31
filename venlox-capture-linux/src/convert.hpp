#pragma once
// The camera's picture conversions to packed I420 (Y, then U, then V; chroma planes of
// (w / 2) x (h / 2)), and the Motion-JPEG decoder that feeds the second one. Values are carried
// over as they are: no colour-matrix or range conversion.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace venlox::capture_helper {

// Packed YUYV 4:2:2 rows of `row_stride` bytes (at least 2 w) to I420 of w x h (both even):
// chroma is the average of two source rows, rounded half up.
void yuyv_to_i420(std::span<const std::uint8_t> source, std::size_t row_stride, std::uint32_t w, std::uint32_t h,
                  std::span<std::uint8_t> i420);

// Interleaved full-resolution Y, Cb, Cr rows of `row_stride` bytes (at least 3 w) to I420 of
// w x h (both even): chroma is the box average of four pixels, rounded half up.
void ycbcr444_to_i420(std::span<const std::uint8_t> source, std::size_t row_stride, std::uint32_t w, std::uint32_t h,
                      std::span<std::uint8_t> i420);

struct JpegSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picture's size from its headers.
std::expected<JpegSize, std::string> read_jpeg_size(std::span<const std::uint8_t> jpeg);

// Decodes the whole picture into `out` (width x height x 3 bytes of its own size) as
// interleaved Y, Cb, Cr with chroma brought to full resolution (each sample repeated over
// the pixels it covers), without RGB. Motion-JPEG
// pictures that leave out their Huffman tables get the standard ones.
std::expected<JpegSize, std::string> decode_jpeg_ycbcr(std::span<const std::uint8_t> jpeg, std::span<std::uint8_t> out);

}  // namespace venlox::capture_helper
