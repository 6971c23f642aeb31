/*
 * Packs a message body and its optional thread id, link preview and forward origin into tagged
 * sections padded with zeros, and unpacks them on receipt. Writer and reader share one order:
 * body, thread, preview, origin. The reader goes forward only and ignores what follows the last
 * section it knows, which is how the padding drops out. Input that does not start with a readable
 * body section is taken whole as an unframed body, so reading cannot fail.
 */
#include "venlox/engine/messages/framed_plaintext.hpp"

#include <bit>

#include <fmt/format.h>

#include "venlox/app_manifest/origin.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::messages {
namespace {

// One tag byte plus a four-byte length, lowest byte first.
constexpr std::size_t kSectionHeader = 5;

void put_section(crypto::Bytes& out, std::uint8_t tag, crypto::ByteView bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  out.push_back(tag);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void pad(crypto::Bytes& out) { out.resize(padded_length(out.size()), 0); }

// The section with `tag` at `at`, when it is there and its declared length fits.
std::optional<std::string_view> section_at(crypto::ByteView in, std::size_t& at, std::uint8_t tag) {
  // The first test keeps the subtraction in the third from wrapping. On each nullopt return at
  // stays where it was, so the caller can try the next tag at the same place.
  if (at >= in.size() || in[at] != tag || in.size() - at < kSectionHeader) return std::nullopt;
  std::uint64_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint64_t>(in[at + 1 + i]) << (8 * i);
  // Compares with the bytes that remain instead of adding n to at, so a huge declared length
  // cannot overflow the sum.
  if (n > in.size() - at - kSectionHeader) return std::nullopt;
  // The view points into in; a caller that keeps the section has to copy it.
  std::string_view bytes(reinterpret_cast<const char*>(in.data()) + at + kSectionHeader, n);
  at += kSectionHeader + n;
  return bytes;
}

}  // namespace

// Rounds up to a multiple of a step that grows with the length, so many lengths share one size
// while the added bytes stay below 1/2^s of the length. For 5000, if above the minimum: e = 12, s
// = 4, step = 256, result 5120. The early return also keeps zero out of the bit_width arithmetic,
// where the subtraction would wrap.
std::size_t padded_length(std::size_t length) {
  if (length <= kMinPaddedLength) return kMinPaddedLength;
  const std::size_t e = std::bit_width(length) - 1;  // floor(log2 L)
  const std::size_t s = std::bit_width(e);           // floor(log2 E) + 1
  const std::size_t step = std::size_t{1} << (e - s);
  return (length + step - 1) / step * step;
}

core::CoreResult<void> check_message_body_size(std::string_view content) {
  // The limit counts bytes, not characters, and a body of exactly that size passes.
  if (content.size() > kMaxMessageBodyBytes)
    return std::unexpected(core::CoreError::message(
        fmt::format("message is {} bytes; the limit is {} bytes", content.size(), kMaxMessageBodyBytes)));
  return {};
}

std::optional<std::string> received_link_preview_json(const FramedMessage& framed) {
  if (!framed.link_preview) return std::nullopt;
  auto preview = core::db::decode_link_preview(*framed.link_preview, framed.body);
  if (!preview) return std::nullopt;
  // A preview that cannot be written again is dropped, as one that fails its checks is.
  auto json = core::db::link_preview_to_json(*preview);
  if (!json) return std::nullopt;
  return std::move(*json);
}

std::optional<std::string> usable_forward_origin(std::string_view stored) {
  // What is sealed is the origin's own encoding, never the stored text as it stands: keys the
  // record does not know are dropped, and an origin that does not decode is left out.
  auto origin = app_manifest::decode_message_origin(stored);
  if (!origin) return std::nullopt;
  return app_manifest::encode_message_origin(*origin);
}

core::CoreResult<crypto::Bytes> frame_message_plaintext(std::string_view content,
                                                        const std::optional<std::string>& thread_id,
                                                        const std::optional<core::db::LinkPreview>& link_preview,
                                                        const std::optional<std::string>& forward_origin) {
  if (auto size_ok = check_message_body_size(content); !size_ok) return std::unexpected(size_ok.error());
  std::optional<std::string> preview_json;
  if (link_preview) {
    auto json = core::db::link_preview_to_json(*link_preview);
    // A preview that cannot be written fails the whole call, whereas a forward origin that does
    // not decode is merely left out.
    if (!json) return std::unexpected(std::move(json.error()));
    preview_json = std::move(*json);
  }
  std::optional<std::string> origin;
  if (forward_origin) origin = usable_forward_origin(*forward_origin);

  // Content that holds attachments and has nothing to go with it is returned as it stands, with
  // neither header nor padding. An origin dropped above counts as absent here.
  if (!thread_id && !preview_json && !origin && !attachments_from_content(content).empty())
    return crypto::Bytes(content.begin(), content.end());

  // The exact size is summed first, so that one reservation covers both the sections and the
  // padding.
  std::size_t size = kSectionHeader + content.size();
  if (thread_id) size += kSectionHeader + thread_id->size();
  if (preview_json) size += kSectionHeader + preview_json->size();
  if (origin) size += kSectionHeader + origin->size();
  crypto::Bytes out;
  out.reserve(padded_length(size));
  put_section(out, kBodyTag, crypto::as_bytes(content));
  if (thread_id) put_section(out, kThreadTag, crypto::as_bytes(*thread_id));
  if (preview_json) put_section(out, kLinkPreviewTag, crypto::as_bytes(*preview_json));
  if (origin) put_section(out, kForwardOriginTag, crypto::as_bytes(*origin));
  pad(out);
  return out;
}

crypto::Bytes frame_body(crypto::ByteView body) {
  crypto::Bytes out;
  out.reserve(padded_length(kSectionHeader + body.size()));
  put_section(out, kBodyTag, body);
  pad(out);
  return out;
}

FramedMessage read_framed_plaintext(crypto::ByteView in) {
  FramedMessage m;
  std::size_t at = 0;
  std::optional<std::string_view> body;
  // A body section needs at least its five header bytes, so shorter input is unframed.
  if (in.size() > 4) body = section_at(in, at, kBodyTag);
  if (!body) {
    m.body.assign(reinterpret_cast<const char*>(in.data()), in.size());
    return m;
  }
  m.framed = true;
  m.body = std::string(*body);
  // A thread id that is not valid UTF-8 is dropped, but section_at has already moved past it, so
  // the preview and origin behind it are still read.
  if (auto thread = section_at(in, at, kThreadTag); thread && text::is_valid_utf8(*thread)) m.thread_id = std::string(*thread);
  if (auto preview = section_at(in, at, kLinkPreviewTag)) m.link_preview = std::string(*preview);
  if (auto origin = section_at(in, at, kForwardOriginTag)) m.forward_origin = std::string(*origin);
  return m;
}

}  // namespace venlox::engine::messages
