#include "strict_json.hpp"

#include "venlox/capture/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <span>

namespace venlox::capture::json {

std::string at(std::string_view text, Position where) {
  return fmt::format("{} at line {}, column {}", text, where.line, where.column + 1);
}

namespace {

// Deeper nesting than any record needs is refused before it can exhaust the stack.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  std::expected<Value, std::string> document() {
    skip_space();
    auto value = parse_value(0);
    if (!value) return value;
    skip_space();
    if (offset_ < input_.size()) return std::unexpected(at("trailing characters after the JSON value", here()));
    return value;
  }

 private:
  std::string_view input_;
  std::size_t offset_ = 0;
  Position position_;

  Position here() const { return position_; }
  bool done() const { return offset_ >= input_.size(); }
  char peek() const { return input_[offset_]; }

  void advance() {
    if (input_[offset_] == '\n') {
      ++position_.line;
      position_.column = 0;
    } else {
      ++position_.column;
    }
    ++offset_;
  }

  void skip_space() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  std::unexpected<std::string> fault(std::string_view text) const { return std::unexpected(at(text, here())); }

  std::expected<Value, std::string> parse_value(int depth) {
    if (done()) return fault("end of input while expecting a JSON value");
    if (depth > kMaxDepth) return fault("JSON nested too deeply");
    Value value;
    value.start = here();
    char c = peek();
    if (c == '{') return parse_object(std::move(value), depth);
    if (c == '[') return parse_array(std::move(value), depth);
    if (c == '"') {
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      value.kind = Value::Kind::String;
      value.text = std::move(*text);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto literal = parse_number();
      if (!literal) return std::unexpected(literal.error());
      value.kind = Value::Kind::Number;
      value.text = std::move(*literal);
    } else if (!parse_word("true", value, Value::Kind::Bool, true) &&
               !parse_word("false", value, Value::Kind::Bool, false) &&
               !parse_word("null", value, Value::Kind::Null, false)) {
      return fault("expected a JSON value");
    }
    value.end = here();
    return value;
  }

  bool parse_word(std::string_view word, Value& value, Value::Kind kind, bool boolean) {
    if (input_.substr(offset_, word.size()) != word) return false;
    for (std::size_t i = 0; i < word.size(); ++i) advance();
    value.kind = kind;
    value.boolean = boolean;
    return true;
  }

  std::expected<Value, std::string> parse_object(Value value, int depth) {
    value.kind = Value::Kind::Object;
    advance();  // {
    skip_space();
    if (!done() && peek() == '}') {
      value.end = here();
      advance();
      return value;
    }
    while (true) {
      skip_space();
      if (done()) return fault("end of input inside an object");
      if (peek() != '"') return fault("expected a quoted key");
      Member member;
      member.key_at = here();
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      member.key = std::move(*key);
      skip_space();
      if (done() || peek() != ':') return fault("expected `:` after an object key");
      advance();
      skip_space();
      auto item = parse_value(depth + 1);
      if (!item) return item;
      member.value.push_back(std::move(*item));
      value.members.push_back(std::move(member));
      skip_space();
      if (done()) return fault("end of input inside an object");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') {
        value.end = here();
        advance();
        return value;
      }
      return fault("expected `,` or `}` in an object");
    }
  }

  std::expected<Value, std::string> parse_array(Value value, int depth) {
    value.kind = Value::Kind::Array;
    advance();  // [
    skip_space();
    if (!done() && peek() == ']') {
      value.end = here();
      advance();
      return value;
    }
    while (true) {
      skip_space();
      auto item = parse_value(depth + 1);
      if (!item) return item;
      value.items.push_back(std::move(*item));
      skip_space();
      if (done()) return fault("end of input inside an array");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') {
        value.end = here();
        advance();
        return value;
      }
      return fault("expected `,` or `]` in an array");
    }
  }

  std::expected<std::string, std::string> parse_number() {
    std::size_t begin = offset_;
    auto digits = [&] {
      std::size_t count = 0;
      while (!done() && peek() >= '0' && peek() <= '9') {
        advance();
        ++count;
      }
      return count;
    };
    if (peek() == '-') advance();
    if (done()) return fault("end of input inside a number");
    if (peek() == '0') {
      advance();
    } else if (digits() == 0) {
      return fault("invalid number");
    }
    if (!done() && peek() == '.') {
      advance();
      if (digits() == 0) return fault("invalid number");
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!done() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) return fault("invalid number");
    }
    return std::string(input_.substr(begin, offset_ - begin));
  }

  std::expected<std::uint32_t, std::string> hex4() {
    if (input_.size() - offset_ < 4) return fault("end of input inside a \\u escape");
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      char c = peek();
      unit <<= 4;
      if (c >= '0' && c <= '9') unit |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fault("invalid \\u escape");
      advance();
    }
    return unit;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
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

  std::expected<std::string, std::string> parse_string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (done()) return fault("end of input inside a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) return fault("control character inside a string");
      if (c == '\\') {
        advance();
        if (done()) return fault("end of input inside a string");
        char e = peek();
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto unit = hex4();
            if (!unit) return std::unexpected(unit.error());
            std::uint32_t cp = *unit;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("lone low surrogate in a \\u escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (input_.substr(offset_, 2) != "\\u") return fault("high surrogate without its low half");
              advance();
              advance();
              auto low = hex4();
              if (!low) return std::unexpected(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF) return fault("high surrogate without its low half");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: return fault("invalid escape in a string");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      auto rest = std::span(reinterpret_cast<const std::uint8_t*>(input_.data()) + offset_, input_.size() - offset_);
      Utf8Step step = utf8_step(rest);
      if (!step.valid) return fault("invalid UTF-8 inside a string");
      const std::size_t length = step.length;
      out.append(input_.substr(offset_, length));
      for (std::size_t i = 0; i < length; ++i) advance();
    }
  }
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view input) { return Parser(input).document(); }

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number:
      return value.text.find_first_of(".eE") == std::string::npos ? fmt::format("integer `{}`", value.text)
                                                                   : fmt::format("floating point `{}`", value.text);
    case Value::Kind::String: return fmt::format("string \"{}\"", value.text);
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
  }
  return "a value";
}

namespace {
std::unexpected<std::string> wrong_type(const Value& value, std::string_view field, std::string_view expected) {
  return std::unexpected(at(fmt::format("field `{}`: found {}, expected {}", field, describe(value), expected), value.start));
}
}  // namespace

std::expected<std::uint32_t, std::string> as_u32(const Value& value, std::string_view field) {
  if (value.kind != Value::Kind::Number || value.text.find_first_of(".eE-") != std::string::npos)
    return wrong_type(value, field, "u32");
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), number);
  if (ec != std::errc{} || end != value.text.data() + value.text.size()) return wrong_type(value, field, "u32");
  return number;
}

std::expected<bool, std::string> as_bool(const Value& value, std::string_view field) {
  if (value.kind != Value::Kind::Bool) return wrong_type(value, field, "a boolean");
  return value.boolean;
}

std::expected<std::string, std::string> as_string(const Value& value, std::string_view field) {
  if (value.kind != Value::Kind::String) return wrong_type(value, field, "a string");
  return value.text;
}

}  // namespace venlox::capture::json
