#pragma once
// The markup of message text, parsed as the interface renders it: fenced code blocks,
// inline code, bold, italic, underline and strike-through, backslash escapes. The text is
// stored and sent as typed; the parse decides where mentions count (never in code) and what
// the search index sees. It never fails: text that forms no markup stays literal.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::core {

struct FormatNode {
  // The names are the node type tags the interface uses.
  enum class Kind { text, bold, italic, underline, strike, inlineCode, code };
  Kind kind = Kind::text;
  std::string text;                     // text, inlineCode, code
  std::optional<std::string> language;  // code: the fence's info when not empty
  std::vector<FormatNode> children;     // bold, italic, underline, strike
  friend bool operator==(const FormatNode&, const FormatNode&) = default;
};

std::string_view format_kind_name(FormatNode::Kind kind);

// Emphasis nests at most this deep; delimiters below stay literal.
inline constexpr int kMaxFormatDepth = 16;

std::vector<FormatNode> parse_message_format(std::string_view text);

// The text of every text node in document order (inside emphasis too), joined by line
// feeds; code contributes nothing.
std::string mention_text(std::string_view text);

// Where a span that takes no markup (a link, a mention, a custom emoji token, a shortcode)
// starting at `at` of `cps[begin, end)` ends, if one starts there.
std::optional<std::size_t> protected_span_end(const std::u32string& cps, std::size_t begin, std::size_t end,
                                              std::size_t at);

}  // namespace venlox::core
