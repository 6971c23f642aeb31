/*
 * Turns an ordered_json tree into text, compact or indented by two spaces a level. One Writer
 * carries the growing buffer through the tree: value picks the form by type, and arrays and
 * objects go to container, which calls value again for what they hold. The first failure is handed
 * up through each level and ends the walk. Most scalars go through the json_text helpers, which
 * can also append straight to a caller's buffer.
 */
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "json_float_text.hpp"
#include "venlox/api/json.hpp"
#include "venlox/text/quoting.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::api {
namespace {

// Serves for one walk: a failure returns from container before depth is lowered again, so a Writer
// that has failed must not be reused.
struct Writer {
  std::string out;
  bool pretty = false;
  std::size_t depth = 0;

  void newline_indent() {
    out += '\n';
    out.append(depth * 2, ' ');
  }

  std::expected<void, JsonError> string(std::string_view s) { return json_text::append_string(out, s); }

  std::expected<void, JsonError> value(const ordered_json& v) {
    using T = ordered_json::value_t;
    switch (v.type()) {
      case T::null: out += "null"; return {};
      case T::boolean: out += v.get<bool>() ? "true" : "false"; return {};
      case T::number_unsigned: json_text::append_unsigned(out, v.get<std::uint64_t>()); return {};
      case T::number_integer: json_text::append_integer(out, v.get<std::int64_t>()); return {};
      case T::number_float: json_text::append_double(out, v.get<double>()); return {};
      case T::string: return string(v.get_ref<const std::string&>());
      case T::array: return container(v, '[', ']');
      case T::object: return container(v, '{', '}');
      case T::binary: byte_array(v.get_binary()); return {};
      case T::discarded: break;
    }
    return std::unexpected(JsonError{"value cannot be written as JSON"});
  }

  // Bytes held as a binary value are written as an array of their values, 0 to 255, straight
  // from the bytes: a JSON value per byte would cost far more memory than the text itself.
  void byte_array(const std::vector<std::uint8_t>& bytes) {
    // Four bytes cover the longest element, three digits and a comma, and two more the brackets,
    // so the buffer grows at most once here.
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out += ',';
      const unsigned value = bytes[i];
      if (value >= 100) out += static_cast<char>('0' + value / 100);
      // For 205 the digits are 205 / 100 = 2, 205 / 10 % 10 = 0 and 205 % 10 = 5; the test is on
      // the whole value, so the inner zero is kept.
      if (value >= 10) out += static_cast<char>('0' + value / 10 % 10);
      out += static_cast<char>('0' + value % 10);
    }
    out += ']';
  }

  std::expected<void, JsonError> container(const ordered_json& v, char open, char close) {
    out += open;
    // An empty container closes at once, so pretty output has [] or {} with no line break inside.
    if (v.empty()) {
      out += close;
      return {};
    }
    ++depth;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      if (pretty) newline_indent();
      if (v.is_object()) {
        if (auto r = string(it.key()); !r) return r;
        out += pretty ? ": " : ":";
      }
      if (auto r = value(*it); !r) return r;
    }
    --depth;
    if (pretty) newline_indent();
    out += close;
    return {};
  }
};

std::expected<std::string, JsonError> write(const ordered_json& value, bool pretty) {
  Writer w;
  w.pretty = pretty;
  if (auto r = w.value(value); !r) return std::unexpected(r.error());
  return std::move(w.out);
}

}  // namespace

namespace json_text {

std::expected<void, JsonError> append_string(std::string& out, std::string_view s) {
  if (auto bad = text::first_invalid_utf8(s)) {
    return std::unexpected(JsonError{fmt::format("string is not valid UTF-8 (byte {})", *bad)});
  }
  text::append_json_string(out, s);
  return {};
}

void append_integer(std::string& out, std::int64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }
void append_unsigned(std::string& out, std::uint64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }
void append_double(std::string& out, double value) {
  // JSON has no spelling for NaN or infinity, so they become null.
  out += std::isfinite(value) ? json_detail::json_float_text(value) : "null";
}

std::expected<void, JsonError> append_value(std::string& out, const ordered_json& value) {
  Writer w;
  // The buffer is moved in and back rather than copied. It comes back after a failure too, still
  // ending in the text written up to that point.
  w.out = std::move(out);
  auto written = w.value(value);
  out = std::move(w.out);
  return written;
}

}  // namespace json_text

std::string JsonError::text() const {
  // A zero line means that no position is known, so the message stands alone.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<std::string, JsonError> to_json_text(const ordered_json& value) { return write(value, false); }
std::expected<std::string, JsonError> to_json_text_pretty(const ordered_json& value) { return write(value, true); }

}  // namespace venlox::api
