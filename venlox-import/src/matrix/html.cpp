/*
 * Turns a Matrix message body into markdown, from its HTML form when that is present and from its
 * plain text otherwise. The HTML is read from left to right: text goes into the buffer of the
 * innermost open element, and closing an element renders that buffer into its parent's.
 * Paragraphs, rows and lists have no buffer and add line feeds or item markers to the current one.
 * The buffers share one count of bytes appended; past a budget set by the input's length,
 * rendering stops and the text gathered so far is kept. A last pass tidies blank lines.
 */
#include "venlox/import/matrix_html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/import/import_text.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/text/hex_digit.hpp"

namespace venlox::import {
namespace {

using venlox::text::decode_utf8_at;
using venlox::text::is_unicode_white_space;

// The https form of a Matrix permalink; what follows it names a user, a room or an event.
constexpr std::string_view kPermalinkPrefix = "https://matrix.to/#/";
constexpr std::string_view kHtmlFormat = "org.matrix.custom.html";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Changes A to Z and nothing else, so the bytes of multi-byte UTF-8 characters pass through as
// they are. Tag and attribute names are lowered here, which lets later comparisons use lower-case
// literals.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_blank(std::string_view s) { return venlox::text::trim_unicode_white_space(s).empty(); }

// The length of the white space at the front.
std::size_t leading_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t length = 0;
    if (!is_unicode_white_space(decode_utf8_at(s, i, length))) break;
    i += length;
  }
  return i;
}

// Where the white space at the end begins (the size when there is none).
std::size_t trailing_white_space_start(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Back to the first byte of the sequence that ends here (at most four bytes long).
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    const char32_t c = decode_utf8_at(s, start, length);
    // If the decoded character does not end exactly at `end`, the bytes stepped back over are not
    // one whole character, and trimming stops instead of cutting into them.
    if (start + length != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return end;
}

std::string_view trim_leading(std::string_view s) { return s.substr(leading_white_space(s)); }
std::string_view trim_trailing(std::string_view s) { return s.substr(0, trailing_white_space_start(s)); }
std::string_view trim(std::string_view s) { return venlox::text::trim_unicode_white_space(s); }

// The offset of the first white-space character, or the size.
std::size_t first_white_space(std::string_view s, std::size_t from = 0) {
  std::size_t i = from;
  while (i < s.size()) {
    std::size_t length = 0;
    if (is_unicode_white_space(decode_utf8_at(s, i, length))) return i;
    i += length;
  }
  return s.size();
}

// ---- character references ----

std::optional<char32_t> numeric_reference(std::string_view name) {
  // Takes what stands between "&" and ";": "#65" and "#x41" both give 65, the letter A. An empty
  // result leaves the reference in the text as it was written.
  if (name.empty() || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit = 0;
    if (is_ascii_digit(c)) digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so the 64-bit value cannot overflow however many digits follow.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // Surrogates and values past 0x10FFFF have no UTF-8 form; zero is refused along with them.
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string_view> named_reference(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamed = {{
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "},
  }};
  for (const auto& [key, value] : kNamed) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Decodes in one pass and does not look again at what it has written: "&amp;lt;" becomes the text
// "&lt;", not "<".
std::string decode_html_entities(std::string_view text) {
  // A reference is at most this long, "&" and ";" included.
  constexpr std::size_t kLongestReference = 12;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // `semi` counts from the "&", not from the start of the text. For "&lt;" it is 3, the name is
    // the 2 characters after the "&", and reading goes on 4 past it. The short window also keeps a
    // text full of bare "&" from being searched to its end for each one.
    const std::size_t semi = text.substr(amp, kLongestReference).find(';');
    if (semi != std::string_view::npos) {
      const std::string_view name = text.substr(amp + 1, semi - 1);
      if (const auto named = named_reference(name)) {
        out.append(*named);
        i = amp + semi + 1;
        continue;
      }
      if (const auto code = numeric_reference(name)) {
        venlox::text::append_utf8(out, *code);
        i = amp + semi + 1;
        continue;
      }
    }
    // Just the "&" is given out as text, so a reference right behind it is still found: "&&lt;"
    // becomes "&<".
    out += '&';
    i = amp + 1;
  }
  return out;
}

// Cuts trailing spaces, lets a run of blank lines count as one and strips line feeds from both
// ends, while lines inside a code fence are copied untouched: "a\n\n\n\nb  " becomes "a\n\nb".
// Indentation is kept, since nested list items depend on it. A quote's content is tidied here
// before the whole result is, so quoted text passes through more than once.
std::string tidy_markdown_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t blank_run = 0;
  bool in_fence = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (in_fence) {
      out.append(line);
      out += '\n';
      blank_run = 0;
      if (trim(line) == "```") in_fence = false;
    } else {
      const std::size_t first = line.find_first_not_of(' ');
      const std::size_t last = line.find_last_not_of(' ');
      // The line's length without the spaces around it, zero meaning blank. The space is the one
      // character that counts here, so a line holding a tab is not blank.
      const std::size_t t_size = first == std::string_view::npos ? 0 : last - first + 1;
      if (t_size == 0) {
        ++blank_run;
        if (blank_run == 1) out += '\n';
      } else {
        // A language may follow the backticks, so the start of the line is enough to open a fence;
        // closing one takes a line of three backticks and nothing else.
        if (t_size >= 3 && line.substr(first).starts_with("```")) in_fence = true;
        out.append(line.substr(0, last + 1));
        out += '\n';
        blank_run = 0;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::size_t first = out.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('\n');
  return out.substr(first, last - first + 1);
}

// ---- the scan's state ----

// A piece of markdown being built, and whether it holds anything but white space yet (kept as
// it grows, so that no step has to look at the whole of it again).
// Every byte appended is counted in `written` (the conversion's whole work: a closed element's
// markdown is copied into its parent, so nesting multiplies it).
struct Buffer {
  std::string text;
  bool inked = false;
  // Has to be set before the first append or line feed, since both write through it.
  std::size_t* written = nullptr;

  void append(std::string_view s) {
    if (!inked && !is_blank(s)) inked = true;
    text.append(s);
    *written += s.size();
  }
  void append_line_feed() {
    text += '\n';
    ++*written;
  }
  // False for an empty buffer, so callers test for that case themselves.
  bool ends_with_space_or_line_feed() const { return !text.empty() && (text.back() == ' ' || text.back() == '\n'); }
};

enum class ElementKind : std::uint8_t { marker, inline_code, preformatted, link, blockquote, heading };

struct OpenElement {
  ElementKind kind = ElementKind::marker;
  std::string_view marker;            // for a marker: "**", "*", "~~" or "__"
  std::optional<std::string> target;  // a link's href; a code block's language
  std::string name;                   // the tag that opened it
  Buffer buffer;
};

// One open list. open_list_item takes `counter` and then steps it, and since each level has its
// own, an inner list does not disturb the outer numbering.
struct ListLevel {
  bool ordered = false;
  std::uint32_t counter = 1;  // the next number; wraps past 4294967295
};

// The three elements whose content is dropped whole.
enum class Skipped : std::uint8_t { style, script, mx_reply };

std::optional<Skipped> skipped_kind(std::string_view name) {
  if (name == "style") return Skipped::style;
  if (name == "script") return Skipped::script;
  if (name == "mx-reply") return Skipped::mx_reply;
  return std::nullopt;
}

// One tag as read by parse_tag. Its name and attribute names are in lower case, attribute values
// have their character references decoded, and repeated attributes are kept in order.
struct HtmlTag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool is_closing = false;
  bool is_self_closing = false;
};

// Of several attributes with the same name the first wins. The view points into `tag` and lasts no
// longer than it.
std::optional<std::string_view> find_attribute(const HtmlTag& tag, std::string_view name) {
  for (const auto& [key, value] : tag.attributes) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Reads the text between "<" and ">". For "br /" the trailing slash sets is_self_closing and is
// removed before the name is cut out, leaving "br"; for "/a" the leading slash sets is_closing.
// Nothing is returned when no name is left, and the caller then drops the tag.
std::optional<HtmlTag> parse_tag(std::string_view inner) {
  HtmlTag tag;
  tag.is_closing = inner.starts_with('/');
  inner.remove_prefix(std::min(inner.find_first_not_of('/'), inner.size()));
  inner = trim_trailing(inner);
  tag.is_self_closing = !inner.empty() && inner.back() == '/';
  while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  const std::size_t name_end = first_white_space(inner);
  if (name_end == 0) return std::nullopt;
  tag.name = ascii_lower(inner.substr(0, name_end));
  std::string_view rest = trim_leading(inner.substr(name_end));
  while (!rest.empty()) {
    std::size_t key_end = 0;
    while (key_end < rest.size()) {
      std::size_t length = 0;
      const char32_t c = decode_utf8_at(rest, key_end, length);
      if (c == U'=' || is_unicode_white_space(c)) break;
      key_end += length;
    }
    std::string key = ascii_lower(rest.substr(0, key_end));
    rest = trim_leading(rest.substr(key_end));
    std::string value;
    // An attribute without "=" is kept with an empty value, which is not the same as being absent:
    // find_attribute still finds it.
    if (rest.starts_with('=')) {
      rest = trim_leading(rest.substr(1));
      if (!rest.empty()) {
        std::string_view raw;
        if (rest[0] == '"' || rest[0] == '\'') {
          const std::size_t close = rest.find(rest[0], 1);
          // An unclosed quote takes the rest of the tag as the value. This can happen although
          // tag_end pairs quotes, because tag_end also counts a quote inside a name, as in "b'c
          // d='e".
          if (close == std::string_view::npos) {
            raw = rest.substr(1);
            rest = {};
          } else {
            raw = rest.substr(1, close - 1);
            rest = rest.substr(close + 1);
          }
        } else {
          const std::size_t end = first_white_space(rest);
          raw = rest.substr(0, end);
          rest = rest.substr(end);
        }
        // Decoded after the value has been cut out, so a "&quot;" inside it cannot end it early.
        value = decode_html_entities(raw);
        rest = trim_leading(rest);
      }
    }
    if (!key.empty()) {
      tag.attributes.emplace_back(std::move(key), std::move(value));
    } else if (!rest.empty() && rest[0] != '=') {
      // A stray "=value" takes the next character with it.
      std::size_t length = 0;
      decode_utf8_at(rest, 0, length);
      rest.remove_prefix(length);
    }
  }
  return tag;
}

// The language of a code block's "class": the first "language-..." piece, when its rest is a
// plain name; later pieces are not tried.
std::optional<std::string> language_from_class(std::string_view value) {
  std::size_t at = 0;
  while (at < value.size()) {
    at += leading_white_space(value.substr(at));
    if (at >= value.size()) break;
    const std::size_t end = first_white_space(value, at);
    const std::string_view piece = value.substr(at, end - at);
    if (piece.size() > 8 && piece.starts_with("language-")) {
      const std::string_view language = piece.substr(9);
      // The name is written straight after the opening backticks, so a character that could
      // disturb the fence line, such as a backtick, is not let through. "language-c++" gives
      // "c++"; a bare "language-" gives nothing.
      const bool plain = !language.empty() && std::all_of(language.begin(), language.end(), [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '+' || c == '#' || c == '.' || c == '-';
      });
      if (plain) return std::string(language);
      return std::nullopt;
    }
    at = end;
  }
  return std::nullopt;
}

// An ordered list's first number: decimal digits with at most one "+" before them, within 32
// bits; anything else starts at 1.
std::uint32_t list_start(std::optional<std::string_view> value) {
  if (!value) return 1;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 1;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return 1;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Tested digit by digit, which also keeps `n` from overflowing: "4294967295" is accepted and
    // "4294967296" gives 1.
    if (n > 0xFFFFFFFFu) return 1;
  }
  return static_cast<std::uint32_t>(n);
}

// Puts the marker inside the white space at either end, since markdown does not take "** bold **"
// as emphasis: " bold " has lead 1 and tail 5 and becomes " **bold** ". Blank content is returned
// without markers, as there would be nothing between them to emphasize.
std::string wrap_with_marker(std::string_view marker, const Buffer& content) {
  if (!content.inked) return content.text;
  const std::string_view c = content.text;
  const std::size_t lead = leading_white_space(c);
  const std::size_t tail = trailing_white_space_start(c);
  std::string out;
  out.reserve(c.size() + 2 * marker.size());
  out.append(c.substr(0, lead));
  out.append(marker);
  out.append(c.substr(lead, tail - lead));
  out.append(marker);
  out.append(c.substr(tail));
  return out;
}

// Undoes backslash escapes for the comparison in render_link; the result itself is not put into
// the output. A backslash before another character, or at the end, stays.
std::string unescape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] == '\\' && (next == '\\' || next == '*' || next == '_' || next == '~' || next == '`')) ++i;
    out += text[i];
  }
  return out;
}

// "%" and two hexadecimal digits (or "+" and one) become that byte; any other "%" stays.
// Not text::percent_decode: the "%+X" form belongs to permalinks read here and nowhere else.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow: "%40" becomes "@" (4 * 16 + 0 = 64), while a "%4" at the
    // end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = venlox::text::hex_digit_value(text[i + 1]);
      const int low = venlox::text::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
      if (text[i + 1] == '+' && low >= 0) {
        out += static_cast<char>(low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Chooses the text for a link. A permalink to a user becomes a mention, another permalink becomes
// its own text, a web or mail link becomes "text (target)", and a target of another kind, or none,
// leaves the text alone.
std::string render_link(const OpenElement& element, const std::map<std::string, std::string>& user_names) {
  const std::string_view t = trim(element.buffer.text);
  if (!element.target || is_blank(*element.target)) return std::string(t);
  const std::string_view h = trim(*element.target);
  if (h.starts_with(kPermalinkPrefix)) {
    std::string_view rest = h.substr(kPermalinkPrefix.size());
    // A query after "?" is not part of the id. Without one, find gives npos and substr keeps the
    // whole rest.
    rest = rest.substr(0, rest.find('?'));
    // Percent-decoding can yield arbitrary bytes, so the result is made valid UTF-8 before it is
    // looked up or shown.
    const std::string decoded = venlox::text::utf8_lossy(percent_decode(rest));
    if (decoded.starts_with('@')) {
      const auto named = user_names.find(decoded);
      // A name from `user_names` comes before the link's own text. Leading "@" signs are taken off
      // because one is put in front below: "@Ann" and "Ann" both give "@Ann". If nothing is left,
      // the decoded id is shown.
      std::string_view name = trim(named != user_names.end() ? std::string_view(named->second) : t);
      name.remove_prefix(std::min(name.find_first_not_of('@'), name.size()));
      if (!name.empty()) return "@" + std::string(name);
      return decoded;
    }
    // A permalink without text goes on to the web case below, which shows the address itself.
    if (!t.empty()) return std::string(t);
  }
  const bool web = (h.starts_with("https://") && h.size() >= 8) || (h.starts_with("http://") && h.size() >= 7);
  const bool mail = h.starts_with("mailto:") && h.size() >= 7;
  if (web || mail) {
    const std::string_view u = mail ? h.substr(7) : h;
    if (t.empty()) return std::string(h);
    // Outside code the link text was escaped when it was added, so an address holding "_" could
    // differ from its own target. Without the unescaping, and without `u` leaving off "mailto:",
    // such a link would show its address twice.
    const std::string plain = unescape_markdown(t);
    if (plain == u || plain == h) return std::string(h);
    return std::string(t) + " (" + std::string(h) + ")";
  }
  return std::string(t);
}

// Line feeds turn into spaces to keep the code on one line. A backtick inside calls for the longer
// delimiter: a`b becomes "`` a`b ``". Blank content is returned bare.
std::string render_inline_code(const Buffer& content) {
  std::string code = content.text;
  std::replace(code.begin(), code.end(), '\n', ' ');
  if (is_blank(code)) return code;
  if (code.find('`') != std::string::npos) return "`` " + code + " ``";
  return "`" + code + "`";
}

// The line feeds around the fence put it on lines of its own, and tidy_markdown_lines later
// reduces any surplus. Those at the end of the code are dropped, so no empty lines stand before
// the closing fence.
std::string render_preformatted(const OpenElement& element) {
  std::string_view code = element.buffer.text;
  while (code.ends_with('\n')) code.remove_suffix(1);
  std::string out = "\n```";
  if (element.target) out += *element.target;
  out += '\n';
  // Three backticks inside would end the fence early.
  for (std::size_t i = 0; i < code.size();) {
    if (code.substr(i, 3) == "```") {
      out += "` ` `";
      i += 3;
    } else {
      out += code[i++];
    }
  }
  out += "\n```\n";
  return out;
}

// Tidying first strips the line feeds that a rendered inner quote begins and ends with, so "> x"
// inside another quote becomes "> > x". A blank line becomes "> ", whose trailing space a later
// tidying cuts. An empty quote leaves just a paragraph break.
std::string render_blockquote(const Buffer& content) {
  const std::string quoted = tidy_markdown_lines(content.text);
  if (quoted.empty()) return "\n\n";
  std::string out = "\n";
  std::size_t start = 0;
  while (true) {
    const std::size_t end = quoted.find('\n', start);
    out += "> ";
    out.append(quoted, start, end == std::string::npos ? std::string::npos : end - start);
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Converts one body; its state is not reset, so an object serves one run(). `open_` is a stack
// whose last element receives text, `skipped_` is non-empty while content is being dropped, and
// `lists_` tracks numbering and depth apart from `open_`, because list tags have no buffer. The
// HTML and the name map are borrowed and have to outlive the object.
class HtmlConverter {
 public:
  HtmlConverter(std::string_view html, const std::map<std::string, std::string>& user_names)
      : html_(html), user_names_(user_names), most_written_(kMatrixMarkdownWorkPerByte * html.size() + kMatrixMarkdownWorkFloor) {
    // Points into this object, as the counter of each open element does; a copied or moved
    // converter would go on counting in the old one.
    output_.written = &written_;
  }

  std::string run() {
    std::size_t i = 0;
    while (i < html_.size()) {
      if (written_ > most_written_) return finish_over_budget();
      if (html_[i] != '<') {
        const std::size_t next = std::min(html_.find('<', i), html_.size());
        // References are decoded after the text has been cut at "<", so "&lt;b&gt;" yields the
        // characters "<b>" as text and not a tag.
        if (skipped_.empty()) append_text(decode_html_entities(html_.substr(i, next - i)));
        i = next;
        continue;
      }
      if (html_.substr(i).starts_with("<!--")) {
        // The search starts at the "<", so "<!-->" already is a whole comment. Without an end, the
        // rest of the body is dropped and the elements still open are closed below.
        const std::size_t end = html_.find("-->", i);
        if (end == std::string_view::npos) break;
        i = end + 3;
        continue;
      }
      // A "<" before another character, as in "1 < 2", is text. So is one whose tag does not end;
      // reading then goes on with the very next character.
      if (i + 1 < html_.size() && (html_[i + 1] == '/' || is_ascii_letter(html_[i + 1]))) {
        if (const auto close = tag_end(i)) {
          // A tag without a name, such as "</>", is passed over and leaves nothing in the output.
          if (auto tag = parse_tag(html_.substr(i + 1, *close - i - 1))) handle(*tag);
          i = *close + 1;
          continue;
        }
      }
      if (skipped_.empty()) append_text("<");
      ++i;
    }
    // Elements left open end with the body, innermost first, so each is rendered into its parent
    // before the parent itself is.
    while (!open_.empty()) {
      if (written_ > most_written_) return finish_over_budget();
      close_top();
    }
    return tidy_markdown_lines(output_.text);
  }

 private:
  // A body whose markdown has grown past its budget keeps what it has, in document order (each
  // element's text follows its parent's), without rendering the elements still open.
  std::string finish_over_budget() {
    for (const OpenElement& element : open_) output_.text += element.buffer.text;
    open_.clear();
    return tidy_markdown_lines(output_.text);
  }

  // The reference holds until `open_` next changes, since a push or pop may move or destroy the
  // buffer.
  Buffer& current() { return open_.empty() ? output_ : open_.back().buffer; }
  bool inside_code() const { return code_depth_ > 0; }

  void append_text(std::string_view text) { append_html_text(current(), text, inside_code()); }

  // Code text is stored as it is. Elsewhere a run of white space shrinks to one space and the
  // result is escaped: "a \n b" becomes "a b".
  static void append_html_text(Buffer& buffer, std::string_view text, bool raw) {
    if (raw) {
      buffer.append(text);
      return;
    }
    std::string collapsed;
    collapsed.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      std::size_t length = 0;
      const char32_t c = decode_utf8_at(text, i, length);
      // A no-break space is Unicode white space too, but it is kept as a character of its own and
      // does not merge with its neighbours.
      if (c != 0xA0 && is_unicode_white_space(c)) {
        // While nothing is collected yet, the end of the buffer decides: after the line feed of a
        // "br", the space in " b" is dropped and the line does not begin with it.
        const bool after_space = collapsed.empty() ? (buffer.text.empty() || buffer.ends_with_space_or_line_feed())
                                                   : collapsed.back() == ' ';
        if (!after_space) collapsed += ' ';
      } else {
        collapsed.append(text.substr(i, length));
      }
      i += length;
    }
    buffer.append(escape_markdown_text(collapsed));
  }

  // Tops up rather than adds: text ending in one line feed gets one more when `count` is 2, so
  // "</p><p>" asks twice for a paragraph break and yields one. Before the first visible text
  // nothing is added, so block tags put no break at the start of a buffer.
  static void ensure_trailing_newlines(Buffer& buffer, std::size_t count) {
    if (!buffer.inked) return;
    std::size_t present = 0;
    for (auto it = buffer.text.rbegin(); it != buffer.text.rend() && *it == '\n' && present < count; ++it) ++present;
    for (; present < count; ++present) buffer.append_line_feed();
  }

  // The ">" that ends the tag opened by the "<" at `open`: the first one outside quotes, a
  // quote running from a quote character to the next of the same kind. A scan that runs to
  // the end marks where it went (position and quote state), so that a later scan reaching
  // the same place in the same state stops at once: with three states, no position is passed
  // by more than three failing scans, and a body of unclosed "<a'" costs linear time.
  std::optional<std::size_t> tag_end(std::size_t open) {
    std::uint8_t state = 0;  // 0 outside, 1 inside '"', 2 inside '\''
    const std::size_t from = open + 1;
    std::size_t p = from;
    for (; p < html_.size(); ++p) {
      // Each byte of `dead_ends_` has one bit per state (1, 2 and 4). A set bit means that an
      // earlier scan passed here in this state and found no end, so this one would not either.
      if (!dead_ends_.empty() && (dead_ends_[p] & (1u << state)) != 0) break;
      const char c = html_[p];
      if (state == 0) {
        if (c == '>') return p;
        if (c == '"') state = 1;
        else if (c == '\'') state = 2;
      } else if ((state == 1 && c == '"') || (state == 2 && c == '\'')) {
        state = 0;
      }
    }
    // Allocated at the first failure, so a body whose tags all end needs no table.
    if (dead_ends_.empty()) dead_ends_.assign(html_.size(), 0);
    // Reads the same characters again up to where the scan stopped, marking each position with the
    // state in which it was reached. Both loops have to change state in the same way, or the marks
    // would stop later scans wrongly. In "<a'" the "a" and the quote are marked with state 0, and
    // what follows the quote with state 2.
    state = 0;
    for (std::size_t q = from; q < p; ++q) {
      dead_ends_[q] = static_cast<std::uint8_t>(dead_ends_[q] | (1u << state));
      const char c = html_[q];
      if (state == 0) {
        if (c == '"') state = 1;
        else if (c == '\'') state = 2;
      } else if ((state == 1 && c == '"') || (state == 2 && c == '\'')) {
        state = 0;
      }
    }
    return std::nullopt;
  }

  // While content is being dropped, just the three skipped names are looked at, and a closing tag
  // counts when it matches the innermost one: in "<mx-reply><style></mx-reply>" the last tag
  // changes nothing, because "style" is still open.
  void handle(const HtmlTag& tag) {
    if (!skipped_.empty()) {
      const auto kind = skipped_kind(tag.name);
      if (tag.is_closing) {
        if (kind && *kind == skipped_.back()) skipped_.pop_back();
      } else if (!tag.is_self_closing && kind) {
        skipped_.push_back(*kind);
      }
      return;
    }
    if (tag.is_closing) close_element(tag.name);
    else open_element(tag);
  }

  // Block tags act on the current buffer and return, skipped ones start the dropping of content,
  // and links, emphasis, code, quotes and headings get an OpenElement with a buffer of its own.
  // `buffer` is not used after the push onto `open_`, which could move what it refers to.
  void open_element(const HtmlTag& tag) {
    const std::string_view name = tag.name;
    Buffer& buffer = current();
    if (name == "p") return ensure_trailing_newlines(buffer, 2);
    if (name == "br") return buffer.append_line_feed();
    if (name == "hr") {
      ensure_trailing_newlines(buffer, 1);
      buffer.append("---");
      return ensure_trailing_newlines(buffer, 1);
    }
    if (name == "tr" || name == "div" || name == "table" || name == "details" || name == "summary" || name == "caption") {
      return ensure_trailing_newlines(buffer, 1);
    }
    if (name == "td" || name == "th") {
      // Cells of a row are parted by one space; a first cell that finds an empty buffer or a line
      // feed gets none.
      if (!buffer.text.empty() && !buffer.ends_with_space_or_line_feed()) buffer.append(" ");
      return;
    }
    if (name == "ul" || name == "ol") {
      ensure_trailing_newlines(buffer, 1);
      const ListLevel level{name == "ol", name == "ol" ? list_start(find_attribute(tag, "start")) : 1};
      // Levels past the limit are just counted. close_element pays off that count first, so the
      // closing tag of a list that was not stored does not remove an outer one.
      if (lists_.size() < kMatrixMostListLevels) lists_.push_back(level);
      else ++lists_beyond_limit_;
      return;
    }
    if (name == "li") return open_list_item(buffer);
    if (name == "img") {
      // The title stands in for a missing "alt". An empty "alt" is present, so the image then
      // leaves no text.
      auto text = find_attribute(tag, "alt");
      if (!text) text = find_attribute(tag, "title");
      if (text && !is_blank(*text)) append_text(*text);
      return;
    }
    if (const auto kind = skipped_kind(name)) {
      // A self-closing form has no content and no closing tag to come, so starting to skip for it
      // would drop what follows.
      if (!tag.is_self_closing) skipped_.push_back(*kind);
      return;
    }
    if (tag.is_self_closing) return;
    // In "<pre><code class="language-cpp">" the inner tag just hands its language to the code
    // block. It opens no element, so the "</code>" that follows finds none of that name there and
    // is ignored.
    if (name == "code" && inside_code()) {
      if (!open_.empty() && open_.back().kind == ElementKind::preformatted && !open_.back().target) {
        if (const auto value = find_attribute(tag, "class")) open_.back().target = language_from_class(*value);
      }
      return;
    }
    OpenElement element;
    element.buffer.written = &written_;
    element.name = tag.name;
    if (name == "a") {
      element.kind = ElementKind::link;
      if (const auto href = find_attribute(tag, "href")) element.target = std::string(*href);
    } else if (name == "b" || name == "strong") {
      element.marker = "**";
    } else if (name == "i" || name == "em" || name == "cite") {
      element.marker = "*";
    } else if (name == "s" || name == "del" || name == "strike") {
      element.marker = "~~";
    } else if (name == "u" || name == "ins") {
      element.marker = "__";
    } else if (name == "pre") {
      element.kind = ElementKind::preformatted;
    } else if (name == "blockquote") {
      element.kind = ElementKind::blockquote;
    } else if (name == "h1" || name == "h2" || name == "h3" || name == "h4" || name == "h5" || name == "h6") {
      element.kind = ElementKind::heading;
    } else if (name == "code") {
      element.kind = ElementKind::inline_code;
    } else {
      return;  // span, font and every other tag: their text flows on as if they were not there
    }
    // Past this depth the tag is ignored and its text goes to the innermost open element. The test
    // stands before the increment of `code_depth_`, because close_top lowers that count just for
    // elements that were stored.
    if (open_.size() >= kMatrixMostOpenElements) return;
    if (element.kind == ElementKind::inline_code || element.kind == ElementKind::preformatted) ++code_depth_;
    open_.push_back(std::move(element));
  }

  void open_list_item(Buffer& buffer) {
    // Two spaces of indentation for each list around the current one: an item in a second-level
    // list begins with "  - ". An item outside a list is treated as one of an unordered list at
    // the top level.
    const std::size_t depth = lists_.empty() ? 0 : lists_.size() - 1;
    std::string marker = "- ";
    if (!lists_.empty() && lists_.back().ordered) {
      marker = std::to_string(lists_.back().counter) + ". ";
      ++lists_.back().counter;
    }
    ensure_trailing_newlines(buffer, 1);
    buffer.append(std::string(2 * depth, ' '));
    buffer.append(marker);
  }

  void close_element(std::string_view name) {
    if (name == "p") return ensure_trailing_newlines(current(), 2);
    if (name == "div" || name == "tr" || name == "li" || name == "table" || name == "details" || name == "summary" ||
        name == "caption") {
      return ensure_trailing_newlines(current(), 1);
    }
    if (name == "ul" || name == "ol") {
      if (lists_beyond_limit_ > 0) --lists_beyond_limit_;
      else if (!lists_.empty()) lists_.pop_back();
      return ensure_trailing_newlines(current(), 1);
    }
    // At most kMatrixMostOpenElements to look through.
    const auto found = std::find_if(open_.rbegin(), open_.rend(), [&](const OpenElement& e) { return e.name == name; });
    if (found == open_.rend()) return;
    // The number of elements outside the one found. With b, i and a open, "</i>" finds index 1 and
    // leaves 1, so a and i are both closed, and a later "</a>" matches nothing. Past the budget
    // the loop stops early and leaves the rest to finish_over_budget.
    const std::size_t remaining = static_cast<std::size_t>(open_.rend() - found) - 1;
    while (open_.size() > remaining && written_ <= most_written_) close_top();
  }

  // The element leaves the stack before it is rendered, so that current() is its parent. Its
  // markdown is appended without another escaping, since the text inside was dealt with when it
  // was added.
  void close_top() {
    OpenElement element = std::move(open_.back());
    open_.pop_back();
    if (element.kind == ElementKind::inline_code || element.kind == ElementKind::preformatted) --code_depth_;
    current().append(render(element));
  }

  std::string render(const OpenElement& element) const {
    switch (element.kind) {
      case ElementKind::marker: return wrap_with_marker(element.marker, element.buffer);
      case ElementKind::inline_code: return render_inline_code(element.buffer);
      case ElementKind::preformatted: return render_preformatted(element);
      case ElementKind::heading: return "\n" + wrap_with_marker("**", element.buffer) + "\n";
      case ElementKind::blockquote: return render_blockquote(element.buffer);
      case ElementKind::link: return render_link(element, user_names_);
    }
    return {};
  }

  std::string_view html_;
  const std::map<std::string, std::string>& user_names_;
  Buffer output_;
  std::vector<OpenElement> open_;
  std::vector<Skipped> skipped_;
  std::vector<ListLevel> lists_;
  std::size_t lists_beyond_limit_ = 0;  // list levels opened past the limit, closed first
  std::size_t code_depth_ = 0;          // open inline code and code blocks
  std::vector<std::uint8_t> dead_ends_; // per position, the quote states a failed tag scan passed in
  std::size_t written_ = 0;
  // Grows with the input's length from a fixed floor, so a very short body still has room.
  std::size_t most_written_;
};

// Null when the content is no object, the key is missing or the value is not a string, so callers
// need a single test. The pointer leads into `content` and lasts no longer than it.
const std::string* string_member(const api::ordered_json& content, std::string_view key) {
  if (!content.is_object()) return nullptr;
  const auto it = content.find(key);
  if (it == content.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The body without the quoted lines a client puts before a reply.
std::string_view without_reply_fallback(std::string_view body) {
  std::string_view rest = body;
  // Each turn takes off one line beginning with ">", and the line feeds before the answer go after
  // that: "> hi\n\nyes" becomes "yes".
  while (!rest.empty() && rest[0] == '>') {
    const std::size_t line_feed = rest.find('\n');
    if (line_feed == std::string_view::npos) return body;  // every line was a quote
    rest.remove_prefix(line_feed + 1);
  }
  rest.remove_prefix(std::min(rest.find_first_not_of('\n'), rest.size()));
  return rest;
}

}  // namespace

// Keeps the line structure: each line is escaped on its own and the line feeds are copied, so
// "a\n" comes out with its final line feed.
std::string matrix_plain_body_to_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out += escape_markdown_text(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The HTML is taken when the format matches and the formatted body is not empty; a conversion that
// then comes out empty does not bring the plain body back. A missing "body" is treated as an empty
// text.
std::string matrix_html_to_markdown(const MatrixBodyInput& input) {
  const std::string* format = string_member(input.content, "format");
  const std::string* formatted = string_member(input.content, "formatted_body");
  if (format && *format == kHtmlFormat && formatted && !formatted->empty()) {
    return HtmlConverter(*formatted, input.matrix_user_names).run();
  }
  const std::string* body = string_member(input.content, "body");
  std::string_view text = body ? std::string_view(*body) : std::string_view();
  // In HTML the quoted message sits in "mx-reply" and is dropped there. In plain text it is known
  // by its leading "> ", and just in replies, so an ordinary message that opens with a quote keeps
  // it.
  if (input.in_reply_to && text.size() >= 2 && text.starts_with("> ")) text = without_reply_fallback(text);
  return matrix_plain_body_to_markdown(text);
}

}  // namespace venlox::import
