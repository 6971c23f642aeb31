#pragma once
// The capture messages that cross the socket between the desktop program and the capture
// helper, their encoders and the checks the reader applies to a header before any payload
// byte is read. Every message on the wire is a 1-byte tag, a little-endian u32 payload
// length and the payload; integers inside payloads are little-endian too.
#include "venlox/capture/records.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace venlox::capture {

using Bytes = std::vector<std::uint8_t>;

struct Format {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Format&) const = default;
};

// One picture, 4 bytes per pixel in the order blue, green, red, unused.
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::int64_t timestamp_us = 0;
  Bytes bgrx;
  bool operator==(const Frame&) const = default;
};

// One picture in packed planar 4:2:0: Y, then U, then V, chroma halves rounded down.
struct FrameI420 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t timestamp_us = 0;
  Bytes planes;
  bool operator==(const FrameI420&) const = default;
};

struct AudioFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  bool operator==(const AudioFormat&) const = default;
};

struct AudioFrame {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::int64_t timestamp_us = 0;
  std::vector<std::int16_t> pcm;  // interleaved by channel
  bool operator==(const AudioFrame&) const = default;
};

struct SetMaxHeight {
  std::uint32_t max_height = 0;
  bool operator==(const SetMaxHeight&) const = default;
};

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// The variants in declaration order: Format, Frame, FrameI420, Sources (a SourceList),
// Select (a Selection), Cameras (a CameraList), SelectCamera (a CameraSelection),
// AudioFormat, AudioFrame, SetMaxHeight, Error.
using CaptureMsg = std::variant<Format, Frame, FrameI420, SourceList, Selection, CameraList, CameraSelection,
                                AudioFormat, AudioFrame, SetMaxHeight, Error>;

namespace tag {
inline constexpr std::uint8_t kFormat = 1;
inline constexpr std::uint8_t kFrame = 2;
inline constexpr std::uint8_t kSources = 3;
inline constexpr std::uint8_t kSelect = 4;
inline constexpr std::uint8_t kCameras = 5;
inline constexpr std::uint8_t kSelectCamera = 6;
inline constexpr std::uint8_t kAudioFormat = 7;
inline constexpr std::uint8_t kAudioFrame = 8;
inline constexpr std::uint8_t kFrameI420 = 9;
inline constexpr std::uint8_t kSetMaxHeight = 10;
inline constexpr std::uint8_t kError = 255;
}  // namespace tag

inline constexpr std::size_t kHeaderBytes = 5;
// The largest payload the reader accepts (32 MiB); it caps what a corrupt length can make
// the reader allocate.
inline constexpr std::uint32_t kMaxPayload = 33'554'432;

// Encoders: each returns one whole message (or only the header where said), in a vector of
// exactly its final size.
Bytes encode_format(std::uint32_t width, std::uint32_t height);
Bytes encode_frame_header(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::int64_t timestamp_us,
                          std::size_t pixel_bytes);
Bytes encode_frame_i420_header(std::uint32_t width, std::uint32_t height, std::int64_t timestamp_us,
                               std::size_t plane_bytes);
// The same headers written into a caller's array, so the writer sends a picture without an
// allocation.
inline constexpr std::size_t kFrameHeaderBytes = 25;
inline constexpr std::size_t kFrameI420HeaderBytes = 21;
void write_frame_header(std::span<std::uint8_t, kFrameHeaderBytes> out, const Frame& frame);
void write_frame_i420_header(std::span<std::uint8_t, kFrameI420HeaderBytes> out, const FrameI420& frame);
Bytes encode_sources(const SourceList& list);
Bytes encode_select(const Selection& selection);
Bytes encode_cameras(const std::vector<CameraSource>& cameras);
Bytes encode_select_camera(std::string_view camera_id);
Bytes encode_audio_format(std::uint32_t sample_rate, std::uint32_t channels);
Bytes encode_audio_frame(std::uint32_t sample_rate, std::uint32_t channels, std::int64_t timestamp_us,
                         std::span<const std::int16_t> samples);
Bytes encode_set_max_height(std::uint32_t max_height);
Bytes encode_error(std::string_view text);

// Plane bytes of a packed I420 picture: width × height + 2 × (width / 2) × (height / 2), or
// the largest u64 for sizes whose count does not fit.
std::uint64_t i420_plane_bytes(std::uint32_t width, std::uint32_t height);

// Wall-clock microseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now_us();

// The text form of a message for log lines, e.g. `Format { width: 1280, height: 720 }`.
std::string debug_text(const CaptureMsg& msg);

// ---- the reader's steps, shared by the asynchronous reader ------------------------------

struct Header {
  std::uint8_t tag = 0;
  std::uint32_t length = 0;
};

Header parse_header(std::span<const std::uint8_t, kHeaderBytes> bytes);

// What the reader does with a message after its header: the fixed part to read first (0 for
// none) and whether pixels, samples or a whole payload follow.
struct ReadPlan {
  enum class Body { Fixed, Pixels, Samples, Payload };
  Body body = Body::Fixed;
  std::size_t fixed_bytes = 0;
};

// Checks the header alone (the length bound, then the tag and its length rules that need no
// payload byte); the error is the invalid-data text.
std::expected<ReadPlan, std::string> plan_read(const Header& header);

// Decodes a fixed-size message (Format, AudioFormat, SetMaxHeight) from its payload.
CaptureMsg decode_fixed(std::uint8_t tag, std::span<const std::uint8_t> payload);

// The fixed 20- or 16-byte part of a picture message, and for an I420 one the check of the
// plane byte count; the error is the invalid-data text.
Frame decode_frame_header(std::span<const std::uint8_t> fixed);
std::expected<FrameI420, std::string> decode_i420_header(std::span<const std::uint8_t> fixed,
                                                         std::uint32_t length);
AudioFrame decode_audio_header(std::span<const std::uint8_t> fixed);
// The odd-length refusal comes after the audio header has been read.
std::expected<void, std::string> check_audio_length(std::uint32_t length);
void decode_samples(std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out);

// An Error text as it may reach the log and the page: control characters and the
// bidirectional marks, embeddings, overrides and isolates dropped (a tab or line break
// becomes a space), and at most kMaxErrorTextChars characters kept, "…" marking a cut.
inline constexpr std::size_t kMaxErrorTextChars = 500;
std::string readable_helper_text(std::string_view text);

// A JSON record (tags 3 to 6) or an Error text (255) from its whole payload, the text made
// readable as above.
std::expected<CaptureMsg, std::string> decode_payload(std::uint8_t tag, std::span<const std::uint8_t> payload);

}  // namespace venlox::capture
