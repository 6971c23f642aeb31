/*
 * Turns the text of a Slack message into Markdown. slack_mrkdwn_to_markdown sets aside all from
 * the first triple backtick, then walks the rest from one <...> token to the next: tokens go to
 * render_token, the stretches between them to convert_slack_inline, which doubles paired "*" and
 * "~" outside inline code. Entities are decoded only after the text has been split, so an escaped
 * "&lt;" is not taken for the start of a token.
 */
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/unicode_class.hpp"
#include "venlox/import/slack_mrkdwn.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

// Scans left to right and does not look at inserted text again. `from` must not be empty: find
// would hit the same place each time and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The characters of a text with their byte offsets (invalid bytes stand for themselves as
// U+FFFD, which is neither white space nor alphanumeric).
struct Characters {
  std::vector<char32_t> points;
  std::vector<std::size_t> ends;  // byte offset just past each character
};

Characters characters_of(std::string_view text) {
  Characters out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    char32_t c = venlox::text::decode_utf8_at(text, i, length);
    if (length <= 1 && static_cast<unsigned char>(text[i]) >= 0x80) c = 0xFFFD;
    out.points.push_back(c);
    // A length of 0 still moves one byte on, so the loop ends on any input.
    i += length == 0 ? 1 : length;
    out.ends.push_back(i);
  }
  return out;
}

bool is_alnum(char32_t c) { return venlox::core::is_alphanumeric(c); }
bool is_space(char32_t c) { return venlox::text::is_unicode_white_space(c); }

// Each marker that opens or closes a pair is doubled; unpaired ones stay single.
std::string double_paired_marker(std::string_view text, char marker) {
  if (text.find(marker) == std::string_view::npos) return std::string(text);
  const Characters chars = characters_of(text);
  const std::size_t n = chars.points.size();
  const char32_t d = static_cast<char32_t>(marker);
  std::vector<bool> doubled(n, false);
  std::size_t i = 0;
  while (i < n) {
    // An opener does not follow a letter or digit, has neither white space nor the same marker
    // after it, and leaves room for a closer. So "2*3*4" has none, while "*a*" becomes "**a**".
    const bool opens = chars.points[i] == d && (i == 0 || !is_alnum(chars.points[i - 1])) && i + 1 < n &&
                       !is_space(chars.points[i + 1]) && chars.points[i + 1] != d && i + 2 < n;
    if (!opens) {
      ++i;
      continue;
    }
    std::size_t close = n;
    // Starting at i + 2 keeps at least one character between the pair. In "*a *b*" the second
    // marker follows a space and cannot close, so the last one does: "**a *b**".
    for (std::size_t j = i + 2; j < n; ++j) {
      if (chars.points[j] == d && !is_space(chars.points[j - 1]) && (j + 1 == n || !is_alnum(chars.points[j + 1]))) {
        close = j;
        break;
      }
    }
    if (close == n) {
      ++i;
      continue;
    }
    doubled[i] = true;
    doubled[close] = true;
    // A closer is used up and cannot open the next pair.
    i = close + 1;
  }
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t begin = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Copies the original bytes, not the decoded points, so invalid input passes through
    // unchanged.
    out.append(text.substr(begin, chars.ends[k] - begin));
    if (doubled[k]) out += marker;
    begin = chars.ends[k];
  }
  return out;
}

// Text outside tokens: inline code (between single backticks) is only decoded.
std::string convert_slack_inline(std::string_view text) {
  std::string out;
  std::size_t piece = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t tick = text.find('`', start);
    const std::string_view part = text.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
    // Each backtick flips the parity, odd pieces being code. After an unpaired last backtick the
    // rest of the text counts as code.
    if (piece % 2 == 0) {
      out += decode_slack_entities(double_paired_marker(double_paired_marker(part, '*'), '~'));
    } else {
      out += decode_slack_entities(part);
    }
    if (tick == std::string_view::npos) break;
    out += '`';
    start = tick + 1;
    ++piece;
  }
  return out;
}

// The name from the maps wins over the label written in the token; the bare id is the last resort.
std::string named_or(const std::map<std::string, std::string>& names, const std::string& id,
                     const std::optional<std::string>& label) {
  if (const auto it = names.find(id); it != names.end()) return it->second;
  if (label) return *label;
  return id;
}

std::string render_token(std::string_view token, const SlackNameMaps& names) {
  const std::size_t bar = token.find('|');
  const std::string_view target = token.substr(0, bar);
  std::optional<std::string> label;
  if (bar != std::string_view::npos) label = decode_slack_entities(token.substr(bar + 1));
  if (!target.empty() && target.front() == '@') {
    std::string name = named_or(names.user_names, std::string(target.substr(1)), label);
    // Leading "@" signs go, so the one added below stands alone; a name of nothing but "@" ends up
    // empty.
    const std::size_t first = name.find_first_not_of('@');
    name.erase(0, first == std::string::npos ? name.size() : first);
    return "@" + name;
  }
  if (!target.empty() && target.front() == '#') {
    return "#" + named_or(names.channel_names, std::string(target.substr(1)), label);
  }
  if (!target.empty() && target.front() == '!') {
    if (!label) {
      const std::string_view rest = target.substr(1);
      // "!here" gives "@here" and "!subteam^S1" gives "@subteam": what follows "^" is dropped.
      return "@" + std::string(rest.substr(0, rest.find('^')));
    }
    if (!label->empty() && label->front() == '@') return *label;
    return "@" + *label;
  }
  const std::string url = decode_slack_entities(target);
  const std::string shown = url.size() >= 7 && url.starts_with("mailto:") ? url.substr(7) : url;
  // Label and address are both decoded by now, so a label that merely repeats the address is not
  // shown twice.
  if (!label || label->empty() || *label == shown || *label == url) return shown;
  return *label + " (" + shown + ")";
}

}  // namespace

std::string decode_slack_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // "&amp;" has to come last: "&amp;lt;" then ends as the text "&lt;", where the reverse order
  // would turn it into "<".
  return replace_all(replace_all(replace_all(text, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
}

std::string slack_mrkdwn_to_markdown(std::string_view text, const SlackNameMaps& names) {
  if (const std::size_t fence = text.find("```"); fence != std::string_view::npos) {
    // The recursion goes one level deep, since the part before the first fence cannot hold
    // another.
    return slack_mrkdwn_to_markdown(text.substr(0, fence), names) + decode_slack_entities(text.substr(fence));
  }
  std::string out;
  std::string_view rest = text;
  while (true) {
    const std::size_t open = rest.find('<');
    const std::size_t close = open == std::string_view::npos ? open : rest.find('>', open + 1);
    // A "<" without a later ">" is ordinary text, so the whole rest is converted at once.
    if (close == std::string_view::npos) {
      out += convert_slack_inline(rest);
      break;
    }
    out += convert_slack_inline(rest.substr(0, open));
    out += render_token(rest.substr(open + 1, close - open - 1), names);
    rest = rest.substr(close + 1);
  }
  return out;
}

}  // namespace venlox::import
