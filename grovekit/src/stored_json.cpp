/*
 * Writes and reads the JSON text of stored group state, with care for the secrets in it. JsonOut
 * appends to a buffer it wipes on growth, on handing out the text and on destruction, and works
 * out commas from a stack of open containers. JsonIn walks a text with one position; every reader
 * starts at a value and must leave the position just after it, since the container loops then
 * expect a comma or a closing bracket. On top of these, read_record, read_enum and their siblings
 * drive the loops and call back for each value. The first read error ends the whole read.
 */
#include "grovekit/stored_json.hpp"

#include <cstring>

#include <fmt/format.h>

#include "venlox/text/json_reader.hpp"
#include "venlox/text/quoting.hpp"

namespace grovekit {

namespace {

namespace tj = venlox::text::json;

// The bracket that brings depth_ to this number is refused. Since skip_value calls itself for
// nested values, the limit also bounds its use of the stack.
constexpr int kMaxDepth = 128;

// The words of the stored format for what the strict reader found wrong inside a string, a
// number or a literal.
JsonError stored_text_error(const tj::Fault& f) {
  using K = tj::FaultKind;
  // Several faults share one message, so the result no longer tells, say, a leading zero from a
  // number out of range.
  switch (f.kind) {
    case K::end_in_string: return {"EOF while parsing a string"};
    case K::control_character: return {"control character (\\u0000-\\u001F) found while parsing a string"};
    case K::invalid_escape:
    case K::hex_cut_short:
    case K::bad_hex_digit: return {"invalid escape"};
    case K::lone_low_surrogate:
    case K::low_half_cut_short:
    case K::missing_low_half: return {"lone leading surrogate in hex escape"};
    case K::low_half_hex_cut_short:
    case K::low_half_bad_hex_digit:
    case K::not_low_surrogate:
    case K::invalid_utf8: return {"invalid unicode code point"};
    case K::end_after_minus:
    case K::number_cut_short:
    case K::missing_digit:
    case K::leading_zero:
    case K::number_out_of_range: return {"invalid number"};
    case K::literal_cut_short: return {"EOF while parsing a value"};
    case K::bad_literal: return {"expected ident"};
    default: return {"expected value"};
  }
}

}  // namespace

std::string MlsStorageError::text() const {
  switch (kind) {
    case Kind::Sql:
    case Kind::Json:
    case Kind::BinaryEncoding:
      return message;
    case Kind::UnknownTreeLayout:
      return fmt::format("unknown tree layout {}", value);
    case Kind::TrailingTreeBytes:
      return fmt::format("{} bytes left after the tree", value);
  }
  // Reached only when kind holds none of the listed values.
  return message;
}

// ---------------------------------------------------------------------------------------
// Writer

JsonOut::~JsonOut() { venlox::crypto::secure_wipe(buf_.data(), buf_.size()); }

// buf_.size() is the room available and len_ the part in use. The first piece gets at least 64
// bytes; with 60 in use, a piece of 10 needs 70 and leads to a buffer of 140. After the swap,
// bigger holds the old, already wiped buffer and releases it.
void JsonOut::put(std::string_view s) {
  if (len_ + s.size() > buf_.size()) {
    // Grow by hand so the old buffer can be wiped before it is released.
    std::vector<char> bigger(std::max<std::size_t>(64, 2 * (len_ + s.size())));
    if (len_ > 0) std::memcpy(bigger.data(), buf_.data(), len_);
    venlox::crypto::secure_wipe(buf_.data(), buf_.size());
    buf_.swap(bigger);
  }
  if (!s.empty()) std::memcpy(buf_.data() + len_, s.data(), s.size());
  len_ += s.size();
}

// Puts the comma that a key or value needs before it. first_ has one entry per open container,
// true until something is written in it. In {"a":1,"b":2} the comma comes with the key "b", while
// 1 and 2 follow a key and only clear after_key_.
void JsonOut::prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back())
    first_.back() = false;
  else
    put(',');
}

JsonOut& JsonOut::begin_object() {
  // The prefix belongs to the enclosing container, so it must run before first_ gets the entry of
  // the new one.
  prefix();
  put('{');
  first_.push_back(true);
  return *this;
}
JsonOut& JsonOut::end_object() {
  put('}');
  // Each end needs its matching begin: popping an empty first_ is undefined behaviour.
  first_.pop_back();
  return *this;
}
JsonOut& JsonOut::begin_array() {
  prefix();
  put('[');
  first_.push_back(true);
  return *this;
}
JsonOut& JsonOut::end_array() {
  put(']');
  first_.pop_back();
  return *this;
}
JsonOut& JsonOut::key(std::string_view name) {
  // Writing the name as a string also puts the comma before it. after_key_ may be set only
  // afterwards, or the name itself would use it up.
  string(name);
  put(':');
  after_key_ = true;
  return *this;
}
JsonOut& JsonOut::number(std::uint64_t v) {
  prefix();
  // The largest 64-bit value has 20 digits, so the text always fits and r.size is the length
  // really written.
  char tmp[24];
  auto r = fmt::format_to_n(tmp, sizeof tmp, "{}", v);
  put(std::string_view(tmp, r.size));
  return *this;
}
JsonOut& JsonOut::boolean(bool v) {
  prefix();
  put(v ? "true" : "false");
  return *this;
}
JsonOut& JsonOut::null() {
  prefix();
  put("null");
  return *this;
}
JsonOut& JsonOut::string(std::string_view s) {
  prefix();
  venlox::text::write_json_string(s, [this](std::string_view piece) { put(piece); });
  return *this;
}
// Byte strings are most of what the secret rows hold and are rewritten with every
// message, so they are written in one pass: at most four characters per byte.
JsonOut& JsonOut::bytes(ByteView b) {
  prefix();
  // A pass may start with at most 253 characters used, the buffer size of 258 less 5. A comma and
  // three digits bring that to 257, which leaves exactly one place for the closing bracket.
  // Changing the size or the margin must keep that place free.
  char chunk[4 * 64 + 2];
  std::size_t n = 0;
  chunk[n++] = '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (n > sizeof chunk - 5) {
      put(std::string_view(chunk, n));
      n = 0;
    }
    if (i > 0) chunk[n++] = ',';
    const std::uint8_t v = b[i];
    // Leading zeros are left out, as JSON demands: 207 gives 2, 0, 7, while 40 gives 4, 0 and 7
    // gives just 7.
    if (v >= 100) chunk[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) chunk[n++] = static_cast<char>('0' + v / 10 % 10);
    chunk[n++] = static_cast<char>('0' + v % 10);
  }
  chunk[n++] = ']';
  put(std::string_view(chunk, n));
  venlox::crypto::secure_wipe(chunk, sizeof chunk);
  return *this;
}
JsonOut& JsonOut::vl_bytes(ByteView b) {
  begin_object();
  key("vec");
  bytes(b);
  return end_object();
}
// The text goes in unchecked and unescaped, so it must be exactly one complete JSON value.
JsonOut& JsonOut::raw_value(std::string_view json) {
  prefix();
  put(json);
  return *this;
}

void JsonOut::fail(std::string message) {
  // The first error wins and writing goes on; take_text and take_secret return that error in place
  // of the text.
  if (!error_) error_ = JsonError{std::move(message)};
}

// On success the buffer is wiped and can be filled again, while the returned string is an ordinary
// one that does not wipe itself. After an error the buffer stays as it is until the destructor
// wipes it. Text with key material goes through take_secret.
JsonResult<std::string> JsonOut::take_text() {
  if (error_) return std::unexpected(*error_);
  std::string out(buf_.data(), len_);
  venlox::crypto::secure_wipe(buf_.data(), buf_.size());
  len_ = 0;
  return out;
}

JsonResult<Secret> JsonOut::take_secret() {
  if (error_) return std::unexpected(*error_);
  Secret out(ByteView(reinterpret_cast<const std::uint8_t*>(buf_.data()), len_));
  venlox::crypto::secure_wipe(buf_.data(), buf_.size());
  len_ = 0;
  return out;
}

// ---------------------------------------------------------------------------------------
// Reader

int JsonIn::peek() {
  // Moves past white space for good, so afterwards pos_ stands at the character returned. The cast
  // to unsigned char keeps a byte 0xFF apart from the -1 that marks the end of the text.
  pos_ = tj::skip_space(text_, pos_);
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

JsonResult<void> JsonIn::finish() {
  if (peek() != -1) return std::unexpected(error("trailing characters"));
  return {};
}

JsonResult<void> JsonIn::enter() {
  if (++depth_ >= kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
  return {};
}

JsonResult<void> JsonIn::begin_array() {
  if (peek() != '[') return std::unexpected(invalid_type("a sequence"));
  GK_CHECK(enter());
  ++pos_;
  return {};
}

JsonResult<void> JsonIn::begin_object() {
  if (peek() != '{') return std::unexpected(invalid_type("a map"));
  GK_CHECK(enter());
  ++pos_;
  return {};
}

// The caller sets first to true before the loop and calls again after consuming each element. True
// means that the position is at an element, with white space already skipped; false means that the
// closing bracket was consumed and the depth given back. In [1,] the bracket after the comma is
// reported as a trailing comma.
JsonResult<bool> JsonIn::next_element(bool& first) {
  int c = peek();
  if (c == -1) return std::unexpected(error("EOF while parsing a list"));
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') return std::unexpected(error("expected `,` or `]`"));
    ++pos_;
    c = peek();
    if (c == ']') return std::unexpected(error("trailing comma"));
    if (c == -1) return std::unexpected(error("EOF while parsing a value"));
  }
  first = false;
  return true;
}

// Steps over the separator before an object's next key: false after consuming "}".
JsonResult<bool> JsonIn::object_continues(bool& first) {
  int c = peek();
  if (c == -1) return std::unexpected(error("EOF while parsing an object"));
  if (c == '}') {
    ++pos_;
    leave();
    return false;
  }
  // On success the position is at the opening quote of the key, which next_key and index_key rely
  // on.
  if (!first) {
    if (c != ',') return std::unexpected(error("expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (c == '}') return std::unexpected(error("trailing comma"));
  }
  first = false;
  if (c == -1) return std::unexpected(error("EOF while parsing an object"));
  if (c != '"') return std::unexpected(error("key must be a string"));
  return true;
}

JsonResult<std::optional<std::string>> JsonIn::next_key(bool& first) {
  GK_TRY(more, object_continues(first));
  if (!more) return std::optional<std::string>{};
  GK_TRY(k, parse_string());
  GK_CHECK(colon());
  return std::optional<std::string>(std::move(k));
}

JsonResult<std::optional<std::uint32_t>> JsonIn::next_index_key(bool& first) {
  GK_TRY(more, object_continues(first));
  if (!more) return std::optional<std::uint32_t>{};
  GK_TRY(k, index_key());
  return std::optional<std::uint32_t>(k);
}

JsonResult<void> JsonIn::end_exact_array(std::size_t read) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    return {};
  }
  if (source_ == Source::Value && c == ',') {
    // The reader of an in-memory value knows the whole length.
    std::size_t total = read;
    // Elements were read before this, so a comma must come next. For a pair stored as [1,2,3],
    // read is 2, the loop counts one more and the error gives length 3; a text source just reports
    // trailing characters.
    bool first = false;
    while (true) {
      GK_TRY(more, next_element(first));
      if (!more) break;
      GK_CHECK(skip_value());
      ++total;
    }
    return std::unexpected(error(fmt::format("invalid length {}, expected fewer elements in array", total)));
  }
  return std::unexpected(error("trailing characters"));
}

// Closes an object after its one entry, as read_enum needs; a comma with a second entry is an
// error here.
JsonResult<void> JsonIn::end_object_single() {
  int c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    return {};
  }
  if (c == -1) return std::unexpected(error("EOF while parsing an object"));
  return std::unexpected(error("expected value"));
}

JsonResult<void> JsonIn::colon() {
  const int c = peek();
  if (c == -1) return std::unexpected(error("EOF while parsing an object"));
  if (c != ':') return std::unexpected(error("expected `:`"));
  ++pos_;
  return {};
}

JsonResult<std::string> JsonIn::parse_string() {
  // At the opening quote. Stored strings pass as their bytes are: their UTF-8 is not checked.
  std::string out;
  auto end = tj::scan_string(text_, pos_, out, tj::Utf8Check::none);
  if (!end) return std::unexpected(stored_text_error(end.error()));
  pos_ = *end;
  return out;
}

JsonResult<JsonIn::Number> JsonIn::parse_number() {
  tj::Number scanned;
  if (auto r = tj::scan_number(text_, pos_, false, scanned); !r) return std::unexpected(stored_text_error(r.error()));
  pos_ = scanned.end;
  Number n;
  n.negative = scanned.negative;
  n.overflow = scanned.overflowed;
  n.magnitude = scanned.magnitude;
  // An integer too large for the scanner counts as floating point, so unsigned_number reports it
  // as a wrong type and never uses its magnitude.
  n.is_float = !scanned.integral || scanned.overflowed;
  if (n.is_float) n.value = tj::to_double(text_.substr(scanned.begin, scanned.end - scanned.begin)).value;
  return n;
}

std::string JsonIn::describe(const Number& n) const {
  if (n.is_float) {
    std::string f = fmt::format("{}", n.value);
    // Keeps a whole floating value from looking like an integer: 1e3 is shown as 1000.0. The
    // letters in the search leave exponents, inf and nan without the suffix.
    if (f.find_first_of(".eEin") == std::string::npos) f += ".0";
    return fmt::format("floating point `{}`", f);
  }
  if (n.negative) return fmt::format("integer `-{}`", n.magnitude);
  return fmt::format("integer `{}`", n.magnitude);
}

JsonResult<void> JsonIn::literal(std::string_view word) {
  auto end = tj::scan_literal(text_, pos_, word);
  if (!end) return std::unexpected(stored_text_error(end.error()));
  pos_ = *end;
  return {};
}

// Builds the error by reading the value that was found, which moves the position past a scalar;
// arrays and objects are only named. With true where a u8 is wanted, the text is "invalid type:
// boolean `true`, expected u8". A value that is itself malformed yields its own error instead.
JsonError JsonIn::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1:
      return error("EOF while parsing a value");
    case '"': {
      auto s = parse_string();
      if (!s) return s.error();
      found = fmt::format("string \"{}\"", *s);
      break;
    }
    case 'n': {
      if (auto r = literal("null"); !r) return r.error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      const bool v = c == 't';
      if (auto r = literal(v ? "true" : "false"); !r) return r.error();
      found = fmt::format("boolean `{}`", v);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        found = describe(*n);
        break;
      }
      return error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonResult<std::uint64_t> JsonIn::unsigned_number(std::uint64_t max, std::string_view expected) {
  const int c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type(expected));
  GK_TRY(n, parse_number());
  if (n.is_float) return std::unexpected(error(fmt::format("invalid type: {}, expected {}", describe(n), expected)));
  // A minus sign passes only before zero. With max 255, 300 and -1 are invalid values, whereas 3.0
  // has already been refused above as an invalid type.
  if ((n.negative && n.magnitude != 0) || n.magnitude > max)
    return std::unexpected(error(fmt::format("invalid value: {}, expected {}", describe(n), expected)));
  return n.magnitude;
}

// Takes a byte only in the exact form that JsonOut::bytes writes, and skips no white space, so the
// caller must already stand at the element. Up to four digits are scanned so that a fourth is
// noticed. 255 followed by a comma is taken; 256, 007, 1234 and a digit followed by a space are
// not. On refusal pos_ is unchanged and unsigned_number can read the same text again.
bool JsonIn::take_plain_byte(std::uint8_t& out) {
  std::size_t at = pos_;
  unsigned value = 0;
  while (at < text_.size() && at - pos_ < 4 && text_[at] >= '0' && text_[at] <= '9')
    value = value * 10 + static_cast<unsigned>(text_[at++] - '0');
  const std::size_t digits = at - pos_;
  if (digits == 0 || digits > 3 || value > 0xFF || (digits > 1 && text_[pos_] == '0')) return false;
  if (at == text_.size() || (text_[at] != ',' && text_[at] != ']')) return false;
  pos_ = at;
  out = static_cast<std::uint8_t>(value);
  return true;
}

JsonResult<bool> JsonIn::boolean() {
  const int c = peek();
  if (c == 't') {
    GK_CHECK(literal("true"));
    return true;
  }
  if (c == 'f') {
    GK_CHECK(literal("false"));
    return false;
  }
  return std::unexpected(invalid_type("a boolean"));
}

JsonResult<std::string> JsonIn::string(std::string_view expected) {
  if (peek() != '"') return std::unexpected(invalid_type(expected));
  return parse_string();
}

JsonResult<void> JsonIn::null(std::string_view expected) {
  if (peek() != 'n') return std::unexpected(invalid_type(expected));
  return literal("null");
}

JsonResult<bool> JsonIn::take_null() {
  // Any other value is left unread for the caller, which lets read_optional go on with it.
  if (peek() != 'n') return false;
  GK_CHECK(literal("null"));
  return true;
}

// Checks the syntax of what it passes over, so a malformed value in an unknown field still fails
// the read.
JsonResult<void> JsonIn::skip_value() {
  const int c = peek();
  switch (c) {
    case -1:
      return std::unexpected(error("EOF while parsing a value"));
    case '"':
    {
      GK_CHECK(parse_string());
      return {};
    }
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '[': {
      GK_CHECK(begin_array());
      bool first = true;
      while (true) {
        GK_TRY(more, next_element(first));
        if (!more) return {};
        GK_CHECK(skip_value());
      }
    }
    case '{': {
      GK_CHECK(begin_object());
      bool first = true;
      while (true) {
        GK_TRY(k, next_key(first));
        if (!k) return {};
        GK_CHECK(skip_value());
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        GK_CHECK(parse_number());
        return {};
      }
      return std::unexpected(error("expected value"));
  }
}

JsonResult<std::string_view> JsonIn::capture_value() {
  // Skips white space first so that the captured text starts at the value. The returned view
  // points into the reader's text and lasts no longer than that.
  peek();
  const std::size_t start = pos_;
  GK_CHECK(skip_value());
  return text_.substr(start, pos_ - start);
}

JsonResult<std::uint32_t> JsonIn::index_key() {
  // Positioned at the key's opening quote.
  if (peek() != '"') return std::unexpected(error("key must be a string"));
  // The number is read directly between the quotes, so "7" gives 7 while " 7" and "7 " are
  // refused. The colon is consumed too, leaving the position before the value.
  ++pos_;
  if (pos_ >= text_.size() || !(text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')))
    return std::unexpected(error("invalid value: expected key to be a number in quotes"));
  GK_TRY(n, parse_number());
  if (n.is_float || (n.negative && n.magnitude != 0) || n.magnitude > UINT32_MAX)
    return std::unexpected(error(fmt::format("invalid value: {}, expected u32", describe(n))));
  if (pos_ >= text_.size() || text_[pos_] != '"') return std::unexpected(error("expected `\"`"));
  ++pos_;
  GK_CHECK(colon());
  return static_cast<std::uint32_t>(n.magnitude);
}

// ---------------------------------------------------------------------------------------
// Records and enumerations

std::string struct_with(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

namespace {

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

}  // namespace

JsonError unknown_variant(std::string_view name, std::span<const VariantShape> variants) {
  std::vector<std::string_view> names;
  for (const auto& v : variants) names.push_back(v.name);
  return {fmt::format("unknown variant `{}`, expected {}", name, one_of(names))};
}

JsonError unknown_field(std::string_view name, std::span<const FieldShape> fields) {
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.name);
  return {fmt::format("unknown field `{}`, expected {}", name, one_of(names))};
}

// Accepts a record as an array in field order or as an object with keys in any order. Either way
// read_field gets the position in shape.fields and must consume exactly one value, because the
// next step expects a separator or the closing bracket.
JsonResult<void> read_record(JsonIn& in, const RecordShape& shape, const FieldReader& read_field) {
  const int c = in.peek();
  if (c == '[') {
    GK_CHECK(in.begin_array());
    bool first = true;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      GK_TRY(more, in.next_element(first));
      if (!more) {
        // Only the first absent field is looked at, so defaulted fields belong at the end of a
        // shape. next_element has already consumed the closing bracket.
        if (shape.fields[i].presence == FieldPresence::Defaulted) return {};
        return std::unexpected(
            in.error(fmt::format("invalid length {}, expected {}", i, struct_with(shape.name, shape.fields.size()))));
      }
      GK_CHECK(read_field(i));
    }
    // All fields read: only the closing bracket may follow.
    return in.end_exact_array(shape.fields.size());
  }
  if (c != '{') return std::unexpected(in.invalid_type(fmt::format("struct {}", shape.name)));
  GK_CHECK(in.begin_object());
  std::vector<bool> seen(shape.fields.size(), false);
  bool first = true;
  while (true) {
    GK_TRY(key, in.next_key(first));
    if (!key) break;
    std::optional<std::size_t> field;
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
      if (shape.fields[i].name == *key) field = i;
    // An alias leads to the same position as the main name, so seen also catches an object that
    // uses both.
    for (const auto& alias : shape.aliases)
      if (alias.name == *key) field = alias.field;
    if (!field) {
      if (shape.deny_unknown_fields) return std::unexpected(unknown_field(*key, shape.fields));
      // The value must be consumed even though it is ignored, or next_key would find it where a
      // comma belongs.
      GK_CHECK(in.skip_value());
      continue;
    }
    if (seen[*field]) return std::unexpected(in.error(fmt::format("duplicate field `{}`", shape.fields[*field].name)));
    seen[*field] = true;
    GK_CHECK(read_field(*field));
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (!seen[i] && shape.fields[i].presence == FieldPresence::Required)
      return std::unexpected(in.error(fmt::format("missing field `{}`", shape.fields[i].name)));
  return {};
}

// Returns the variant's position in variants. A unit variant may be "Name" or {"Name":null}, while
// the other kinds need {"Name":payload}, whose payload read_payload must consume. A bare name for
// a variant with a payload is an error.
JsonResult<std::size_t> read_enum(JsonIn& in, std::span<const VariantShape> variants, const FieldReader& read_payload) {
  auto lookup = [&](const std::string& name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i].name == name) return i;
    return std::unexpected(unknown_variant(name, variants));
  };
  const int c = in.peek();
  if (c == '"') {
    GK_TRY(name, in.string("variant identifier"));
    GK_TRY(i, lookup(name));
    switch (variants[i].kind) {
      case VariantKind::Unit: return i;
      case VariantKind::Newtype: return std::unexpected(in.error("invalid type: unit variant, expected newtype variant"));
      case VariantKind::Tuple: return std::unexpected(in.error("invalid type: unit variant, expected tuple variant"));
      case VariantKind::Struct: return std::unexpected(in.error("invalid type: unit variant, expected struct variant"));
    }
  }
  if (c != '{') {
    if (in.source() == JsonIn::Source::Value) return std::unexpected(in.invalid_type("string or map"));
    if (c == -1) return std::unexpected(in.error("EOF while parsing a value"));
    return std::unexpected(in.error("expected value"));
  }
  if (in.source() == JsonIn::Source::Value) {
    // An in-memory object is checked for its one key before the key is looked at.
    JsonIn probe(in.text().substr(in.position()));
    // The probe has its own position, so in stays before the object and reads it again below. The
    // probe's text runs on past the object, but the loop stops at its closing brace.
    std::size_t keys = 0;
    GK_CHECK(probe.begin_object());
    bool first_key = true;
    while (true) {
      GK_TRY(key, probe.next_key(first_key));
      if (!key) break;
      ++keys;
      GK_CHECK(probe.skip_value());
    }
    if (keys != 1) return std::unexpected(in.error("invalid value: map, expected map with a single key"));
  }
  GK_CHECK(in.begin_object());
  const int k = in.peek();
  if (k == '}') return std::unexpected(in.error("expected value"));
  if (k == -1) return std::unexpected(in.error("EOF while parsing a value"));
  if (k != '"') return std::unexpected(in.error("key must be a string"));
  GK_TRY(name, in.string("variant identifier"));
  GK_TRY(i, lookup(name));
  GK_CHECK(in.colon());
  if (variants[i].kind == VariantKind::Unit)
    GK_CHECK(in.null("unit"));
  else
    GK_CHECK(read_payload(i));
  GK_CHECK(in.end_object_single());
  return i;
}

JsonResult<void> read_sequence(JsonIn& in, const std::function<JsonResult<void>()>& read_one) {
  GK_CHECK(in.begin_array());
  bool first = true;
  while (true) {
    GK_TRY(more, in.next_element(first));
    if (!more) return {};
    GK_CHECK(read_one());
  }
}

// Exactly n elements are required; a non-empty named replaces "a tuple of size n" in the errors.
JsonResult<void> read_tuple(JsonIn& in, std::size_t n, const FieldReader& read_one, std::string_view named) {
  const std::string expected = named.empty() ? fmt::format("a tuple of size {}", n) : std::string(named);
  if (in.peek() != '[') return std::unexpected(in.invalid_type(expected));
  GK_CHECK(in.begin_array());
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    GK_TRY(more, in.next_element(first));
    if (!more) return std::unexpected(in.error(fmt::format("invalid length {}, expected {}", i, expected)));
    GK_CHECK(read_one(i));
  }
  return in.end_exact_array(n);
}

JsonResult<void> read_optional(JsonIn& in, const std::function<JsonResult<void>()>& read_some) {
  GK_TRY(is_null, in.take_null());
  // For null the callback does not run, so whatever the caller set beforehand stands.
  if (is_null) return {};
  return read_some();
}

namespace {

// Collects bytes in a buffer that is wiped whenever it grows and when it is released.
class WipingBuffer {
 public:
  ~WipingBuffer() { venlox::crypto::secure_wipe(buf_.data(), buf_.size()); }
  void push(std::uint8_t b) {
    if (len_ == buf_.size()) {
      // Capacity goes 0, 32, 64 and so on, doubling. Growing through the vector itself would
      // release the old bytes unwiped.
      std::vector<std::uint8_t> bigger(std::max<std::size_t>(32, buf_.size() * 2));
      if (len_) std::memcpy(bigger.data(), buf_.data(), len_);
      venlox::crypto::secure_wipe(buf_.data(), buf_.size());
      buf_.swap(bigger);
    }
    buf_[len_++] = b;
  }
  ByteView view() const { return {buf_.data(), len_}; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t len_ = 0;
};

// Byte strings are most of the stored group state's text, read again at every load of a
// group: each byte the writer's way is taken at once, any other number goes the general way
// with its errors.
template <class Sink>
JsonResult<void> read_bytes_into(JsonIn& in, Sink& sink) {
  GK_CHECK(in.begin_array());
  bool first = true;
  while (true) {
    GK_TRY(more, in.next_element(first));
    if (!more) return {};
    std::uint8_t byte = 0;
    // Works because next_element has just left the position at the element. A byte followed by a
    // space, as in [1 ,2], takes the slower path and is still accepted.
    if (!in.take_plain_byte(byte)) {
      GK_TRY(v, in.unsigned_number(0xFF, "u8"));
      byte = static_cast<std::uint8_t>(v);
    }
    sink.push(byte);
  }
}

// Does no wiping of its own, so key bytes go through WipingBuffer instead.
struct PlainSink {
  Bytes out;
  void push(std::uint8_t b) { out.push_back(b); }
};

constexpr FieldShape kVecFields[] = {{"vec"}};
constexpr RecordShape kVlBytes{"VLBytes", kVecFields};

}  // namespace

JsonResult<Bytes> read_byte_string(JsonIn& in) {
  PlainSink sink;
  GK_CHECK(read_bytes_into(in, sink));
  return std::move(sink.out);
}

JsonResult<Secret> read_secret_byte_string(JsonIn& in) {
  WipingBuffer sink;
  // The buffer is wiped on leaving, also when a bad element ends the read early.
  GK_CHECK(read_bytes_into(in, sink));
  return Secret(sink.view());
}

JsonResult<Bytes> read_vl_bytes(JsonIn& in) {
  Bytes out;
  // The record has a single field, so the position is ignored. Both {"vec":[1,2]} and the array
  // form [[1,2]] give the bytes 1 and 2.
  GK_CHECK(read_record(in, kVlBytes, [&](std::size_t) -> JsonResult<void> {
    GK_TRY(b, read_byte_string(in));
    out = std::move(b);
    return {};
  }));
  return out;
}

JsonResult<Secret> read_secret_vl_bytes(JsonIn& in) {
  Secret out;
  GK_CHECK(read_record(in, kVlBytes, [&](std::size_t) -> JsonResult<void> {
    GK_TRY(b, read_secret_byte_string(in));
    out = std::move(b);
    return {};
  }));
  return out;
}

JsonResult<Bytes> read_wrapped_vl_bytes(JsonIn& in, std::string_view record, std::string_view field) {
  // The shape refers to this local array, which must live until read_record returns.
  const FieldShape fields[] = {{field}};
  Bytes out;
  GK_CHECK(read_record(in, RecordShape{record, fields}, [&](std::size_t) -> JsonResult<void> {
    GK_TRY(b, read_vl_bytes(in));
    out = std::move(b);
    return {};
  }));
  return out;
}

void write_wrapped_vl_bytes(JsonOut& out, std::string_view field, ByteView b) {
  out.begin_object().key(field).vl_bytes(b).end_object();
}

JsonResult<std::uint16_t> read_u16(JsonIn& in) {
  GK_TRY(v, in.unsigned_number(UINT16_MAX, "u16"));
  return static_cast<std::uint16_t>(v);
}
JsonResult<std::uint32_t> read_u32(JsonIn& in) {
  GK_TRY(v, in.unsigned_number(UINT32_MAX, "u32"));
  return static_cast<std::uint32_t>(v);
}
JsonResult<std::uint64_t> read_u64(JsonIn& in) { return in.unsigned_number(UINT64_MAX, "u64"); }
// Same range as read_u64; only the type named in errors differs.
JsonResult<std::uint64_t> read_usize(JsonIn& in) { return in.unsigned_number(UINT64_MAX, "usize"); }

JsonResult<Secret> write_list_value(std::span<const Secret> entry_texts) {
  JsonOut out;
  out.begin_array();
  // Each entry's text is stored as an array of its byte values, not as nested JSON: an entry with
  // the text 12 becomes [[49,50]]. No entries give [].
  for (const Secret& entry : entry_texts) out.bytes(entry.view());
  out.end_array();
  return out.take_secret();
}

std::string group_key_text(ByteView group_id) {
  JsonOut out;
  // For the id bytes 1 and 2 the text is {"value":{"vec":[1,2]}}, with no white space, so equal
  // ids give equal texts.
  out.begin_object().key("value").vl_bytes(group_id).end_object();
  return std::string(out.view());
}

}  // namespace grovekit
