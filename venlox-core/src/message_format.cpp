/*
 * Turns message text into a tree of FormatNode values and can reduce that tree to its text outside
 * code. parse_message_format cuts the text into lines, lifts out fenced blocks as code nodes and
 * hands the stretches between them to InlineParser. The parser works on code point positions,
 * calls itself for the inside of each emphasis span, and maps positions back to bytes to copy
 * text. Links, mentions and colon tokens get no node of their own: protected_span_end only tells
 * the parser how far to copy them untouched, so a delimiter inside them has no effect.
 * mention_text runs the same parse and then collects the text nodes.
 */
#include "venlox/core/message_format.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "venlox/core/unicode_class.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {
namespace {

// The largest value, so a memo test of the form "entry <= position" fails until a failed search
// has been recorded.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The same five characters parse_message_format looks for before it parses at all. One added here
// has to be added there too, or text holding just that character skips the parser.
bool is_escapable(char32_t c) { return c == '\\' || c == '*' || c == '_' || c == '~' || c == '`'; }
bool is_space(char32_t c) { return text::is_unicode_white_space(c); }
bool is_lower_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether a link or mention may start after `at - 1` (nothing before the range start).
bool span_may_start(const std::u32string& cps, std::size_t begin, std::size_t at) {
  // The range start counts as a boundary even inside emphasis: in "_@bob_" the inner range begins
  // at "@", so the underscore before it is not looked at.
  if (at == begin) return true;
  const char32_t p = cps[at - 1];
  return !(is_alphanumeric(p) || p == '.' || p == '@' || p == '/' || p == '+' || p == '-');
}

// Only the text is folded to lower case, so the prefix must be given in lower case. `at` must not
// exceed `end`, or the unsigned subtraction wraps.
bool ascii_prefix_at(const std::u32string& cps, std::size_t at, std::size_t end, std::string_view prefix) {
  if (end - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char32_t c = cps[at + i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

std::optional<std::size_t> link_end(const std::u32string& cps, std::size_t begin, std::size_t end, std::size_t at) {
  const char32_t c = cps[at];
  if (c != 'h' && c != 'H' && c != 'w' && c != 'W') return std::nullopt;
  if (!span_may_start(cps, begin, at)) return std::nullopt;
  for (std::string_view prefix : {"https://", "http://", "www."}) {
    if (!ascii_prefix_at(cps, at, end, prefix)) continue;
    const std::size_t body = at + prefix.size();
    std::size_t k = body;
    while (k < end) {
      const char32_t x = cps[k];
      if (is_space(x) || x == '<' || x == '>' || x == '"' || x == '\'' || x == '`') break;
      ++k;
    }
    while (k > body && (cps[k - 1] == '*' || cps[k - 1] == '_' || cps[k - 1] == '~')) --k;
    if (k > body) return k;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> mention_end(const std::u32string& cps, std::size_t begin, std::size_t end, std::size_t at) {
  if (cps[at] != '@' || !span_may_start(cps, begin, at)) return std::nullopt;
  // Dots, hyphens and underscores count inside a name but are trimmed from its end: "@a_b." ends
  // after "b", and "@_" is no mention because nothing is left.
  std::size_t k = at + 1;
  while (k < end && (is_alphanumeric(cps[k]) || cps[k] == '_' || cps[k] == '.' || cps[k] == '-')) ++k;
  while (k > at + 1 && (cps[k - 1] == '.' || cps[k - 1] == '-' || cps[k - 1] == '_')) --k;
  if (k > at + 1) return k;
  return std::nullopt;
}

// "<:" shortcode ":" 64 lower-case hex digits ">", the shortcode 2 to 32 of [a-z0-9_].
std::optional<std::size_t> emoji_token_end(const std::u32string& cps, std::size_t end, std::size_t at) {
  if (cps[at] != '<' || at + 1 >= end || cps[at + 1] != ':') return std::nullopt;
  // The scan may take a 33rd character, which is how a name that is too long is told from one of
  // exactly 32. It also keeps the work per "<:" bounded.
  std::size_t k = at + 2;
  while (k < end && k - (at + 2) <= 32 && (is_lower_alnum(cps[k]) || cps[k] == '_')) ++k;
  const std::size_t name = k - (at + 2);
  if (name < 2 || name > 32 || k >= end || cps[k] != ':') return std::nullopt;
  // Steps over the colon and marks the first digit. The digit scan stops at 64, so a 65th digit is
  // found where ">" must stand and the token is refused.
  const std::size_t hash = ++k;
  while (k < end && k - hash < 64 && is_lower_hex(cps[k])) ++k;
  if (k - hash != 64 || k >= end || cps[k] != '>') return std::nullopt;
  return k + 1;
}

// ":" 1 to 64 of [a-z0-9_+-] ":".
std::optional<std::size_t> shortcode_end(const std::u32string& cps, std::size_t end, std::size_t at) {
  if (cps[at] != ':') return std::nullopt;
  std::size_t k = at + 1;
  // As with the emoji name, one character past the limit is read so that 65 is seen as too long.
  // Digits count, so ":30:" in "10:30:45" is a match as well.
  while (k < end && k - (at + 1) <= 64 &&
         (is_lower_alnum(cps[k]) || cps[k] == '_' || cps[k] == '+' || cps[k] == '-'))
    ++k;
  const std::size_t name = k - (at + 1);
  if (name < 1 || name > 64 || k >= end || cps[k] != ':') return std::nullopt;
  return k + 1;
}

// Emphasis delimiters: "*", "**", "_", "__", "~~".
int delimiter_key(char32_t c, std::size_t len) {
  // The result indexes RangeMemo::emphasis, so the keys must stay within 0 to 4 and differ for
  // each delimiter. A single "~" is turned away by open_emphasis before it gets here.
  if (c == '*') return len == 1 ? 0 : 1;
  if (c == '_') return len == 1 ? 2 : 3;
  return 4;
}

FormatNode::Kind delimiter_kind(char32_t c, std::size_t len) {
  if (c == '*') return len == 1 ? FormatNode::Kind::italic : FormatNode::Kind::bold;
  if (c == '_') return len == 1 ? FormatNode::Kind::italic : FormatNode::Kind::underline;
  return FormatNode::Kind::strike;
}

// `at` is the position just after the closer. A "*" before a digit does not close, nor does a "_"
// before a letter or digit, so "_a_b" stays plain text; "~~" has no such limit.
bool closer_follow_ok(const std::u32string& cps, std::size_t end, char32_t c, std::size_t at) {
  if (at >= end) return true;
  if (c == '*') return !is_numeric(cps[at]);
  if (c == '_') return !is_alphanumeric(cps[at]);
  return true;
}

// Searches already known to fail in one inline range: for each emphasis delimiter the
// content start, and for backtick runs of one and two the search start, from which no
// closer exists. A later search starting there or beyond cannot succeed either.
struct RangeMemo {
  std::array<std::size_t, 5> emphasis{kNone, kNone, kNone, kNone, kNone};
  std::array<std::size_t, 3> backticks{kNone, kNone, kNone};
};

// Positions in this class are code point indexes, and `offsets_` translates them to bytes of
// `src_`. The source is held as a view and must outlive the parser; the nodes own copies of their
// text.
class InlineParser {
 public:
  explicit InlineParser(std::string_view src) : src_(src) {
    for (std::size_t i = 0; i < src.size();) {
      std::size_t len = 1;
      cps_.push_back(text::decode_utf8_at(src, i, len));
      offsets_.push_back(i);
      i += len;
    }
    // One extra entry for the end of the text, so a range that ends at cps_.size() can be mapped
    // to bytes like the others.
    offsets_.push_back(src.size());
  }

  std::vector<FormatNode> parse_all() { return parse(0, cps_.size(), 0); }

 private:
  void append(std::string& buf, std::size_t from, std::size_t to) const {
    buf.append(src_.substr(offsets_[from], offsets_[to] - offsets_[from]));
  }
  std::string slice(std::size_t from, std::size_t to) const {
    return std::string(src_.substr(offsets_[from], offsets_[to] - offsets_[from]));
  }

  std::size_t run_length(std::size_t at, std::size_t end) const {
    std::size_t k = at;
    while (k < end && cps_[k] == '`') ++k;
    return k - at;
  }

  // The start of the next run of exactly `len` backticks from `from`, runs of other lengths
  // skipped whole.
  std::optional<std::size_t> matching_run(std::size_t from, std::size_t len, std::size_t end, RangeMemo& memo) const {
    // `len` must be 1 or 2 to stay inside the memo array; code_span_close refuses longer runs
    // first.
    if (memo.backticks[len] <= from) return std::nullopt;
    for (std::size_t j = from; j < end;) {
      if (cps_[j] != '`') {
        ++j;
        continue;
      }
      const std::size_t run = run_length(j, end);
      if (run == len) return j;
      j += run;
    }
    // The memo holds the earliest failed start, since that one also answers for the later starts.
    memo.backticks[len] = std::min(memo.backticks[len], from);
    return std::nullopt;
  }

  // Where the code span opened by the run at `at` closes, if it does; `run` is its length.
  std::optional<std::size_t> code_span_close(std::size_t at, std::size_t run, std::size_t end, RangeMemo& memo) const {
    if (run > 2) return std::nullopt;
    return matching_run(at + run, run, end, memo);
  }

  std::optional<std::size_t> find_closer(char32_t c, std::size_t len, std::size_t begin, std::size_t content,
                                         std::size_t end, RangeMemo& memo) const {
    // This walk has to skip escapes, code spans and protected spans just as parse() does.
    // Otherwise it could pick a closer that parse() would read as ordinary text or as part of a
    // code span.
    std::size_t j = content;
    while (j < end) {
      const char32_t x = cps_[j];
      if (x == '\\' && j + 1 < end && is_escapable(cps_[j + 1])) {
        j += 2;
        continue;
      }
      if (x == '`') {
        const std::size_t run = run_length(j, end);
        auto close = code_span_close(j, run, end, memo);
        j = close ? *close + run : j + run;
        continue;
      }
      if (auto span = protected_span_end(cps_, begin, end, j)) {
        j = *span;
        continue;
      }
      if (x == c) {
        const bool pair = j + 1 < end && cps_[j + 1] == c;
        // A closer needs content before it and no space right before it, so "****" and "**a **"
        // give no bold.
        const bool placed = j != content && !is_space(cps_[j - 1]);
        if (len == 2) {
          if (pair && placed) {
            // With three or more delimiters in a row, the last two are taken. In "***a***" the
            // bold opened at 0 closes at 5 rather than 4, which leaves "*a*" as its content and so
            // an italic inside the bold.
            if (j + 2 < end && cps_[j + 2] == c) {
              ++j;
              continue;
            }
            if (closer_follow_ok(cps_, end, c, j + 2)) return j;
          }
        } else {
          // A single delimiter does not close on half of a pair: in "*a**b*" the pair at 2 is
          // passed over and the italic closes at 5.
          if (pair) {
            j += 2;
            continue;
          }
          if (placed && closer_follow_ok(cps_, end, c, j + 1)) return j;
        }
      }
      ++j;
    }
    return std::nullopt;
  }

  // Parses the range [begin, end) in one pass, gathering plain text in `buf` until a node
  // interrupts it. The memo belongs to this call because its answers hold for this `end` alone; a
  // nested range gets its own.
  std::vector<FormatNode> parse(std::size_t begin, std::size_t end, int depth) const {
    std::vector<FormatNode> out;
    std::string buf;
    RangeMemo memo;
    const auto flush = [&] {
      if (buf.empty()) return;
      out.push_back(FormatNode{FormatNode::Kind::text, std::move(buf), std::nullopt, {}});
      // A moved-from string has no specified content, so it is cleared before it is used again.
      buf.clear();
    };
    std::size_t i = begin;
    while (i < end) {
      const char32_t c = cps_[i];
      if (c == '\\' && i + 1 < end && is_escapable(cps_[i + 1])) {
        // Only the character after the backslash is kept, so "\*" becomes a literal "*".
        append(buf, i + 1, i + 2);
        i += 2;
        continue;
      }
      if (c == '`') {
        const std::size_t run = run_length(i, end);
        if (auto close = code_span_close(i, run, end, memo)) {
          flush();
          out.push_back(FormatNode{FormatNode::Kind::inlineCode, code_span_text(i + run, *close), std::nullopt, {}});
          i = *close + run;
        } else {
          // An unmatched run is copied whole. Going on one character at a time would let its tail
          // be read as a shorter run that could open a span.
          append(buf, i, i + run);
          i += run;
        }
        continue;
      }
      if (auto span = protected_span_end(cps_, begin, end, i)) {
        append(buf, i, *span);
        i = *span;
        continue;
      }
      // The depth test bounds the recursion: at kMaxFormatDepth delimiters fall through and are
      // copied as text.
      if (depth < kMaxFormatDepth && (c == '*' || c == '_' || c == '~')) {
        const std::size_t len = i + 1 < end && cps_[i + 1] == c ? 2 : 1;
        if (auto close = open_emphasis(c, len, begin, i, end, memo)) {
          flush();
          out.push_back(FormatNode{delimiter_kind(c, len), {}, std::nullopt, parse(i + len, *close, depth + 1)});
          i = *close + len;
        } else {
          append(buf, i, i + len);
          i += len;
        }
        continue;
      }
      append(buf, i, i + 1);
      ++i;
    }
    flush();
    return out;
  }

  // The closer of the delimiter at `at`, when it opens emphasis at all.
  std::optional<std::size_t> open_emphasis(char32_t c, std::size_t len, std::size_t begin, std::size_t at,
                                           std::size_t end, RangeMemo& memo) const {
    if (c == '~' && len == 1) return std::nullopt;
    if (at > begin) {
      const char32_t p = cps_[at - 1];
      // Mirrors the rule for closers, so "2*3*4" and "snake_case_name" keep their characters. The
      // "_" test also stops the tail of a longer underscore run from opening.
      if (c == '*' && is_numeric(p)) return std::nullopt;
      if (c == '_' && (is_alphanumeric(p) || p == '_')) return std::nullopt;
    }
    const std::size_t content = at + len;
    if (content >= end || is_space(cps_[content])) return std::nullopt;
    // Without this memo, text with many openers and no closer, such as "*a *a *a", would be
    // searched to its end for each one. Here the first search fails from 1, and the openers with
    // content at 4 and 7 are answered at once.
    auto& known_none = memo.emphasis[delimiter_key(c, len)];
    if (known_none <= content) return std::nullopt;
    auto close = find_closer(c, len, begin, content, end, memo);
    if (!close) known_none = std::min(known_none, content);
    return close;
  }

  std::string code_span_text(std::size_t from, std::size_t to) const {
    const std::size_t n = to - from;
    bool has_other = false;
    for (std::size_t k = from; k < to && !has_other; ++k) has_other = cps_[k] != ' ';
    // One space is dropped from each side when both are there, which allows code that begins or
    // ends with a backtick: "`` `a` ``" yields "`a`". Content made of spaces alone is kept as it
    // is.
    if (n >= 2 && cps_[from] == ' ' && cps_[to - 1] == ' ' && has_other) return slice(from + 1, to - 1);
    return slice(from, to);
  }

  std::string_view src_;
  std::u32string cps_;
  std::vector<std::size_t> offsets_;
};

std::vector<FormatNode> parse_inline_text(std::string_view text) {
  if (text.empty()) return {};
  return InlineParser(text).parse_all();
}

// The info of a fence line, when the line is one.
std::optional<std::string_view> fence_info(std::string_view line) {
  // Drops the carriage return left by a CRLF line end, then blanks on both sides, so an indented
  // fence counts at any depth.
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.size() < 3 || !line.starts_with("```")) return std::nullopt;
  // The info must follow the backticks directly, since a space is not an accepted character:
  // "```cpp" is a fence line, "``` cpp" is not. Nor are "````" and "```a```", because a backtick
  // is refused too. The returned view points into `line`.
  const std::string_view info = line.substr(3);
  for (char ch : info) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '#' ||
                    ch == '+' || ch == '-' || ch == '.' || ch == '_';
    if (!ok) return std::nullopt;
  }
  return info;
}

// The views point into the nodes, which must stay alive and unchanged while `out` is used. Code of
// both kinds is left out.
void collect_text(const std::vector<FormatNode>& nodes, std::vector<std::string_view>& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case FormatNode::Kind::text: out.push_back(n.text); break;
      case FormatNode::Kind::inlineCode:
      case FormatNode::Kind::code: break;
      default: collect_text(n.children, out);
    }
  }
}

}  // namespace

std::string_view format_kind_name(FormatNode::Kind kind) {
  switch (kind) {
    case FormatNode::Kind::text: return "text";
    case FormatNode::Kind::bold: return "bold";
    case FormatNode::Kind::italic: return "italic";
    case FormatNode::Kind::underline: return "underline";
    case FormatNode::Kind::strike: return "strike";
    case FormatNode::Kind::inlineCode: return "inlineCode";
    case FormatNode::Kind::code: return "code";
  }
  return "text";
}

// Both parse() and find_closer() rely on this, which keeps them agreed on which delimiters count.
// On success the result is the position just past the span, and it lies beyond `at`, so callers
// move forward.
std::optional<std::size_t> protected_span_end(const std::u32string& cps, std::size_t begin, std::size_t end,
                                              std::size_t at) {
  if (at >= end) return std::nullopt;
  switch (cps[at]) {
    case 'h':
    case 'H':
    case 'w':
    case 'W': return link_end(cps, begin, end, at);
    case '@': return mention_end(cps, begin, end, at);
    case '<': return emoji_token_end(cps, end, at);
    case ':': return shortcode_end(cps, end, at);
    default: return std::nullopt;
  }
}

std::vector<FormatNode> parse_message_format(std::string_view text) {
  if (text.empty()) return {};
  // Without one of these characters no formatting can arise, so the text becomes a single node,
  // line feeds included.
  if (text.find_first_of("\\*_~`") == std::string_view::npos)
    return {FormatNode{FormatNode::Kind::text, std::string(text), std::nullopt, {}}};

  // Lines as [start, end) byte ranges; a segment of whole lines joined by line feeds is the
  // text between the first line's start and the last line's end.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  // The last line is added even when it is empty, so "a\n" gives two lines and `lines` has at
  // least one entry.
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(start, text.size());
      break;
    }
    lines.emplace_back(start, nl);
    start = nl + 1;
  }
  // `last` is included, and must not be before `first`.
  const auto joined = [&](std::size_t first, std::size_t last) {
    return text.substr(lines[first].first, lines[last].second - lines[first].first);
  };
  const auto line = [&](std::size_t i) { return text.substr(lines[i].first, lines[i].second - lines[i].first); };

  std::vector<FormatNode> out;
  // The line feeds next to a fence belong to neither side: "a\n```\nb\n```\nc" gives text "a",
  // code "b" and text "c".
  const auto add_inline = [&](std::size_t first, std::size_t last_plus_one) {
    if (first >= last_plus_one) return;
    auto nodes = parse_inline_text(joined(first, last_plus_one - 1));
    if (out.empty()) {
      out = std::move(nodes);
      return;
    }
    out.insert(out.end(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
  };
  std::size_t segment = 0;
  for (std::size_t i = 0; i < lines.size();) {
    const auto info = fence_info(line(i));
    if (!info) {
      ++i;
      continue;
    }
    std::size_t close = i + 1;
    while (close < lines.size()) {
      const auto closing = fence_info(line(close));
      // A closing fence carries no info, so a line like "```js" inside a block is part of its
      // content.
      if (closing && closing->empty()) break;
      ++close;
    }
    // If this fence has no closer, no later one has either. The rest, fence line included, is then
    // parsed as inline text from `segment`.
    if (close == lines.size()) break;
    add_inline(segment, i);
    FormatNode code{FormatNode::Kind::code, {}, std::nullopt, {}};
    // An empty block must skip joined(): its end would lie one byte before its start, and the
    // wrapped length would take in the rest of the text.
    if (close > i + 1) code.text = std::string(joined(i + 1, close - 1));
    if (!info->empty()) code.language = std::string(*info);
    out.push_back(std::move(code));
    segment = i = close + 1;
  }
  // When the closing fence was the last line, `segment` equals lines.size() and nothing is added.
  add_inline(segment, lines.size());
  return out;
}

std::string mention_text(std::string_view text) {
  const auto nodes = parse_message_format(text);
  std::vector<std::string_view> pieces;
  collect_text(nodes, pieces);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The line feed keeps pieces from fusing across a node boundary: "@a`x`b" gives "@a" and "b"
    // on separate lines, not the mention "@ab".
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

}  // namespace venlox::core
