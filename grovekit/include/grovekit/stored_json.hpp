#pragma once
// The JSON layer of the stored group state: a compact writer and a strict streaming
// reader whose messages are part of the stored format ("missing field `x`",
// "trailing characters", ...). Records are objects with their fields in declaration
// order; readers also take the array form, skip keys they do not know and refuse
// repeated ones. Enumerations are externally tagged.
//
// The writer keeps its text in a buffer that is wiped whenever it grows or is
// released, because the text of epoch and message secrets holds the secrets.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/codec.hpp"
#include "venlox/crypto/outcome.hpp"

namespace grovekit {

struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};
template <class T>
using JsonResult = venlox::Outcome<T, JsonError>;

// The error of every storage read and write of the library.
struct MlsStorageError {
  enum class Kind : std::uint8_t { Sql, Json, BinaryEncoding, UnknownTreeLayout, TrailingTreeBytes };
  Kind kind = Kind::Json;
  std::string message;       // Sql, Json, BinaryEncoding
  std::uint64_t value = 0;   // UnknownTreeLayout: the layout byte; TrailingTreeBytes: bytes left

  static MlsStorageError json(JsonError e) { return {Kind::Json, std::move(e.message), 0}; }
  static MlsStorageError sql(std::string m) { return {Kind::Sql, std::move(m), 0}; }
  std::string text() const;
  friend bool operator==(const MlsStorageError&, const MlsStorageError&) = default;
};
template <class T>
using StorageResult = venlox::Outcome<T, MlsStorageError>;

// Turns a JSON result into a storage result (the JSON variant).
template <class T>
StorageResult<T> as_storage_result(JsonResult<T> r) {
  if (!r) return std::unexpected(MlsStorageError::json(std::move(r).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// ---------------------------------------------------------------------------------------
// Writer

class JsonOut {
 public:
  JsonOut() = default;
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  ~JsonOut();

  JsonOut& begin_object();
  JsonOut& end_object();
  JsonOut& begin_array();
  JsonOut& end_array();
  JsonOut& key(std::string_view name);
  JsonOut& number(std::uint64_t v);
  JsonOut& boolean(bool v);
  JsonOut& null();
  JsonOut& string(std::string_view s);
  // A byte string: an array of decimal numbers.
  JsonOut& bytes(ByteView b);
  // A `VLBytes`: {"vec":[...]}.
  JsonOut& vl_bytes(ByteView b);
  // A value written elsewhere as complete JSON text.
  JsonOut& raw_value(std::string_view json);

  // The first write failure sticks (a value that has no stored form).
  void fail(std::string message);
  const std::optional<JsonError>& error() const { return error_; }

  std::string_view view() const { return {buf_.data(), len_}; }
  JsonResult<std::string> take_text();
  JsonResult<Secret> take_secret();

 private:
  void prefix();
  void put(std::string_view s);
  void put(char c) { put(std::string_view(&c, 1)); }
  std::vector<char> buf_;
  std::size_t len_ = 0;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  std::optional<JsonError> error_;
};

// ---------------------------------------------------------------------------------------
// Reader

class JsonIn {
 public:
  // Text: stored text. Value: the compact text of an in-memory JSON value, whose reader
  // words a few errors differently (surplus array values, malformed enumerations).
  enum class Source : std::uint8_t { Text, Value };
  explicit JsonIn(std::string_view text, Source source = Source::Text) : text_(text), source_(source) {}

  Source source() const { return source_; }
  // The next character after white space, or -1 at the end.
  int peek();
  std::size_t position() const { return pos_; }
  std::string_view text() const { return text_; }
  // Only white space may follow.
  JsonResult<void> finish();

  // Containers. begin_* consumes the opening character and counts the nesting.
  JsonResult<void> begin_array();
  JsonResult<void> begin_object();
  // Moves to the next array element: true when there is one, false after consuming "]".
  JsonResult<bool> next_element(bool& first);
  // Moves to the next object key: the key (its ":" consumed), or none after consuming "}".
  JsonResult<std::optional<std::string>> next_key(bool& first);
  // The closing "]" after the last expected element; anything else is "trailing characters"
  // (for an in-memory value, the invalid length "fewer elements in array").
  JsonResult<void> end_exact_array(std::size_t read);
  JsonResult<void> end_object_single();  // after an enumeration's one key and value
  JsonResult<void> colon();

  // Scalars.
  JsonResult<std::uint64_t> unsigned_number(std::uint64_t max, std::string_view expected);
  // A byte as the writer puts it (decimal digits without a leading zero, up to 255, directly
  // followed by "," or "]"): consumed into `out`. Anything else is left where it is, for
  // unsigned_number to read or refuse.
  bool take_plain_byte(std::uint8_t& out);
  JsonResult<bool> boolean();
  JsonResult<std::string> string(std::string_view expected);
  JsonResult<void> null(std::string_view expected);
  // Consumes a null when one comes next.
  JsonResult<bool> take_null();
  JsonResult<void> skip_value();
  // The raw text of the next value (skipped, syntax checked).
  JsonResult<std::string_view> capture_value();

  // The invalid-type error for the value that comes next; scalars are consumed.
  JsonError invalid_type(std::string_view expected);
  JsonError error(std::string message) const { return {std::move(message)}; }

  // Nesting bookkeeping, for readers that open containers themselves.
  void leave() { --depth_; }
  // The next key of an integer-keyed map (a decimal 32-bit number in a JSON string, its
  // ":" consumed), or none after consuming "}".
  JsonResult<std::optional<std::uint32_t>> next_index_key(bool& first);

 private:
  JsonResult<void> enter();
  JsonResult<bool> object_continues(bool& first);
  JsonResult<std::uint32_t> index_key();
  JsonResult<std::string> parse_string();
  struct Number {
    bool negative = false;
    bool is_float = false;
    bool overflow = false;
    std::uint64_t magnitude = 0;
    double value = 0;
  };
  JsonResult<Number> parse_number();
  JsonResult<void> literal(std::string_view word);
  std::string describe(const Number& n) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Source source_;
};

// ---------------------------------------------------------------------------------------
// Records and enumerations

enum class FieldPresence : std::uint8_t {
  Required,
  AbsentIsNone,  // a missing key reads as none; the array form still needs the value
  Defaulted,     // a missing key, or the end of the array form, reads as none
};
struct FieldShape {
  std::string_view name;
  FieldPresence presence = FieldPresence::Required;
};
struct FieldAlias {
  std::string_view name;
  std::size_t field;
};
struct RecordShape {
  std::string_view name;  // the type name the errors carry
  std::span<const FieldShape> fields;
  std::span<const FieldAlias> aliases = {};
  bool deny_unknown_fields = false;
};

// Reads a record in object or array form; read_field(i) reads the value of field i.
using FieldReader = std::function<JsonResult<void>(std::size_t)>;
JsonResult<void> read_record(JsonIn& in, const RecordShape& shape, const FieldReader& read_field);

// "struct <Name> with <k> elements" (1 element).
std::string struct_with(std::string_view name, std::size_t fields);

enum class VariantKind : std::uint8_t { Unit, Newtype, Tuple, Struct };
struct VariantShape {
  std::string_view name;
  VariantKind kind;
};
// Reads an externally tagged enumeration and returns the variant's position; for a
// data-carrying variant read_payload(i) reads the payload.
JsonResult<std::size_t> read_enum(JsonIn& in, std::span<const VariantShape> variants,
                                  const FieldReader& read_payload);

// "unknown variant `x`, expected one of `A`, `B`" and the like.
JsonError unknown_variant(std::string_view name, std::span<const VariantShape> variants);
JsonError unknown_field(std::string_view name, std::span<const FieldShape> fields);

// Sequences: read_one reads one element at the reader's position.
JsonResult<void> read_sequence(JsonIn& in, const std::function<JsonResult<void>()>& read_one);
// A tuple of exactly n values; `expected` names it in errors (default "a tuple of size <n>").
JsonResult<void> read_tuple(JsonIn& in, std::size_t n, const FieldReader& read_one, std::string_view expected = {});
// Sequences of optional entries: null or a value.
JsonResult<void> read_optional(JsonIn& in, const std::function<JsonResult<void>()>& read_some);

// Byte strings.
JsonResult<Bytes> read_byte_string(JsonIn& in);
JsonResult<Secret> read_secret_byte_string(JsonIn& in);
JsonResult<Bytes> read_vl_bytes(JsonIn& in);
JsonResult<Secret> read_secret_vl_bytes(JsonIn& in);
// A one-field record around a `VLBytes` ({"value":{"vec":[...]}} and the like).
JsonResult<Bytes> read_wrapped_vl_bytes(JsonIn& in, std::string_view record, std::string_view field);
void write_wrapped_vl_bytes(JsonOut& out, std::string_view field, ByteView b);

JsonResult<std::uint16_t> read_u16(JsonIn& in);
JsonResult<std::uint32_t> read_u32(JsonIn& in);
JsonResult<std::uint64_t> read_u64(JsonIn& in);
// Machine-size counts are stored as 64-bit numbers.
JsonResult<std::uint64_t> read_usize(JsonIn& in);

// Stores a read value into its field.
template <class T, class U>
JsonResult<void> assign_to(T& field, JsonResult<U> r) {
  if (!r) return std::unexpected(std::move(r).error());
  field = std::move(*r);
  return {};
}

// A JSON array whose elements read_one(JsonIn&) reads.
template <class T, class F>
JsonResult<std::vector<T>> read_vector_of(JsonIn& in, F&& read_one) {
  std::vector<T> out;
  GK_CHECK(read_sequence(in, [&]() -> JsonResult<void> {
    GK_TRY(v, read_one(in));
    out.push_back(std::move(v));
    return {};
  }));
  return out;
}

// null, or the value read_one(JsonIn&) reads.
template <class T, class F>
JsonResult<std::optional<T>> read_optional_of(JsonIn& in, F&& read_one) {
  GK_TRY(is_null, in.take_null());
  if (is_null) return std::optional<T>{};
  GK_TRY(v, read_one(in));
  return std::optional<T>(std::move(v));
}

// Reads one complete stored text with `read`; only white space may follow.
template <class T, class F>
JsonResult<T> read_whole(std::string_view text, F&& read, JsonIn::Source source = JsonIn::Source::Text) {
  JsonIn in(text, source);
  auto v = read(in);
  if (!v) return v;
  if (auto end = in.finish(); !end) return std::unexpected(end.error());
  return v;
}

// The whole stored text of a value written by write(JsonOut&, const T&); the secret
// form for values that hold secrets.
template <class T, class W>
JsonResult<std::string> write_whole(const T& value, W&& write) {
  JsonOut out;
  write(out, value);
  return out.take_text();
}
template <class T, class W>
JsonResult<Secret> write_whole_secret(const T& value, W&& write) {
  JsonOut out;
  write(out, value);
  return out.take_secret();
}

// List values: a JSON array of byte strings, each holding the complete JSON text of one
// entry. Entries may hold secrets (key pairs), so the texts travel in wiped buffers.
JsonResult<Secret> write_list_value(std::span<const Secret> entry_texts);
// Reads the outer array, then each entry's text by itself with `read_entry`.
template <class T, class F>
JsonResult<std::vector<T>> read_list_value(std::string_view text, F&& read_entry) {
  std::vector<Secret> entries;
  GK_CHECK(read_whole<bool>(text, [&](JsonIn& in) -> JsonResult<bool> {
    GK_CHECK(read_sequence(in, [&]() -> JsonResult<void> {
      GK_TRY(entry, read_secret_byte_string(in));
      entries.push_back(std::move(entry));
      return {};
    }));
    return true;
  }));
  std::vector<T> out;
  for (const Secret& entry : entries) {
    const std::string_view entry_text(reinterpret_cast<const char*>(entry.data()), entry.size());
    GK_TRY(v, read_whole<T>(entry_text, read_entry));
    out.push_back(std::move(v));
  }
  return out;
}

// The group key text: {"value":{"vec":[...]}}.
std::string group_key_text(ByteView group_id);

}  // namespace grovekit
