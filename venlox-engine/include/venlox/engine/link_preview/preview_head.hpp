#pragma once
// What a link preview takes from a fetched page: its title, description and image
// address, read from the page's head in one forward scan (Open Graph and Twitter-card meta
// keys, the plain "description" key, the title element). No document tree is built and the
// scan never fails: whatever it cannot make sense of is skipped.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace venlox::engine::link_preview {

// Each field is the decoded text itself (untrimmed) when it is not blank.
struct PreviewHead {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image;
  friend bool operator==(const PreviewHead&, const PreviewHead&) = default;
};

PreviewHead parse_preview_head(std::string_view page);

// True when the text after the tag's "<" starts with the element name, is longer than it,
// and the name is followed by white space, "/" or ">". `tag` starts at the "<".
bool tag_is(std::string_view tag, std::string_view element);

// Attribute (lower-cased name, value) pairs in document order.
using TagAttributes = std::vector<std::pair<std::string, std::string>>;
// The value of the first attribute of that (lower-case) name.
std::optional<std::string> find_attribute(const TagAttributes& attributes, std::string_view name);

// The small set of character references a preview needs ("lt", "gt", "amp", "#39",
// "quot", "apos", "nbsp" as a plain space, and the numeric forms), one level deep; any
// other "&" stays as it is.
std::string decode_html_entities(std::string_view text);

}  // namespace venlox::engine::link_preview
