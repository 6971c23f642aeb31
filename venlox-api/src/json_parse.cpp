// The strict reader. Every check, and the place each error is reported at, follows
// the Rust reader the server uses, so both ends refuse the same texts with the
// same words: `error_here` reports the offset reached so far, `error_at_peek`
// the offset of the byte being looked at (one further, unless at the end).
#include <charconv>
#include <cmath>
#include <limits>

#include "venlox/api/utf8.hpp"
#include "venlox/api/json.hpp"

namespace venlox::api {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr int kDepthLimit = 128;

struct Failure {
  std::string_view message;
  std::size_t offset;
};

template <class T>
using Parsed = std::expected<T, Failure>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  Parser(std::string_view text, JsonDoc& doc) : s_(text), doc_(doc) {}

  Parsed<void> document() {
    auto root = value();
    if (!root) return std::unexpected(root.error());
    if (skip_whitespace()) return std::unexpected(error_at_peek(kTrailingCharacters));
    return {};
  }

 private:
  Failure error_here(std::string_view m) const { return {m, i_}; }
  Failure error_at_peek(std::string_view m) const { return {m, std::min(i_ + 1, s_.size())}; }

  // Skips white space; true when a byte follows.
  bool skip_whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++i_;
    }
    return false;
  }

  std::uint32_t new_node(JsonKind kind, std::size_t begin) {
    JsonDoc::Node n;
    n.kind = kind;
    n.begin = static_cast<std::uint32_t>(begin);
    doc_.nodes.push_back(n);
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }

  void close_node(std::uint32_t node) { doc_.nodes[node].end = static_cast<std::uint32_t>(i_); }

  Parsed<std::uint32_t> value() {
    if (!skip_whitespace()) return std::unexpected(error_at_peek(kEofValue));
    const std::size_t begin = i_;
    switch (s_[i_]) {
      case 'n': return literal(begin, "null", JsonKind::null, false);
      case 't': return literal(begin, "true", JsonKind::boolean, true);
      case 'f': return literal(begin, "false", JsonKind::boolean, false);
      case '-':
        ++i_;
        return number(begin, false);
      case '"': {
        ++i_;
        const auto node = new_node(JsonKind::string, begin);
        auto str = string();
        if (!str) return std::unexpected(str.error());
        doc_.nodes[node].first = str->first;
        doc_.nodes[node].count = str->second;
        close_node(node);
        return node;
      }
      case '[': return nested(begin, &Parser::array_items);
      case '{': return nested(begin, &Parser::object_entries);
      default:
        if (is_digit(s_[i_])) return number(begin, true);
        return std::unexpected(error_at_peek(kExpectedValue));
    }
  }

  Parsed<std::uint32_t> literal(std::size_t begin, std::string_view word, JsonKind kind, bool truth) {
    ++i_;
    for (const char expected : word.substr(1)) {
      if (i_ >= s_.size()) return std::unexpected(error_here(kEofValue));
      if (s_[i_++] != expected) return std::unexpected(error_here(kExpectedIdent));
    }
    const auto node = new_node(kind, begin);
    doc_.nodes[node].number.boolean = truth;
    close_node(node);
    return node;
  }

  Parsed<std::uint32_t> nested(std::size_t begin, Parsed<void> (Parser::*body)(std::uint32_t)) {
    if (--depth_left_ == 0) return std::unexpected(error_at_peek(kRecursionLimit));
    ++i_;
    const auto node = new_node(s_[begin] == '[' ? JsonKind::array : JsonKind::object, begin);
    if (auto r = (this->*body)(node); !r) return std::unexpected(r.error());
    ++depth_left_;
    close_node(node);
    return node;
  }

  Parsed<void> array_items(std::uint32_t node) {
    const std::size_t mark = pending_items_.size();
    for (bool first = true;; first = false) {
      if (!skip_whitespace()) return std::unexpected(error_at_peek(kEofList));
      if (s_[i_] == ']') break;
      if (!first) {
        if (s_[i_] != ',') return std::unexpected(error_at_peek(kExpectedListCommaOrEnd));
        ++i_;
        if (!skip_whitespace()) return std::unexpected(error_at_peek(kEofValue));
        if (s_[i_] == ']') return std::unexpected(error_at_peek(kTrailingComma));
      }
      auto item = value();
      if (!item) return std::unexpected(item.error());
      pending_items_.push_back(*item);
    }
    ++i_;
    auto& n = doc_.nodes[node];
    n.first = static_cast<std::uint32_t>(doc_.items.size());
    n.count = static_cast<std::uint32_t>(pending_items_.size() - mark);
    doc_.items.insert(doc_.items.end(), pending_items_.begin() + static_cast<std::ptrdiff_t>(mark), pending_items_.end());
    pending_items_.resize(mark);
    return {};
  }

  Parsed<void> object_entries(std::uint32_t node) {
    const std::size_t mark = pending_entries_.size();
    for (bool first = true;; first = false) {
      if (!skip_whitespace()) return std::unexpected(error_at_peek(kEofObject));
      if (s_[i_] == '}') break;
      if (!first) {
        if (s_[i_] != ',') return std::unexpected(error_at_peek(kExpectedObjectCommaOrEnd));
        ++i_;
        if (!skip_whitespace()) return std::unexpected(error_at_peek(kEofValue));
        if (s_[i_] == '}') return std::unexpected(error_at_peek(kTrailingComma));
      }
      if (s_[i_] != '"') return std::unexpected(error_at_peek(kKeyMustBeString));
      ++i_;
      auto key = string();
      if (!key) return std::unexpected(key.error());
      JsonDoc::Entry entry{key->first, key->second, static_cast<std::uint32_t>(i_), 0};
      if (!skip_whitespace()) return std::unexpected(error_at_peek(kEofObject));
      if (s_[i_] != ':') return std::unexpected(error_at_peek(kExpectedColon));
      ++i_;
      auto v = value();
      if (!v) return std::unexpected(v.error());
      entry.value = *v;
      pending_entries_.push_back(entry);
    }
    ++i_;
    auto& n = doc_.nodes[node];
    n.first = static_cast<std::uint32_t>(doc_.entries.size());
    n.count = static_cast<std::uint32_t>(pending_entries_.size() - mark);
    doc_.entries.insert(doc_.entries.end(), pending_entries_.begin() + static_cast<std::ptrdiff_t>(mark),
                        pending_entries_.end());
    pending_entries_.resize(mark);
    return {};
  }

  // After the opening quote; appends the decoded bytes to the pool and returns
  // (pool offset, length).
  Parsed<std::pair<std::uint32_t, std::uint32_t>> string() {
    std::string& pool = doc_.pool;
    const std::size_t start = pool.size();
    std::size_t run = i_;  // first byte not yet copied
    for (;;) {
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ >= s_.size()) return std::unexpected(error_here(kEofString));
      const char c = s_[i_];
      pool.append(s_.substr(run, i_ - run));
      ++i_;
      if (c == '"') break;
      if (c != '\\') return std::unexpected(error_here(kControlCharacter));
      if (auto r = escape(pool); !r) return std::unexpected(r.error());
      run = i_;
    }
    const std::string_view decoded = std::string_view(pool).substr(start);
    if (!is_valid_utf8(decoded)) return std::unexpected(error_here(kInvalidCodePoint));
    return std::pair{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(decoded.size())};
  }

  Parsed<void> escape(std::string& out) {
    if (i_ >= s_.size()) return std::unexpected(error_here(kEofString));
    switch (s_[i_++]) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': return unicode_escape(out);
      default: return std::unexpected(error_here(kInvalidEscape));
    }
  }

  Parsed<std::uint32_t> hex4() {
    if (s_.size() < i_ + 4) {
      i_ = s_.size();
      return std::unexpected(error_here(kEofString));
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int v = -1;
      if (is_digit(c)) v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) return std::unexpected(error_here(kInvalidEscape));
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
  }

  Parsed<void> unicode_escape(std::string& out) {
    auto n1 = hex4();
    if (!n1) return std::unexpected(n1.error());
    if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
    if (*n1 < 0xD800 || *n1 > 0xDBFF) {
      append_utf8(out, *n1);
      return {};
    }
    for (const char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return std::unexpected(error_here(kEofString));
      if (s_[i_++] != expected) return std::unexpected(error_here(kEndOfHexEscape));
    }
    auto n2 = hex4();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
    append_utf8(out, (((*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
    return {};
  }

  // After an optional '-'. Integers that fit stay integers (u64, or i64 when
  // negative); "-0", fractions, exponents and larger integers become doubles.
  Parsed<std::uint32_t> number(std::size_t begin, bool positive) {
    if (i_ >= s_.size()) return std::unexpected(error_here(kEofValue));
    const char lead = s_[i_++];
    std::uint64_t significand = 0;
    bool overflowed = false;
    if (lead == '0') {
      if (i_ < s_.size() && is_digit(s_[i_])) return std::unexpected(error_at_peek(kInvalidNumber));
    } else if (lead >= '1' && lead <= '9') {
      significand = static_cast<std::uint64_t>(lead - '0');
      while (i_ < s_.size() && is_digit(s_[i_])) {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        if (!overflowed && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflowed = true;
        if (!overflowed) significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return std::unexpected(error_here(kInvalidNumber));
    }
    bool is_float = overflowed;
    bool negative_exponent = false;
    bool has_exponent = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      const std::size_t digits_from = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      if (i_ == digits_from) {
        return std::unexpected(error_at_peek(i_ < s_.size() ? kInvalidNumber : kEofValue));
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      has_exponent = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) negative_exponent = s_[i_++] == '-';
      if (i_ >= s_.size()) return std::unexpected(error_here(kEofValue));
      if (!is_digit(s_[i_++])) return std::unexpected(error_here(kInvalidNumber));
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (!is_float && !positive && significand == 0) is_float = true;  // "-0"
    if (!is_float && !positive && significand > std::uint64_t{1} << 63) is_float = true;

    const auto node = new_node(JsonKind::unsigned_integer, begin);
    auto& n = doc_.nodes[node];
    if (!is_float && positive) {
      n.number.u64 = significand;
    } else if (!is_float) {
      n.kind = JsonKind::signed_integer;
      n.number.i64 = static_cast<std::int64_t>(~significand + 1);
    } else {
      const std::string_view text = s_.substr(begin, i_ - begin);
      double d = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large is refused rather than infinite.
        const bool underflow = has_exponent ? negative_exponent : (significand == 0 && !overflowed);
        if (!underflow) return std::unexpected(error_here(kNumberOutOfRange));
        d = positive ? 0.0 : -0.0;
      }
      n.kind = JsonKind::floating;
      n.number.f64 = d;
    }
    close_node(node);
    return node;
  }

  std::string_view s_;
  JsonDoc& doc_;
  std::size_t i_ = 0;
  int depth_left_ = kDepthLimit;
  std::vector<std::uint32_t> pending_items_;
  std::vector<JsonDoc::Entry> pending_entries_;
};

}  // namespace

std::expected<JsonDoc, JsonError> parse_json(std::string_view text) {
  JsonDoc doc;
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonError{"document too large"});
  }
  doc.source = std::string(text);
  doc.read_from_text = true;
  doc.nodes.reserve(text.size() / 8 + 1);
  Parser parser(doc.source, doc);
  if (auto r = parser.document(); !r) {
    const auto [line, column] = doc.position_of(static_cast<std::uint32_t>(r.error().offset));
    return std::unexpected(JsonError{std::string(r.error().message), line, column});
  }
  return doc;
}

std::pair<std::size_t, std::size_t> JsonDoc::position_of(std::uint32_t offset) const {
  const std::string_view before = std::string_view(source).substr(0, offset);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < before.size(); ++k) {
    if (before[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return {line, before.size() - line_start};
}

}  // namespace venlox::api
