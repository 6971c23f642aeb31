#pragma once
// The camera's picture conversions to packed I420 (Y, then U, then V; chroma planes of
// (w / 2) x (h / 2)), and the Motion-JPEG decoder that feeds the second one. Values are carried
// over as they are: no colour-matrix or range conversion.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace venlox::capture_helper {

// Packed YUYV 4:2:2 rows of `row_stride` bytes (at least 2 w) to I420 of w x h (both even):
// chroma is the average of two source rows, rounded half up.
void yuyv_to_i420(std::span<const std::uint8_t> source, std::size_t row_stride, std::uint32_t w, std::uint32_t h,
                  std::span<std::uint8_t> i420);

// One component of a picture as stored: rows of `stride` bytes, each sample covering
// h_expand x v_expand pixels.
struct SamplePlane {
  const std::uint8_t* samples = nullptr;
  std::size_t stride = 0;
  std::size_t h_expand = 1;
  std::size_t v_expand = 1;
};

// Y, Cb and Cr planes to I420 of w x h (both even, at most the picture's size): luma is each
// pixel's sample, and chroma the box average of the four pixels' samples, rounded half up.
void ycbcr_planes_to_i420(const SamplePlane (&planes)[3], std::uint32_t w, std::uint32_t h,
                          std::span<std::uint8_t> i420);

// Decodes a Motion-JPEG picture of w x h, or one pixel wider or taller (cropped), into I420
// of w x h (both even), straight from the picture's own Y, Cb and Cr samples (no RGB, nothing
// interleaved), as ycbcr_planes_to_i420 gives them. Motion-JPEG pictures that leave out their
// Huffman tables get the standard ones. `scratch` grows as needed and is meant to be kept for
// the next picture.
std::expected<void, std::string> decode_jpeg_i420(std::span<const std::uint8_t> jpeg, std::uint32_t w,
                                                   std::uint32_t h, std::span<std::uint8_t> i420,
                                                   std::vector<std::uint8_t>& scratch);

}  // namespace venlox::capture_helper
