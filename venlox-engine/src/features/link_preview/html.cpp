/*
 * Scans the head of an HTML page for a preview's title, description and image, without building a
 * tree. parse_preview_head walks from tag to tag over a lower-cased copy and cuts values out of
 * the original at the same offsets. Meta tags pass through split_attributes and land in HeadSlots,
 * where the first value that is not blank stays. After the scan, Open Graph values win over
 * Twitter ones, and those over the plain title and description.
 */
#include <array>
#include <charconv>
#include <cstdint>

#include "venlox/engine/link_preview/preview_head.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::link_preview {

namespace {

// Changes ASCII letters alone, whatever the locale, so UTF-8 bytes and text length stay as they
// are.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool is_attribute_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_blank(std::string_view text) { return text::trim_unicode_white_space(text).empty(); }

// "#65", "#x41" or "#X41": the scalar value named, if it is one.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  int base = 10;
  std::string_view digits = name.substr(1);
  // Reading digits[0] relies on the size check above, which leaves at least one character after
  // "#".
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The digits must be used up: "#65a" is refused, as is a number that overflows 32 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Surrogates and values above 0x10FFFF are not scalar values and have no UTF-8 form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string_view> named_reference(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames = {{
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"#39", "'"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}}};
  for (const auto& [key, replacement] : kNames)
    if (name == key) return replacement;
  return std::nullopt;
}

// The end of the tag that opens at `lt`: the first ">" outside a quoted run.
std::size_t tag_end(std::string_view text, std::size_t lt) {
  // Holds the open quote character, or 0 outside quotes, so the ">" in content="a > b" does not
  // end the tag.
  char quote = 0;
  for (std::size_t i = lt + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The tag's own name comes out as the first entry, with an empty value: <meta name="description">
// gives "meta" and then "name". Names are lower-cased; values keep their case and their entities.
TagAttributes split_attributes(std::string_view tag) {
  while (!tag.empty() && tag.front() == '<') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == '>') tag.remove_suffix(1);
  while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
  tag = text::trim_unicode_white_space(tag);
  TagAttributes out;
  std::size_t i = 0;
  const std::size_t n = tag.size();
  auto skip_space = [&] {
    while (i < n && is_attribute_space(tag[i])) ++i;
  };
  while (i < n) {
    skip_space();
    if (i >= n) break;
    const std::size_t name_start = i;
    while (i < n && !is_attribute_space(tag[i]) && tag[i] != '=') ++i;
    std::string name = lower_ascii_copy(tag.substr(name_start, i - name_start));
    skip_space();
    std::string value;
    if (i < n && tag[i] == '=') {
      ++i;
      skip_space();
      if (i < n && (tag[i] == '"' || tag[i] == '\'')) {
        const char quote = tag[i++];
        const std::size_t close = tag.find(quote, i);
        // A quote that is never closed takes the rest of the tag as its value.
        const std::size_t stop = close == std::string_view::npos ? n : close;
        value = std::string(tag.substr(i, stop - i));
        i = close == std::string_view::npos ? n : close + 1;
      } else {
        const std::size_t start = i;
        while (i < n && !is_attribute_space(tag[i])) ++i;
        value = std::string(tag.substr(start, i - start));
      }
    }
    // A stray "=" yields an empty name, and its value is dropped. The "=" has been consumed by
    // then, so the loop still moves forward.
    if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The slots of the scan; each is filled at most once, by the first value that counts.
struct HeadSlots {
  std::optional<std::string> og_title, twitter_title, title_element;
  std::optional<std::string> og_description, twitter_description, description;
  std::optional<std::string> og_image, twitter_image;

  std::optional<std::string>* slot_for_key(std::string_view key) {
    if (key == "og:title") return &og_title;
    if (key == "twitter:title") return &twitter_title;
    if (key == "og:description") return &og_description;
    if (key == "twitter:description") return &twitter_description;
    if (key == "description") return &description;
    if (key == "og:image" || key == "og:image:url" || key == "og:image:secure_url") return &og_image;
    if (key == "twitter:image" || key == "twitter:image:src") return &twitter_image;
    return nullptr;
  }
};

// A blank value, even one that is blank only after decoding, leaves the slot open for a later tag.
void fill_if_counts(std::optional<std::string>& slot, std::string_view raw) {
  if (slot) return;
  std::string decoded = decode_html_entities(raw);
  if (!is_blank(decoded)) slot = std::move(decoded);
}

void read_meta(HeadSlots& slots, std::string_view tag) {
  const TagAttributes attributes = split_attributes(tag);
  auto key = find_attribute(attributes, "property");
  // "name" is tried only when there is no "property" at all, not when the property is an unknown
  // key.
  if (!key) key = find_attribute(attributes, "name");
  auto content = find_attribute(attributes, "content");
  if (!key || !content) return;
  if (auto* slot = slots.slot_for_key(lower_ascii_copy(*key))) fill_if_counts(*slot, *content);
}

template <class T>
std::optional<T> first_of(std::optional<T> a, std::optional<T> b, std::optional<T> c = std::nullopt) {
  if (a) return a;
  if (b) return b;
  return c;
}

}  // namespace

// Compares exactly, so both arguments must already be in lower case.
bool tag_is(std::string_view tag, std::string_view element) {
  if (tag.empty() || tag.front() != '<') return false;
  const std::string_view rest = tag.substr(1);
  if (rest.size() <= element.size() || !rest.starts_with(element)) return false;
  // The character after the name must end it: <meta> and <meta/> match "meta", <metadata> does
  // not.
  const char next = rest[element.size()];
  if (next == '/' || next == '>') return true;
  std::size_t length = 0;
  return text::is_unicode_white_space(text::decode_utf8_at(rest, element.size(), length));
}

// The first of several equal names wins; the name must be given in lower case.
std::optional<std::string> find_attribute(const TagAttributes& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes)
    if (key == name) return value;
  return std::nullopt;
}

std::string decode_html_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // The semicolon must be among the 11 characters after "&", so a name has at most 10, and a lone
  // "&" does not set off a search through the whole text.
  constexpr std::size_t kLookahead = 11;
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
    const std::size_t semicolon = text.substr(amp + 1, kLookahead).find(';');
    if (semicolon != std::string_view::npos) {
      const std::string_view name = text.substr(amp + 1, semicolon);
      if (auto replacement = named_reference(name)) {
        out.append(*replacement);
        // Resumes behind the semicolon, so output is not decoded again: "&amp;lt;" becomes "&lt;",
        // not "<".
        i = amp + 1 + semicolon + 1;
        continue;
      }
      if (auto code = numeric_reference(name)) {
        text::append_utf8(out, *code);
        i = amp + 1 + semicolon + 1;
        continue;
      }
    }
    // Not a known reference: the "&" is kept as text and scanning resumes right after it.
    out += '&';
    i = amp + 1;
  }
  return out;
}

PreviewHead parse_preview_head(std::string_view page) {
  // Lower-casing keeps the length, so an offset found in scan is valid in page too.
  const std::string lower = lower_ascii_copy(page);
  const std::string_view scan = lower;
  HeadSlots slots;
  std::size_t pos = 0;
  // Once no "</title" follows, none follows a later <title> either: searching again for each
  // of them would make a page of open title tags quadratic.
  bool title_close_ahead = true;
  for (;;) {
    const std::size_t lt = scan.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::string_view here = scan.substr(lt);
    if (here.starts_with("<body") || here.starts_with("</head")) break;
    if (here.starts_with("<!--")) {
      // Searching from the "<" itself lets "<!-->" count as a closed comment: "-->" is found two
      // characters in. Tags inside comments are skipped, and an unclosed comment ends the scan.
      const std::size_t close = scan.find("-->", lt);
      if (close == std::string_view::npos) break;
      pos = close + 3;
      continue;
    }
    const std::size_t gt = tag_end(scan, lt);
    // A tag cut off by the end of the text ends the scan; what was found so far is still returned.
    if (gt == std::string_view::npos) break;
    const std::string_view tag = scan.substr(lt, gt - lt + 1);
    pos = gt + 1;
    if (tag_is(tag, "meta")) {
      // Reads from the original page, since URLs and titles must keep their case.
      read_meta(slots, page.substr(lt, gt - lt + 1));
    } else if (tag_is(tag, "title") && !slots.title_element && title_close_ahead) {
      const std::size_t close = scan.find("</title", gt + 1);
      if (close == std::string_view::npos) {
        title_close_ahead = false;
        continue;
      }
      // The text up to the closing tag is taken as it stands, so markup inside a title is not read
      // as tags.
      fill_if_counts(slots.title_element, page.substr(gt + 1, close - gt - 1));
      pos = close;
    }
  }
  return PreviewHead{
      .title = first_of(std::move(slots.og_title), std::move(slots.twitter_title), std::move(slots.title_element)),
      .description =
          first_of(std::move(slots.og_description), std::move(slots.twitter_description), std::move(slots.description)),
      .image = first_of(std::move(slots.og_image), std::move(slots.twitter_image)),
  };
}

}  // namespace venlox::engine::link_preview
