/*
 * Reads JSON text into a flat Document of nodes, items, entries and one pool of decoded string
 * bytes, or stops at the first Fault. parse checks the size, reserves memory and runs a Parser,
 * which descends through value for each nested value and shares one reading position among its
 * methods. Strings, literals and numbers go through free scanners that take an offset and return
 * or record the offset past what they read. Nodes refer to their text, members and pool bytes by
 * 32-bit offsets, so growing the vectors invalidates nothing stored in them.
 */
#include "venlox/text/json_reader.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "venlox/text/byte_scan.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/text/hex_digit.hpp"

namespace venlox::text::json {

namespace {

using json_detail::fault;
using json_detail::is_digit;

// The four hex digits of a `\u` escape at text[i], which moves past them.
std::expected<std::uint32_t, Fault> hex4(std::string_view text, std::size_t& i, bool low_half, std::size_t from) {
  // The subtraction cannot wrap, since the caller has just stepped over a 'u' inside the text and
  // i is at most text.size().
  if (text.size() - i < 4) return fault(low_half ? FaultKind::low_half_hex_cut_short : FaultKind::hex_cut_short, i, from);
  std::uint32_t unit = 0;
  for (int k = 0; k < 4; ++k, ++i) {
    const int v = venlox::text::hex_digit_value(text[i]);
    if (v < 0) return fault(low_half ? FaultKind::low_half_bad_hex_digit : FaultKind::bad_hex_digit, i, from);
    unit = (unit << 4) | static_cast<std::uint32_t>(v);
  }
  return unit;
}

// After `\u`: the escape, or a surrogate pair of two escapes; `from` is the string's quote.
std::expected<void, Fault> unicode_escape(std::string_view text, std::size_t& i, std::string& out, std::size_t from) {
  auto high = hex4(text, i, false, from);
  if (!high) return std::unexpected(high.error());
  // hex4 has already moved i, so this fault lies just past the four digits, not at the backslash.
  if (*high >= 0xDC00 && *high <= 0xDFFF) return fault(FaultKind::lone_low_surrogate, i, from);
  if (*high < 0xD800 || *high > 0xDBFF) {
    append_utf8(out, *high);
    return {};
  }
  const std::size_t low_start = i;
  for (const char expected : {'\\', 'u'}) {
    if (i >= text.size()) return fault(FaultKind::low_half_cut_short, text.size(), low_start);
    if (text[i] != expected) return fault(FaultKind::missing_low_half, i, low_start);
    ++i;
  }
  auto low = hex4(text, i, true, from);
  if (!low) return std::unexpected(low.error());
  if (*low < 0xDC00 || *low > 0xDFFF) return fault(FaultKind::not_low_surrogate, i, from);
  append_utf8(out, (((*high - 0xD800) << 10) | (*low - 0xDC00)) + 0x10000);
  return {};
}

// After `\`.
std::expected<void, Fault> escape(std::string_view text, std::size_t& i, std::string& out, std::size_t from) {
  if (i >= text.size()) return fault(FaultKind::end_in_string, text.size(), from);
  switch (text[i++]) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': return unicode_escape(text, i, out, from);
    default: return fault(FaultKind::invalid_escape, i - 1, from);
  }
}

}  // namespace

std::expected<std::size_t, Fault> scan_string(std::string_view text, std::size_t at, std::string& out,
                                              Utf8Check check) {
  // The caller may pass text already in `out`, as the parser does with its shared pool, so the
  // check at the closing quote must start where this string's bytes begin.
  const std::size_t decoded_from = out.size();
  std::size_t i = at + 1;
  for (;;) {
    const std::size_t run = i;  // bytes that stand for themselves
    i = end_of_plain_json_run(text, i);
    const std::string_view plain = text.substr(run, i - run);
    // Checking run by run misses nothing: quotes, backslashes and control characters are ASCII, so
    // no well-formed sequence spans two runs. It comes before the end-of-text test, so an unclosed
    // string with a bad byte reports the bad byte.
    if (check == Utf8Check::as_read) {
      if (auto bad = first_invalid_utf8(plain)) return fault(FaultKind::invalid_utf8, run + *bad, at);
    }
    if (i >= text.size()) return fault(FaultKind::end_in_string, text.size(), at);
    out.append(plain);
    const char c = text[i];
    if (c == '"') break;
    // The run stops at a quote, a backslash or a control character, so only a control character is
    // left here.
    if (c != '\\') return fault(FaultKind::control_character, i, at);
    ++i;
    if (auto r = escape(text, i, out, at); !r) return std::unexpected(r.error());
  }
  // The decoded bytes no longer line up with the source once escapes are replaced, so the fault
  // names the closing quote at i rather than the bad byte.
  if (check == Utf8Check::at_closing_quote && !is_valid_utf8(std::string_view(out).substr(decoded_from))) {
    return fault(FaultKind::invalid_utf8, i, at);
  }
  return i + 1;
}

// Compares byte by byte so that the fault can name the first mismatch: "[nul1]" scanned from 1
// fails at 4. What follows the word is left to the caller.
std::expected<std::size_t, Fault> scan_literal(std::string_view text, std::size_t at, std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (at + k >= text.size()) return fault(FaultKind::literal_cut_short, text.size(), at);
    if (text[at + k] != word[k]) return fault(FaultKind::bad_literal, at + k, at);
  }
  return at + word.size();
}

DoubleValue to_double(std::string_view literal) {
  DoubleValue out;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out.value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone out of range; strtod gives the signed infinity or zero.
    out.value = std::strtod(std::string(literal).c_str(), nullptr);
    out.out_of_range = true;
  }
  return out;
}

namespace {

// Recursive descent over one text. A method that returns a node index leaves i_ just past that
// value. After a fault the state is left as it stood, with enclosing_ and the pending members not
// unwound, so a Parser serves for one document() call.
class Parser {
 public:
  Parser(std::string_view text, const Rules& rules, Document& doc) : s_(text), rules_(rules), doc_(doc) {}

  std::expected<void, Fault> document() {
    if (auto root = value(); !root) return std::unexpected(root.error());
    i_ = skip_space(s_, i_);
    if (i_ < s_.size()) return fault(FaultKind::trailing_characters, i_, i_);
    return {};
  }

 private:
  // Returns an index rather than a reference because a later push_back may move the nodes. A
  // container gets its node before its members do, which makes the root node 0.
  std::uint32_t new_node(Kind kind, std::size_t begin) {
    Node n;
    n.kind = kind;
    n.begin = static_cast<std::uint32_t>(begin);
    doc_.nodes.push_back(n);
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }

  void close_node(std::uint32_t node) { doc_.nodes[node].end = static_cast<std::uint32_t>(i_); }

  std::expected<std::uint32_t, Fault> value() {
    i_ = skip_space(s_, i_);
    if (i_ >= s_.size()) return fault(FaultKind::end_before_value, s_.size(), s_.size());
    const std::size_t begin = i_;
    const char c = s_[i_];
    const bool container = c == '[' || c == '{';
    // The depth test follows the end-of-text test, so text that stops at the limit reports its
    // end. With most_enclosing 64 and containers_only false, a 65th array may open, since 64 are
    // around it, but a value inside it sees 65 and is refused.
    if (enclosing_ > rules_.nesting.most_enclosing && (container || !rules_.nesting.containers_only)) {
      return fault(FaultKind::too_deep, begin, begin);
    }
    switch (c) {
      case 'n': return literal(begin, "null", Kind::null, false);
      case 't': return literal(begin, "true", Kind::boolean, true);
      case 'f': return literal(begin, "false", Kind::boolean, false);
      case '"': return string(begin);
      case '[': return container_value(begin, Kind::array);
      case '{': return container_value(begin, Kind::object);
      default:
        if (c == '-' || is_digit(c)) return number(begin);
        return fault(FaultKind::expected_value, begin, begin);
    }
  }

  std::expected<std::uint32_t, Fault> literal(std::size_t begin, std::string_view word, Kind kind, bool truth) {
    auto end = scan_literal(s_, begin, word);
    if (!end) return std::unexpected(end.error());
    i_ = *end;
    const auto node = new_node(kind, begin);
    doc_.nodes[node].number.boolean = truth;
    close_node(node);
    return node;
  }

  std::expected<std::uint32_t, Fault> string(std::size_t begin) {
    const auto node = new_node(Kind::string, begin);
    // scan_string appends to the pool, so the size before and after the call bounds this string's
    // decoded bytes.
    const auto first = static_cast<std::uint32_t>(doc_.pool.size());
    auto end = scan_string(s_, begin, doc_.pool, rules_.utf8);
    if (!end) return std::unexpected(end.error());
    i_ = *end;
    doc_.nodes[node].first = first;
    doc_.nodes[node].count = static_cast<std::uint32_t>(doc_.pool.size() - first);
    close_node(node);
    return node;
  }

  std::expected<std::uint32_t, Fault> container_value(std::size_t begin, Kind kind) {
    // Steps over the opening bracket; next_member consumes the closing one, so close_node below
    // records the offset just past it.
    ++i_;
    ++enclosing_;
    const auto node = new_node(kind, begin);
    auto body = kind == Kind::array ? array_items(node) : object_entries(node);
    if (!body) return std::unexpected(body.error());
    --enclosing_;
    close_node(node);
    return node;
  }

  // The faults met between an array's items or an object's entries.
  struct Separators {
    char close;
    FaultKind end_at_start;
    FaultKind end_after_member;
    FaultKind expects_comma_or_end;
    FaultKind end_after_comma;
    FaultKind trailing_comma;
  };
  // A comma followed by the end of the text is reported as a missing value in an array, but has
  // its own kind in an object, where a key was due.
  static constexpr Separators kArraySeparators{']', FaultKind::end_after_array_start, FaultKind::end_after_array_item,
                                               FaultKind::array_expects_comma_or_end, FaultKind::end_before_value,
                                               FaultKind::array_trailing_comma};
  static constexpr Separators kObjectSeparators{'}', FaultKind::end_in_object, FaultKind::end_in_object,
                                                FaultKind::object_expects_comma_or_end,
                                                FaultKind::end_after_object_comma, FaultKind::object_trailing_comma};

  // Steps over the white space and comma before a container's next member: false at its
  // closing bracket, which is consumed.
  std::expected<bool, Fault> next_member(bool first, const Separators& at) {
    i_ = skip_space(s_, i_);
    if (i_ >= s_.size()) return fault(first ? at.end_at_start : at.end_after_member, s_.size(), s_.size());
    if (s_[i_] == at.close) {
      ++i_;
      return false;
    }
    // Only a later member needs a comma before it. The closing bracket was tested above, so one
    // met after the comma is a trailing comma and not an end.
    if (!first) {
      if (s_[i_] != ',') return fault(at.expects_comma_or_end, i_, i_);
      i_ = skip_space(s_, i_ + 1);
      if (i_ >= s_.size()) return fault(at.end_after_comma, s_.size(), s_.size());
      if (s_[i_] == at.close) return fault(at.trailing_comma, i_, i_);
    }
    return true;
  }

  // Moves a container's members, gathered since `mark`, into the document.
  template <class T>
  static void take_members(std::vector<T>& pending, std::size_t mark, std::vector<T>& members, Node& node) {
    // Nested containers finish first, so members wait in `pending` until their own container
    // closes and then land side by side. For [1,[2,3]] the inner array moves its two indexes to
    // items 0 and 1, and the outer one then takes items 2 and 3.
    node.first = static_cast<std::uint32_t>(members.size());
    node.count = static_cast<std::uint32_t>(pending.size() - mark);
    members.insert(members.end(), pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    pending.resize(mark);
  }

  std::expected<void, Fault> array_items(std::uint32_t node) {
    const std::size_t mark = pending_items_.size();
    for (bool first = true;; first = false) {
      auto more = next_member(first, kArraySeparators);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = value();
      if (!item) return std::unexpected(item.error());
      pending_items_.push_back(*item);
    }
    // The node is looked up only now, after the items were parsed, because parsing them may have
    // reallocated doc_.nodes.
    take_members(pending_items_, mark, doc_.items, doc_.nodes[node]);
    return {};
  }

  std::expected<void, Fault> object_entries(std::uint32_t node) {
    const std::size_t mark = pending_entries_.size();
    for (bool first = true;; first = false) {
      auto more = next_member(first, kObjectSeparators);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (s_[i_] != '"') return fault(FaultKind::key_not_string, i_, i_);
      // A key gets no node of its own: the entry holds its place in the text, quotes included, and
      // its decoded range in the pool. Duplicate keys are kept in order.
      Entry entry;
      entry.key_begin = static_cast<std::uint32_t>(i_);
      entry.key_first = static_cast<std::uint32_t>(doc_.pool.size());
      auto key_end = scan_string(s_, i_, doc_.pool, rules_.utf8);
      if (!key_end) return std::unexpected(key_end.error());
      i_ = *key_end;
      // Must be measured before value() runs, since a string value appends to the same pool.
      entry.key_size = static_cast<std::uint32_t>(doc_.pool.size() - entry.key_first);
      entry.key_end = static_cast<std::uint32_t>(i_);
      i_ = skip_space(s_, i_);
      if (i_ >= s_.size()) return fault(FaultKind::end_after_key, s_.size(), s_.size());
      if (s_[i_] != ':') return fault(FaultKind::expected_colon, i_, i_);
      ++i_;
      auto v = value();
      if (!v) return std::unexpected(v.error());
      entry.value = *v;
      pending_entries_.push_back(entry);
    }
    take_members(pending_entries_, mark, doc_.entries, doc_.nodes[node]);
    return {};
  }

  std::expected<std::uint32_t, Fault> number(std::size_t begin) {
    Number n;
    if (auto scanned = scan_number(s_, begin, rules_.leading_zero_ends_number, n); !scanned) {
      return std::unexpected(scanned.error());
    }
    i_ = n.end;
    // A negative zero and negative integers past the signed range are doubles.
    const bool integer = n.integral && !n.overflowed &&
                         !(n.negative && (n.magnitude == 0 || n.magnitude > std::uint64_t{1} << 63));
    // The node starts out unsigned, and the branches below change its kind when the number is
    // negative, fractional or too big.
    const auto node = new_node(Kind::unsigned_integer, begin);
    // This reference holds because no node is added before the method returns.
    auto& out = doc_.nodes[node];
    if (integer && !n.negative) {
      out.number.u64 = n.magnitude;
    } else if (integer) {
      out.kind = Kind::signed_integer;
      // Negates in unsigned arithmetic, which is defined for the whole range: a magnitude of 1
      // becomes all ones, or -1, and 2^63 maps to itself, which is the smallest int64.
      out.number.i64 = static_cast<std::int64_t>(~n.magnitude + 1);
    } else {
      DoubleValue d = to_double(s_.substr(begin, n.end - begin));
      if (d.out_of_range) {
        // Too small reads as zero; too large is refused rather than read as infinite.
        const bool underflow = n.has_exponent ? n.negative_exponent : (n.magnitude == 0 && !n.overflowed);
        if (underflow) d.value = n.negative ? -0.0 : 0.0;
        else if (rules_.refuse_out_of_range) return fault(FaultKind::number_out_of_range, n.end, begin);
      }
      // With refuse_out_of_range off, a literal such as 1e400 arrives here still holding the
      // infinity from to_double.
      out.kind = Kind::floating;
      out.number.f64 = d.value;
    }
    close_node(node);
    return node;
  }

  // A view, so the text must outlive the parser; rules and document are likewise held by
  // reference.
  std::string_view s_;
  const Rules& rules_;
  Document& doc_;
  // The shared reading position. It moves only forward, and only past input that has been
  // accepted.
  std::size_t i_ = 0;
  std::size_t enclosing_ = 0;  // arrays and objects open around the reading position
  // Both pending vectors work as stacks shared by all open containers: each container remembers
  // the size at its start as its mark and cuts back to it on closing.
  std::vector<std::uint32_t> pending_items_;
  std::vector<Entry> pending_entries_;
};

}  // namespace

std::expected<Document, Fault> parse(std::string_view text, const Rules& rules) {
  // Offsets and indexes are stored as 32-bit values, so longer text is refused before anything
  // narrows them.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fault(FaultKind::too_large, 0, 0);
  Document doc;
  // One node per eight bytes is only a starting capacity; denser text makes the vector grow.
  doc.nodes.reserve(text.size() / 8 + 1);
  // The decoded strings are never longer than the text they come from: one allocation instead
  // of a doubling per size reached (a history chunk's megabyte took twenty, each copied).
  doc.pool.reserve(text.size());
  Parser parser(text, rules, doc);
  if (auto r = parser.document(); !r) return std::unexpected(r.error());
  return doc;
}

// The column counts bytes since the last newline, from zero, and a carriage return counts as one.
// In "a\nbc", offset 3 has the newline at 1 before it, so the column is 3 - 1 - 1 = 1. An offset
// past the end is treated as the end.
Position position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_newline = before.rfind('\n');
  Position p;
  for (const char c : before) p.line += c == '\n' ? 1 : 0;
  p.column = last_newline == std::string_view::npos ? before.size() : before.size() - last_newline - 1;
  return p;
}

}  // namespace venlox::text::json
