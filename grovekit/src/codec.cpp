/*
 * Reads and writes the MLS wire encoding: big-endian integers, raw bytes and vectors behind a
 * variable-length size prefix. The reader moves a cursor over bytes it does not copy and checks
 * what is left before taking them; the writer appends to a buffer or, without one, only counts.
 * Both sides hold to the shortest prefix and the same upper bound, so a vector has one valid
 * encoding.
 */
#include "grovekit/codec.hpp"

#include <array>

#include "venlox/text/quoting.hpp"

namespace grovekit {

std::string_view codec_error_kind_name(CodecError::Kind k) {
  // Indexed by the enum's value, so the names must keep the order of `CodecError::Kind`.
  static constexpr std::array<std::string_view, 9> names = {
      "EncodingError", "InvalidVectorLength", "InvalidWriteLength", "InvalidInput", "DecodingError",
      "EndOfStream",   "TrailingData",        "UnknownValue",       "LibraryError",
  };
  return names[static_cast<std::size_t>(k)];
}

std::string CodecError::display() const {
  std::string out(codec_error_kind_name(kind));
  switch (kind) {
    case Kind::EncodingError:
    case Kind::InvalidWriteLength:
    case Kind::DecodingError:
      out += "(" + venlox::text::debug_quoted(text) + ")";
      break;
    case Kind::UnknownValue:
      out += "(" + std::to_string(value) + ")";
      break;
    default:
      break;
  }
  return out;
}

CodecResult<std::uint8_t> Reader::u8() {
  if (remaining() < 1) return std::unexpected(CodecError::end_of_stream());
  return data_[pos_++];
}

namespace {

// n big-endian bytes from the front of `bytes`.
std::uint64_t big_endian(ByteView bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

CodecResult<std::uint16_t> Reader::u16() {
  GK_TRY(b, raw(2));
  return static_cast<std::uint16_t>(big_endian(b));
}

CodecResult<std::uint32_t> Reader::u32() {
  GK_TRY(b, raw(4));
  return static_cast<std::uint32_t>(big_endian(b));
}

CodecResult<std::uint64_t> Reader::u64() {
  GK_TRY(b, raw(8));
  return big_endian(b);
}

// The result is a view into the input and lives only as long as that does. On a short input the
// cursor stays where it was.
CodecResult<ByteView> Reader::raw(std::size_t n) {
  if (remaining() < n) return std::unexpected(CodecError::end_of_stream());
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

// The top two bits of the first byte give the prefix size (1, 2, 4 or 8) and the other six begin
// the length. For 40 64 the size is 2 and the length 100.
CodecResult<std::size_t> Reader::length_prefix() {
  GK_TRY(first, u8());
  const std::size_t size = std::size_t{1} << (first >> 6);
  std::uint64_t length = first & 0x3F;
  for (std::size_t i = 1; i < size; ++i) {
    GK_TRY(b, u8());
    length = (length << 8) | b;
  }
  if (size > 1) {
    // Only the shortest form is accepted: 40 05 says 5 in two bytes and is refused, because 05
    // alone would do.
    const std::size_t minimal = length < 64 ? 1 : length < 16384 ? 2 : length < (1u << 30) ? 4 : 8;
    if (length < 64 || minimal != size) return std::unexpected(CodecError::of(CodecError::Kind::InvalidVectorLength));
  }
  // Together with the check above this rules out the eight-byte form altogether: a length below
  // 2^30 is not minimal there, and a larger one fails here.
  if (length >= (std::uint64_t{1} << 30)) return std::unexpected(CodecError::of(CodecError::Kind::InvalidVectorLength));
  return static_cast<std::size_t>(length);
}

CodecResult<Bytes> Reader::vl_bytes() {
  GK_TRY(n, length_prefix());
  // The input is in memory: a declared length beyond what is left fails before any
  // allocation, so no declared length reserves memory the input does not back.
  GK_TRY(bytes, raw(n));
  return Bytes(bytes.begin(), bytes.end());
}

CodecResult<bool> Reader::presence() {
  GK_TRY(b, u8());
  if (b == 0) return false;
  if (b == 1) return true;
  return std::unexpected(CodecError::decoding("Trying to decode Option<T> with " + std::to_string(b) +
                                              " for option. It must be 0 for None and 1 for Some."));
}

void Writer::u8(std::uint8_t v) {
  if (out_) out_->push_back(v);
  count_ += 1;
}

void Writer::big_endian(std::uint64_t v, std::size_t n) {
  // The highest byte goes first: 0x1234 with n = 2 gives 12 34.
  if (out_)
    for (std::size_t i = n; i-- > 0;) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  count_ += n;
}

void Writer::raw(ByteView bytes) {
  if (out_) out_->insert(out_->end(), bytes.begin(), bytes.end());
  count_ += bytes.size();
}

void Writer::vl_bytes(ByteView bytes) {
  // Checked up front, so an oversized vector leaves no partial bytes behind.
  if (bytes.size() > kMaxVectorLength) {
    fail(CodecError::of(CodecError::Kind::InvalidVectorLength));
    return;
  }
  vector([&](Writer& w) { w.raw(bytes); });
}

// Zero stands for a length that cannot be encoded; callers must treat it as an error, not as an
// empty prefix.
std::size_t length_prefix_size(std::size_t n) {
  if (n < 64) return 1;
  if (n < 16384) return 2;
  if (n <= kMaxVectorLength) return 4;
  return 0;
}

namespace {

// The minimal length prefix of a vector's content into `out`: its size, 0 when too long.
std::size_t encode_length_prefix(std::size_t n, std::uint8_t (&out)[4]) {
  const std::size_t p = length_prefix_size(n);
  if (p == 1) {
    out[0] = static_cast<std::uint8_t>(n);
  } else if (p == 2) {
    // The top bits 01 mark two bytes and 10 below mark four: 300 becomes 41 2C.
    out[0] = static_cast<std::uint8_t>(0x40 | (n >> 8));
    out[1] = static_cast<std::uint8_t>(n);
  } else if (p == 4) {
    out[0] = static_cast<std::uint8_t>(0x80 | (n >> 24));
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
  }
  return p;
}

}  // namespace

// For content whose size is known only after it was written: the prefix goes in at `at`, where the
// content starts, and shifts it back. `append_prefix` serves sizes known beforehand.
void Writer::insert_prefix(std::size_t at, std::size_t n) {
  std::uint8_t prefix[4];
  const std::size_t p = encode_length_prefix(n, prefix);
  if (p == 0) {
    fail(CodecError::of(CodecError::Kind::InvalidVectorLength));
    return;
  }
  count_ += p;
  if (out_) out_->insert(out_->begin() + static_cast<std::ptrdiff_t>(at), prefix, prefix + p);
}

void Writer::append_prefix(std::size_t n) {
  std::uint8_t prefix[4];
  const std::size_t p = encode_length_prefix(n, prefix);
  if (p == 0) {
    fail(CodecError::of(CodecError::Kind::InvalidVectorLength));
    return;
  }
  count_ += p;
  if (out_) out_->insert(out_->end(), prefix, prefix + p);
}

}  // namespace grovekit
