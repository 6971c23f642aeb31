/*
 * Converts capture messages to and from their little-endian wire bytes and renders them as text
 * for logs; it does no socket I/O itself. Encoding builds a message in a vector sized once, except
 * that a picture yields only its header and the pixels are sent separately. Decoding runs in
 * steps: parse_header, then plan_read, which sets the sizes the later decoders rely on without
 * checking them again. The functions share no mutable state, so the order of the decoding steps is
 * the caller's duty.
 */
#include "venlox/capture/messages.hpp"

#include "debug_text.hpp"
#include "venlox/text/utf8.hpp"

#include <fmt/format.h>

#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace venlox::capture {

namespace {

// Shifting out one byte at a time fixes the wire order whatever the host's own order is: 1280
// (0x500) becomes 00 05 00 00. The caller must have four writable bytes at `out`.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_i64(std::uint8_t* out, std::int64_t v) {
  // Going through the unsigned type keeps the two's complement bits, so a negative timestamp
  // survives the round trip through get_i64.
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Inverse of put_u32. It reads four bytes without a bounds check and needs no alignment, so
// callers may point it at any offset of a buffer.
std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return v;
}

std::int64_t get_i64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  // Each byte is widened before the shift; left as a promoted int, it could not be shifted by 32
  // bits or more.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return static_cast<std::int64_t>(v);
}

// A header and room for a payload of `payload` bytes; the length field is the payload size
// truncated to 32 bits (the writer does not apply the reader's bound).
Bytes with_header(std::uint8_t tag, std::size_t header_payload, std::size_t total_payload) {
  // Only `header_payload` bytes get room here, while `total_payload` is what the length field
  // announces. The room starts zero-filled, and callers write from offset 5 onwards.
  Bytes out(kHeaderBytes + header_payload);
  out[0] = tag;
  put_u32(out.data() + 1, static_cast<std::uint32_t>(total_payload));
  return out;
}

// Shared form of the two messages whose payload is two u32 values. The offsets 5 and 9 count from
// the start of the message, so they include the 5-byte header.
Bytes two_u32(std::uint8_t tag, std::uint32_t a, std::uint32_t b) {
  Bytes out = with_header(tag, 8, 8);
  put_u32(out.data() + 5, a);
  put_u32(out.data() + 9, b);
  return out;
}

Bytes text_message(std::uint8_t tag, std::string_view text) {
  Bytes out = with_header(tag, text.size(), text.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes. An
  // empty text therefore goes out as a bare header with length 0.
  if (!text.empty()) std::memcpy(out.data() + kHeaderBytes, text.data(), text.size());
  return out;
}

Bytes json_message(std::uint8_t tag, const std::string& json) {
  // The writers build only valid JSON; an empty result would mean a broken writer.
  assert(!json.empty() && "capture proto message serializes");
  return text_message(tag, json);
}

// The view borrows the payload bytes and must not outlive them. It does not check that they are
// valid UTF-8.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Bytes encode_format(std::uint32_t width, std::uint32_t height) { return two_u32(tag::kFormat, width, height); }

Bytes encode_audio_format(std::uint32_t sample_rate, std::uint32_t channels) {
  return two_u32(tag::kAudioFormat, sample_rate, channels);
}

namespace {

// Writes exactly kFrameHeaderBytes (25): the 5-byte message header and 20 bytes of fields. The
// pixels are not written, but the length field counts them, so the caller must send exactly
// `pixel_bytes` bytes next or the reader loses step.
void put_frame_header(std::uint8_t* out, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                      std::int64_t timestamp_us, std::size_t pixel_bytes) {
  out[0] = tag::kFrame;
  // For 640x480 with a stride of 2560 there are 1,228,800 pixel bytes, and the length field says
  // 1,228,820.
  put_u32(out + 1, static_cast<std::uint32_t>(pixel_bytes + 20));
  put_u32(out + 5, width);
  put_u32(out + 9, height);
  put_u32(out + 13, stride);
  put_i64(out + 17, timestamp_us);
}

// Same scheme without a stride, since the planes are packed: 16 bytes of fields, so 21 in all. The
// timestamp therefore sits at offset 13 rather than 17.
void put_frame_i420_header(std::uint8_t* out, std::uint32_t width, std::uint32_t height, std::int64_t timestamp_us,
                           std::size_t plane_bytes) {
  out[0] = tag::kFrameI420;
  put_u32(out + 1, static_cast<std::uint32_t>(plane_bytes + 16));
  put_u32(out + 5, width);
  put_u32(out + 9, height);
  put_i64(out + 13, timestamp_us);
}

}  // namespace

Bytes encode_frame_header(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::int64_t timestamp_us,
                          std::size_t pixel_bytes) {
  Bytes out(kFrameHeaderBytes);
  put_frame_header(out.data(), width, height, stride, timestamp_us, pixel_bytes);
  return out;
}

Bytes encode_frame_i420_header(std::uint32_t width, std::uint32_t height, std::int64_t timestamp_us,
                               std::size_t plane_bytes) {
  Bytes out(kFrameI420HeaderBytes);
  put_frame_i420_header(out.data(), width, height, timestamp_us, plane_bytes);
  return out;
}

// The length comes from the pixel vector's current size, not from stride and height, so the vector
// must not be resized between this call and sending it.
void write_frame_header(std::span<std::uint8_t, kFrameHeaderBytes> out, const Frame& f) {
  put_frame_header(out.data(), f.width, f.height, f.stride, f.timestamp_us, f.bgrx.size());
}

// Here too the vector's size is announced as it is. A size that disagrees with width and height is
// not noticed here; decode_i420_header refuses it on the reading side.
void write_frame_i420_header(std::span<std::uint8_t, kFrameI420HeaderBytes> out, const FrameI420& f) {
  put_frame_i420_header(out.data(), f.width, f.height, f.timestamp_us, f.planes.size());
}

Bytes encode_audio_frame(std::uint32_t sample_rate, std::uint32_t channels, std::int64_t timestamp_us,
                         std::span<const std::int16_t> samples) {
  // Unlike a picture, the samples are part of the returned message. 960 samples give a payload of
  // 16 + 1920 = 1936 bytes and a vector of 1941.
  Bytes out = with_header(tag::kAudioFrame, 16 + 2 * samples.size(), 16 + 2 * samples.size());
  put_u32(out.data() + 5, sample_rate);
  put_u32(out.data() + 9, channels);
  put_i64(out.data() + 13, timestamp_us);
  std::uint8_t* p = out.data() + 21;
  for (std::int16_t s : samples) {
    // The unsigned copy makes the byte split plain: -2 becomes 0xFFFE and is written as FE FF,
    // which decode_samples turns back into -2.
    auto u = static_cast<std::uint16_t>(s);
    *p++ = static_cast<std::uint8_t>(u);
    *p++ = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

Bytes encode_set_max_height(std::uint32_t max_height) {
  Bytes out = with_header(tag::kSetMaxHeight, 4, 4);
  put_u32(out.data() + 5, max_height);
  return out;
}

Bytes encode_error(std::string_view text) { return text_message(tag::kError, text); }
Bytes encode_sources(const SourceList& list) { return json_message(tag::kSources, to_json(list)); }
Bytes encode_select(const Selection& selection) { return json_message(tag::kSelect, to_json(selection)); }
// to_json takes the record type, so the cameras are copied into a temporary CameraList first.
Bytes encode_cameras(const std::vector<CameraSource>& cameras) {
  return json_message(tag::kCameras, to_json(CameraList{cameras}));
}
Bytes encode_select_camera(std::string_view camera_id) {
  return json_message(tag::kSelectCamera, to_json(CameraSelection{std::string(camera_id)}));
}

std::uint64_t i420_plane_bytes(std::uint32_t width, std::uint32_t height) {
  // Each product fits in 64 bits; their sum may not, and a wrapped sum could match a small
  // payload, so it saturates instead.
  const std::uint64_t luma = std::uint64_t{width} * height;
  // Clearing the lowest bit of the width equals 2 × (width / 2), which covers both chroma planes
  // in one product. For 5x3 that is 1 × 4 = 4, added to 15 luma bytes for a total of 19.
  const std::uint64_t chroma = std::uint64_t{height / 2} * (width & ~std::uint32_t{1});
  // The test subtracts instead of adding so that it cannot overflow itself. The saturated value
  // can never equal a payload size within kMaxPayload, so such dimensions are refused.
  return luma > UINT64_MAX - chroma ? UINT64_MAX : luma + chroma;
}

std::int64_t now_us() {
  // This is the system clock, which can be adjusted while running, so a later call may return a
  // smaller value than an earlier one.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : us;
}

Header parse_header(std::span<const std::uint8_t, kHeaderBytes> bytes) {
  return Header{bytes[0], get_u32(bytes.data() + 1)};
}

std::expected<ReadPlan, std::string> plan_read(const Header& h) {
  using Body = ReadPlan::Body;
  // The bound comes before the tag, so an unknown tag with a huge length is reported as oversized.
  // Below it, every accepted length is small enough to allocate.
  if (h.length > kMaxPayload) return std::unexpected(fmt::format("oversized helper message: {}", h.length));
  switch (h.tag) {
    case tag::kFormat:
      if (h.length != 8) return std::unexpected(std::string("format payload != 8"));
      return ReadPlan{Body::Fixed, 8};
    case tag::kAudioFormat:
      if (h.length != 8) return std::unexpected(std::string("audio format payload != 8"));
      return ReadPlan{Body::Fixed, 8};
    case tag::kSetMaxHeight:
      if (h.length != 4) return std::unexpected(std::string("set max height payload != 4"));
      return ReadPlan{Body::Fixed, 4};
    case tag::kFrame:
      // A length of exactly 20 passes and means a frame with no pixel bytes. The minimum also
      // keeps the reader's later `length - 20` from wrapping round.
      if (h.length < 20) return std::unexpected(std::string("frame payload too short"));
      return ReadPlan{Body::Pixels, 20};
    case tag::kFrameI420:
      if (h.length < 16) return std::unexpected(std::string("i420 frame payload too short"));
      return ReadPlan{Body::Pixels, 16};
    case tag::kAudioFrame:
      if (h.length < 16) return std::unexpected(std::string("audio frame payload too short"));
      return ReadPlan{Body::Samples, 16};
    case tag::kSources:
    case tag::kSelect:
    case tag::kCameras:
    case tag::kSelectCamera:
    case tag::kError:
      // No length rule applies here beyond the upper bound, so even an empty payload reaches
      // decode_payload.
      return ReadPlan{Body::Payload, 0};
    default:
      return std::unexpected(fmt::format("unknown helper msg type: 0x{:02x}", h.tag));
  }
}

// Relies on plan_read having fixed the payload at 8 or 4 bytes for the tag. Any tag other than the
// two named is decoded as SetMaxHeight, so a new fixed-size message needs its own branch here.
CaptureMsg decode_fixed(std::uint8_t t, std::span<const std::uint8_t> p) {
  if (t == tag::kFormat) return Format{get_u32(p.data()), get_u32(p.data() + 4)};
  if (t == tag::kAudioFormat) return AudioFormat{get_u32(p.data()), get_u32(p.data() + 4)};
  return SetMaxHeight{get_u32(p.data())};
}

// Needs the 20 bytes that plan_read asked for. `bgrx` stays empty; the reader fills it once the
// pixels have arrived.
Frame decode_frame_header(std::span<const std::uint8_t> f) {
  Frame frame;
  frame.width = get_u32(f.data());
  frame.height = get_u32(f.data() + 4);
  frame.stride = get_u32(f.data() + 8);
  frame.timestamp_us = get_i64(f.data() + 12);
  return frame;
}

std::expected<FrameI420, std::string> decode_i420_header(std::span<const std::uint8_t> f, std::uint32_t length) {
  FrameI420 frame;
  frame.width = get_u32(f.data());
  frame.height = get_u32(f.data() + 4);
  frame.timestamp_us = get_i64(f.data() + 8);
  std::uint64_t expected = i420_plane_bytes(frame.width, frame.height);
  // plan_read has already refused lengths under 16; without that the subtraction would wrap. A 4x2
  // picture needs 8 + 4 = 12 plane bytes, so only a length of 28 is accepted for it.
  std::uint64_t carried = length - 16u;
  if (carried != expected)
    return std::unexpected(fmt::format("i420 frame {}x{} carries {} plane bytes, expected {}", frame.width,
                                       frame.height, carried, expected));
  return frame;
}

AudioFrame decode_audio_header(std::span<const std::uint8_t> f) {
  AudioFrame frame;
  frame.sample_rate = get_u32(f.data());
  frame.channels = get_u32(f.data() + 4);
  frame.timestamp_us = get_i64(f.data() + 8);
  return frame;
}

std::expected<void, std::string> check_audio_length(std::uint32_t length) {
  // The fixed part is 16 bytes, an even number, so the parity of the whole length is also that of
  // the sample bytes.
  if (length % 2 != 0) return std::unexpected(std::string("audio frame payload is not a whole number of s16 samples"));
  return {};
}

void decode_samples(std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out) {
  // Resizing replaces whatever length `out` had and can reuse its storage. The halving rounds
  // down, so the loop never reads past the end of `bytes`.
  out.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

std::string readable_helper_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The start offset is kept so that a character can be copied as its original bytes instead of
    // being encoded again.
    const std::size_t start = i;
    std::size_t length = 1;
    const char32_t c = text::decode_utf8_at(text, i, length);
    i += length;
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool direction =
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
    // Dropped characters leave before the count, so they neither use up the limit nor cause a cut
    // mark.
    if (direction || (control && !text::is_unicode_white_space(c))) continue;
    // The limit is tested only when another character is due to be kept. A text with exactly 500
    // kept characters therefore gets no mark, and a longer one ends up with 500 plus the mark.
    if (chars == kMaxErrorTextChars) {
      out += "\u2026";
      break;
    }
    ++chars;
    // A line break or tab would let the helper start a log line of its own.
    if (control) out += ' ';
    else out.append(text, start, i - start);
  }
  return out;
}

std::expected<CaptureMsg, std::string> decode_payload(std::uint8_t t, std::span<const std::uint8_t> payload) {
  // Prefixes the fault with the kind of record, for example "select json: " followed by the
  // reader's description.
  auto labelled = [](std::string_view label, const std::string& fault) {
    return std::unexpected(fmt::format("{} json: {}", label, fault));
  };
  std::string_view text = as_text(payload);
  switch (t) {
    case tag::kSources: {
      auto r = read_source_list(text);
      if (!r) return labelled("sources", r.error());
      return CaptureMsg{std::move(*r)};
    }
    case tag::kSelect: {
      auto r = read_selection(text);
      if (!r) return labelled("select", r.error());
      return CaptureMsg{std::move(*r)};
    }
    case tag::kCameras: {
      auto r = read_camera_list(text);
      if (!r) return labelled("cameras", r.error());
      return CaptureMsg{std::move(*r)};
    }
    case tag::kSelectCamera: {
      auto r = read_camera_selection(text);
      if (!r) return labelled("select_camera", r.error());
      return CaptureMsg{std::move(*r)};
    }
    default:
      // Error text cannot fail to decode: ill-formed UTF-8 is replaced first, then the result is
      // filtered character by character. Any tag without a case above would also land here, so the
      // tag must already have passed plan_read.
      return CaptureMsg{Error{readable_helper_text(text::utf8_lossy(payload))}};
  }
}

namespace {
std::string bytes_text(const Bytes& bytes) {
  // std::to_string takes the byte as an int, so the value 65 is shown as the digits 65 and not as
  // a letter.
  return debug::list(bytes, [](std::uint8_t b) { return std::to_string(b); });
}
std::string samples_text(const std::vector<std::int16_t>& pcm) {
  return debug::list(pcm, [](std::int16_t s) { return std::to_string(s); });
}

// std::visit needs an overload for each alternative of CaptureMsg, so a type added to the variant
// fails to compile until it has one here.
struct DebugVisitor {
  std::string operator()(const Format& m) const {
    return fmt::format("Format {{ width: {}, height: {} }}", m.width, m.height);
  }
  std::string operator()(const Frame& m) const {
    return fmt::format("Frame {{ width: {}, height: {}, stride: {}, timestamp_us: {}, bgrx: {} }}", m.width, m.height,
                       m.stride, m.timestamp_us, bytes_text(m.bgrx));
  }
  std::string operator()(const FrameI420& m) const {
    return fmt::format("FrameI420 {{ width: {}, height: {}, timestamp_us: {}, planes: {} }}", m.width, m.height,
                       m.timestamp_us, bytes_text(m.planes));
  }
  // The inner call picks the record's own debug_text overload. Without that exact match the
  // argument would convert to CaptureMsg and the call would come back here without end.
  std::string operator()(const SourceList& m) const { return "Sources(" + debug_text(m) + ")"; }
  std::string operator()(const Selection& m) const { return "Select(" + debug_text(m) + ")"; }
  std::string operator()(const CameraList& m) const { return "Cameras(" + debug_text(m) + ")"; }
  std::string operator()(const CameraSelection& m) const { return "SelectCamera(" + debug_text(m) + ")"; }
  std::string operator()(const AudioFormat& m) const {
    return fmt::format("AudioFormat {{ sample_rate: {}, channels: {} }}", m.sample_rate, m.channels);
  }
  std::string operator()(const AudioFrame& m) const {
    return fmt::format("AudioFrame {{ sample_rate: {}, channels: {}, timestamp_us: {}, pcm: {} }}", m.sample_rate,
                       m.channels, m.timestamp_us, samples_text(m.pcm));
  }
  std::string operator()(const SetMaxHeight& m) const {
    return fmt::format("SetMaxHeight {{ max_height: {} }}", m.max_height);
  }
  // The message goes through debug::quoted, unlike the numeric fields, because it is free text.
  std::string operator()(const Error& m) const { return fmt::format("Error {{ message: {} }}", debug::quoted(m.message)); }
};
}  // namespace

std::string debug_text(const CaptureMsg& msg) { return std::visit(DebugVisitor{}, msg); }

}  // namespace venlox::capture
