// The message markup as the interface renders it, written as a compact tree:
// kind[children] for emphasis, kind(text) for text and code, code<lang>(text) for a fence.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "venlox/core/message_format.hpp"

namespace venlox::core {
namespace {

// Checks the markup parser by flattening its node trees to strings, so one table row holds an
// input and its whole expected tree. parsed feeds parse_message_format into show, which calls
// itself for the children of a node, and the table tests compare the result row by row. The depth
// test walks the nodes itself, the mention test goes through mention_text, and the last test turns
// nodes into JSON with nodes_json to compare them with a table read from disk.
std::string show(const std::vector<FormatNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    // The separating space stands outside the parentheses, so in "text(x ) italic[text(a)]" the
    // inner space belongs to the message and the outer one does not.
    if (!out.empty()) out += ' ';
    out += format_kind_name(n.kind);
    switch (n.kind) {
      case FormatNode::Kind::text:
      case FormatNode::Kind::inlineCode: out += "(" + n.text + ")"; break;
      // A fence without a language and one with an empty language look alike here; nodes_json
      // keeps them apart.
      case FormatNode::Kind::code: out += "<" + n.language.value_or("") + ">(" + n.text + ")"; break;
      // Kinds that hold children end here. A new kind that carries text needs its own case, or its
      // text would vanish from the tree.
      default: out += "[" + show(n.children) + "]";
    }
  }
  return out;
}

std::string parsed(std::string_view text) { return show(parse_message_format(text)); }

struct Case {
  std::string text;
  std::string tree;
};

// A delimiter must touch its content and must not close against a letter or digit: "*a *" and
// "*a*1" stay literal, while "*a*" is italic.
TEST(message_format, Emphasis) {
  const std::vector<Case> cases = {
      {"", ""},
      {"plain words", "text(plain words)"},
      {"a*b", "text(a*b)"},
      {"2*3*4", "text(2*3*4)"},
      {"*a*", "italic[text(a)]"},
      {"**a**", "bold[text(a)]"},
      {"__a__", "underline[text(a)]"},
      {"~a~", "text(~a~)"},
      {"~~a~~", "strike[text(a)]"},
      {"some_long_name", "text(some_long_name)"},
      {"_a_", "italic[text(a)]"},
      {"_a_b", "text(_a_b)"},
      {"* a*", "text(* a*)"},
      {"*a *", "text(*a *)"},
      {"***a***", "bold[italic[text(a)]]"},
      {"x *a* y", "text(x ) italic[text(a)] text( y)"},
      {"*a*1", "text(*a*1)"},
      {"**a** and __b__", "bold[text(a)] text( and ) underline[text(b)]"},
      {"*a **b** c*", "italic[text(a ) bold[text(b)] text( c)]"},
      {"*", "text(*)"},
      {"**", "text(**)"},
      {"*a", "text(*a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// One space is stripped from each end of inline code unless nothing else is inside: two spaces
// around "a" leave one, and a lone space stays. A run of backticks closes only on a run of equal
// length.
TEST(message_format, EscapesAndCode) {
  const std::vector<Case> cases = {
      {"\\*a\\*", "text(*a*)"},
      {"\\a \\\\ \\`", "text(\\a \\ `)"},
      {"`a`", "inlineCode(a)"},
      {"`` a`b ``", "inlineCode(a`b)"},
      {"``` a ```", "text(``` a ```)"},
      {"` `", "inlineCode( )"},
      {"`  a  `", "inlineCode( a )"},
      {"`a``b`", "inlineCode(a``b)"},
      {"`a", "text(`a)"},
      {"x `*a*` y", "text(x ) inlineCode(*a*) text( y)"},
      {"*a `*` b*", "italic[text(a ) inlineCode(*) text( b)]"},
      {"\\`a`", "text(`a`)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

TEST(message_format, ProtectedSpansTakeNoMarkup) {
  const std::vector<Case> cases = {
      {"see https://x.org/a_b_c here", "text(see https://x.org/a_b_c here)"},
      {"_https://x.org/a_", "italic[text(https://x.org/a)]"},  // trailing delimiters are not part of the link
      {"www.some_site_x.org", "text(www.some_site_x.org)"},
      {"@some_user_", "text(@some_user_)"},
      {"_@a_b_", "italic[text(@a_b)]"},
      {"x_https://a_b_", "text(x_https://a_b_)"},
      {":smile_face:_a_", "text(:smile_face:) italic[text(a)]"},
      {"<:ab_c:" + std::string(64, 'f') + ">", "text(<:ab_c:" + std::string(64, 'f') + ">)"},
      {"*a:b_c:d*", "italic[text(a:b_c:d)]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// An opening line without a closing one is plain text, and markup after it still counts. A
// carriage return is dropped after the language but kept in the content.
TEST(message_format, FencedBlocks) {
  const std::vector<Case> cases = {
      {"```\ncode\n```", "code<>(code)"},
      {"```txt\na\nb\n```", "code<txt>(a\nb)"},
      {"```txt\n*a*\nno close", "text(```txt\n) italic[text(a)] text(\nno close)"},
      {"before *x*\n```\nin\n```\nafter", "text(before ) italic[text(x)] code<>(in) text(after)"},
      {"  ```c++  \r\nx\r\n```\r", "code<c++>(x\r)"},
      {"```\n```", "code<>()"},
      {"```js!\n*a*\n```", "text(```js!\n) italic[text(a)] text(\n```)"},  // "!" makes no fence: inline
      {"```a\n```b\n```", "code<a>(```b)"},
      {"```\nx\n```\n```\ny", "code<>(x) text(```\ny)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

TEST(message_format, NestingStopsAtSixteenLevels) {
  // Seventeen "**" openers, each followed by a digit (so none of them can close an outer
  // one) and preceded by a space, then seventeen closers in one run: each level closes on
  // the last two asterisks left in the run.
  std::string text;
  for (int i = 0; i < 17; ++i) text += "**1 ";
  text += "x" + std::string(34, '*');
  const auto nodes = parse_message_format(text);
  int depth = 0;
  const std::vector<FormatNode>* level = &nodes;
  // The closers stand at the very end, so the nested bold node is the last child at each level.
  while (!level->empty() && level->back().kind == FormatNode::Kind::bold) {
    ++depth;
    level = &level->back().children;
  }
  EXPECT_EQ(depth, kMaxFormatDepth);
  // Sixteen levels use up 32 of the 34 asterisks; the two left over stay as text beside the opener
  // they would have closed.
  EXPECT_EQ(show(*level), "text(1 **1 x**)") << "the seventeenth level stays literal";
  EXPECT_EQ(show(nodes[0].children).substr(0, 13), "text(1 ) bold");
}

// Pieces from separate nodes are joined with a newline, so a mention cannot fuse with its
// neighbour; code adds neither text nor newline.
TEST(message_format, MentionTextLeavesCodeOut) {
  EXPECT_EQ(mention_text("hi **@bob** `@carol`"), "hi \n@bob\n ");
  EXPECT_EQ(mention_text("hi **@bob**`@carol`"), "hi \n@bob");
  EXPECT_EQ(mention_text("```\n@dave\n```\n@erin"), "@erin");
  EXPECT_EQ(mention_text("no markup @x"), "no markup @x");
}

// 0xC3 announces a two-byte character, yet the asterisk after it must still be read as a delimiter
// and not swallowed.
TEST(message_format, NonUtf8BytesPassThroughUnchanged) {
  const std::string text = "a\xFF*b\xC3*";
  EXPECT_EQ(parsed(text), "text(a\xFF) italic[text(b\xC3)]");
}

// The shared table of markup cases, which the interface's renderer reads as well: both sides
// must give the same nodes for every input.
nlohmann::json nodes_json(const std::vector<FormatNode>& nodes) {
  // Starting from an array makes an empty list compare as [] and not as null.
  auto out = nlohmann::json::array();
  for (const auto& n : nodes) {
    nlohmann::json j = {{"type", format_kind_name(n.kind)}};
    switch (n.kind) {
      case FormatNode::Kind::text:
      case FormatNode::Kind::inlineCode: j["text"] = n.text; break;
      case FormatNode::Kind::code:
        j["text"] = n.text;
        // The key is left out when there is no language, since the comparison with the table is
        // exact.
        if (n.language) j["language"] = *n.language;
        break;
      default: j["children"] = nodes_json(n.children);
    }
    out.push_back(std::move(j));
  }
  return out;
}

TEST(message_format, SharedCaseTable) {
  std::ifstream file(VENLOX_MARKUP_CASES);
  ASSERT_TRUE(file) << "cannot read " << VENLOX_MARKUP_CASES;
  const auto cases = nlohmann::json::parse(file);
  // A lower bound on the rows keeps a truncated table from passing unnoticed.
  ASSERT_GE(cases.size(), 40u);
  for (const auto& c : cases) {
    const auto input = c.at("input").get<std::string>();
    EXPECT_EQ(nodes_json(parse_message_format(input)), c.at("nodes")) << c.at("name").get<std::string>() << ": " << input;
  }
}

}  // namespace
}  // namespace venlox::core
