#pragma once
// The bytes sealed as a chat message: sections of one tag byte, a 32-bit little-endian
// length and the bytes, body first, then the thread id, the link preview and the forward
// origin when due, then zero padding. The extra sections travel only inside the sealed
// envelope. A message whose content carries attachments and nothing else goes out as its
// content alone, neither framed nor padded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::messages {

inline constexpr std::uint8_t kBodyTag = 0xF5;
inline constexpr std::uint8_t kThreadTag = 0xF7;
inline constexpr std::uint8_t kLinkPreviewTag = 0xF9;
inline constexpr std::uint8_t kForwardOriginTag = 0xFA;

// Every sealed plaintext is at least this long.
inline constexpr std::size_t kMinPaddedLength = 256;

// The largest message content (plain text or attachment JSON) this program frames: 1 MiB.
// Text is typed by a person and an attachment reference is a few hundred bytes plus a
// poster of at most 16,384 base64 characters, ten of them per message at most, so real
// contents stay far below; without a bound a pasted or scripted body would be sealed,
// stored and posted (twice its size in hex) whole, and a length beyond 32 bits would wrap.
inline constexpr std::size_t kMaxMessageBodyBytes = 1024 * 1024;

// 256 for lengths up to 256; above, the length rounded up to a multiple of
// 2^(floor(log2 L) - floor(log2 floor(log2 L)) - 1) (the Padme rule), so a padded length
// leaks only O(log log L) bits of the real one.
std::size_t padded_length(std::size_t length);

// Refuses a content above kMaxMessageBodyBytes with
// "message is <n> bytes; the limit is 1048576 bytes". Callers check before storing anything.
core::CoreResult<void> check_message_body_size(std::string_view content);

// The sealed plaintext of a chat message (see above). `forward_origin` is the stored
// origin JSON; one that does not decode gives no section and no error. Refuses a content
// above the body limit.
core::CoreResult<crypto::Bytes> frame_message_plaintext(std::string_view content,
                                                        const std::optional<std::string>& thread_id,
                                                        const std::optional<core::db::LinkPreview>& link_preview,
                                                        const std::optional<std::string>& forward_origin);

// A body section and its padding alone: the sealed form other records of the system use
// for their own bytes. The caller bounds `body`.
crypto::Bytes frame_body(crypto::ByteView body);

// A received plaintext taken apart. `framed` tells whether a body section was found;
// when it was not, `body` is the whole input. The section values are the raw bytes of each
// section that was present and fit inside the input; the thread id only when it is UTF-8.
struct FramedMessage {
  std::string body;
  bool framed = false;
  std::optional<std::string> thread_id;
  std::optional<std::string> link_preview;
  std::optional<std::string> forward_origin;
};
FramedMessage read_framed_plaintext(crypto::ByteView plaintext);

// The link preview a received message or edit carries, as the message row keeps it; none
// when it carries none, or one that fails its checks or cannot be written again.
std::optional<std::string> received_link_preview_json(const FramedMessage& framed);

// The forward origin the 0xFA section carries: the stored text re-encoded when it decodes.
std::optional<std::string> usable_forward_origin(std::string_view stored);

}  // namespace venlox::engine::messages
