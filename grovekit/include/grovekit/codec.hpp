#pragma once
// The wire codec of MLS structures: big-endian integers, variable-length vectors with
// the minimal 1/2/4-byte length prefix, optional values and the codec's error kinds.
//
// Readers are strict (canonical prefixes only) and defensive (no allocation trusted
// beyond 4096 bytes, no vector loop without progress). Writers run twice over the same
// code: once counting, once appending into a buffer reserved at the exact size.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/outcome.hpp"

namespace grovekit {

using Bytes = venlox::crypto::Bytes;
using ByteView = venlox::crypto::ByteView;

struct CodecError {
  enum class Kind : std::uint8_t {
    EncodingError,
    InvalidVectorLength,
    InvalidWriteLength,
    InvalidInput,
    DecodingError,
    EndOfStream,
    TrailingData,
    UnknownValue,
    LibraryError,
  };
  Kind kind;
  std::string text;          // EncodingError, InvalidWriteLength, DecodingError
  std::uint64_t value = 0;   // UnknownValue

  static CodecError of(Kind k) { return {k, {}, 0}; }
  static CodecError decoding(std::string t) { return {Kind::DecodingError, std::move(t), 0}; }
  static CodecError encoding(std::string t) { return {Kind::EncodingError, std::move(t), 0}; }
  static CodecError unknown(std::uint64_t v) { return {Kind::UnknownValue, {}, v}; }
  static CodecError end_of_stream() { return of(Kind::EndOfStream); }

  // The text form: the kind's name, then ("text") or (value) for the kinds with a payload.
  std::string display() const;
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

std::string_view codec_error_kind_name(CodecError::Kind k);

template <class T>
using CodecResult = venlox::Outcome<T, CodecError>;

// The largest content a vector may hold (2^30 - 1 bytes).
inline constexpr std::size_t kMaxVectorLength = (std::size_t{1} << 30) - 1;

// Passes an error of `expr` up to the caller; otherwise binds its value to `name`.
#define GK_CONCAT_INNER(a, b) a##b
#define GK_CONCAT(a, b) GK_CONCAT_INNER(a, b)
#define GK_TRY(name, expr)                                          \
  auto GK_CONCAT(gk_try_, __LINE__) = (expr);                       \
  if (!GK_CONCAT(gk_try_, __LINE__))                                \
    return std::unexpected(std::move(GK_CONCAT(gk_try_, __LINE__)).error()); \
  auto name = std::move(*GK_CONCAT(gk_try_, __LINE__))
#define GK_CHECK(expr)                                              \
  do {                                                              \
    auto gk_check_ = (expr);                                        \
    if (!gk_check_) return std::unexpected(std::move(gk_check_).error()); \
  } while (0)

// A read cursor over an in-memory byte string. A bounded view over a vector's content
// is another Reader whose end is the vector's declared end; reads through it advance the
// enclosing cursor when the view is finished (Reader::vector).
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data), pos_(0), end_(data.size()) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return end_ - pos_; }
  bool empty() const { return pos_ == end_; }

  CodecResult<std::uint8_t> u8();
  CodecResult<std::uint16_t> u16();
  CodecResult<std::uint32_t> u32();
  CodecResult<std::uint64_t> u64();
  // Takes n raw bytes (no prefix).
  CodecResult<ByteView> raw(std::size_t n);
  // The variable-length prefix: the content length.
  CodecResult<std::size_t> length_prefix();
  // An opaque vector (`VLBytes`).
  CodecResult<Bytes> vl_bytes();
  // A presence byte: false for 0, true for 1, DecodingError otherwise.
  CodecResult<bool> presence();

  // Reads a vector whose elements `read_one(Reader&)` decodes one at a time.
  // read_one returns CodecResult<void>; it is called while the view has budget left.
  template <class F>
  CodecResult<void> vector(F&& read_one) {
    GK_TRY(n, length_prefix());
    if (n == 0) return {};
    Reader view(data_, pos_, n > remaining() ? end_ : pos_ + n);
    std::size_t budget_end = pos_ + n;
    while (view.pos_ < budget_end) {
      if (view.pos_ == view.end_) return std::unexpected(CodecError::end_of_stream());
      std::size_t before = view.pos_;
      GK_CHECK(read_one(view));
      if (view.pos_ == before)
        return std::unexpected(CodecError::decoding("Vector element consumed 0 bytes; refusing to loop"));
    }
    pos_ = view.pos_;
    return {};
  }

  // Reads an optional value: absent, or present and decoded by read_one.
  template <class T, class F>
  CodecResult<std::optional<T>> optional(F&& read_one) {
    GK_TRY(present, presence());
    if (!present) return std::optional<T>{};
    GK_TRY(v, read_one(*this));
    return std::optional<T>(std::move(v));
  }

 private:
  Reader(ByteView data, std::size_t pos, std::size_t end) : data_(data), pos_(pos), end_(end) {}
  ByteView data_;
  std::size_t pos_;
  std::size_t end_;
};

// An appending writer. In counting mode it only adds up sizes, so the same serialising
// code yields `serialized_len` and the bytes. The first failure sticks and is reported
// by the caller of the whole encoding.
//
// A counting writer given a list notes every vector's content length in the order the
// vectors start; a writer given those lengths puts each prefix down before its content.
// Without them a prefix is inserted once the content is written, which moves the content:
// for a vector nested in others (a ratchet tree inside an extension inside a GroupInfo)
// that move is repeated at each level, over the whole tree.
class Writer {
 public:
  Writer() : counting_(true) {}
  explicit Writer(std::vector<std::size_t>& lengths) : counting_(true), noted_(&lengths) {}
  explicit Writer(Bytes& out) : out_(&out), counting_(false) {}
  Writer(Bytes& out, const std::vector<std::size_t>& lengths) : out_(&out), counting_(false), known_(&lengths) {}

  std::size_t written() const { return count_; }
  bool ok() const { return !error_; }
  const std::optional<CodecError>& error() const { return error_; }
  void fail(CodecError e) {
    if (!error_) error_ = std::move(e);
  }

  void u8(std::uint8_t v);
  void u16(std::uint16_t v) { big_endian(v, 2); }
  void u32(std::uint32_t v) { big_endian(v, 4); }
  void u64(std::uint64_t v) { big_endian(v, 8); }
  void raw(ByteView bytes);
  void vl_bytes(ByteView bytes);
  void presence(bool present) { u8(present ? 1 : 0); }

  // Writes a vector whose content `write_content(Writer&)` produces, prefixed by its length.
  template <class F>
  void vector(F&& write_content) {
    const std::size_t start_count = count_;
    if (known_ && next_known_ < known_->size()) {
      const std::size_t expected = (*known_)[next_known_++];
      append_prefix(expected);
      const std::size_t after_prefix = count_;
      write_content(*this);
      if (count_ - after_prefix != expected)
        fail(CodecError::encoding("A vector's content changed length between counting and writing"));
      return;
    }
    const std::size_t slot = noted_ ? noted_->size() : 0;
    if (noted_) noted_->push_back(0);
    const std::size_t start_pos = out_ ? out_->size() : 0;
    write_content(*this);
    const std::size_t content = count_ - start_count;
    if (noted_) (*noted_)[slot] = content;
    insert_prefix(start_pos, content);
  }

 private:
  void big_endian(std::uint64_t v, std::size_t n);
  void insert_prefix(std::size_t at, std::size_t content_length);
  void append_prefix(std::size_t content_length);
  Bytes* out_ = nullptr;
  bool counting_;
  std::vector<std::size_t>* noted_ = nullptr;
  const std::vector<std::size_t>* known_ = nullptr;
  std::size_t next_known_ = 0;
  std::size_t count_ = 0;
  std::optional<CodecError> error_;
};

// Size in bytes of the prefix for a content length (0 when the content is too long).
std::size_t length_prefix_size(std::size_t content_length);

// Runs `serialize(Writer&)` once counting and once writing into a buffer of that exact size,
// each vector's prefix written ahead of its content.
template <class F>
CodecResult<Bytes> encode_with(F&& serialize) {
  std::vector<std::size_t> lengths;
  Writer counter(lengths);
  serialize(counter);
  if (!counter.ok()) return std::unexpected(*counter.error());
  Bytes out;
  if (counter.written() > 0) out.reserve(counter.written());
  Writer w(out, lengths);
  serialize(w);
  if (!w.ok()) return std::unexpected(*w.error());
  if (w.written() != out.size())
    return std::unexpected(CodecError::encoding("Expected that " + std::to_string(w.written()) +
                                                " bytes were written but the output holds " +
                                                std::to_string(out.size()) + " bytes"));
  return out;
}

template <class F>
std::size_t serialized_len_with(F&& serialize) {
  Writer counter;
  serialize(counter);
  return counter.written();
}

// Runs `read(Reader&)` over the whole input; TrailingData when bytes are left over.
template <class F>
auto decode_exact_with(ByteView bytes, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader r(bytes);
  auto v = read(r);
  if (!v) return v;
  if (!r.empty()) return std::unexpected(CodecError::of(CodecError::Kind::TrailingData));
  return v;
}

// Writes a vector of values with the overloaded `write(Writer&, const T&)`.
template <class T, class F>
void write_vector(Writer& w, const std::vector<T>& items, F&& write_one) {
  w.vector([&](Writer& inner) {
    for (const auto& item : items) write_one(inner, item);
  });
}

// Reads a vector whose elements `read_one(Reader&)` returns as CodecResult<T>.
template <class T, class F>
CodecResult<std::vector<T>> read_vector(Reader& r, F&& read_one) {
  std::vector<T> out;
  GK_CHECK(r.vector([&](Reader& view) -> CodecResult<void> {
    GK_TRY(item, read_one(view));
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

// Whether a 16-bit code is one of the fifteen GREASE values (0x0A0A, 0x1A1A, ... 0xEAEA);
// 0xFAFA has their shape but is not one of them.
constexpr bool is_grease(std::uint16_t code) {
  return (code >> 8) == (code & 0xFF) && (code & 0x0F) == 0x0A && code != 0xFAFA;
}

}  // namespace grovekit
