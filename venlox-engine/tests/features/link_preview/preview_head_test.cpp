/*
 * Checks how the HTML of a page becomes the title, description and image of a preview. One large
 * table runs whole pages through parse_preview_head and settles which source wins for each field,
 * where the scan stops and which tags are passed over. The smaller tests then call entity
 * decoding, tag-name matching and attribute lookup directly, so a failure there points at one rule
 * instead of a whole page.
 */
#include <gtest/gtest.h>

#include <string>

#include "venlox/engine/link_preview/preview_head.hpp"

namespace venlox::engine::link_preview {
namespace {

// `expected` lists title, description and image in that order, and {} means the page yields none
// of them. `name` is printed when a row fails.
struct HeadCase {
  const char* name;
  std::string page;
  PreviewHead expected;
};

std::optional<std::string> text(const char* value) { return std::string(value); }

// Sources are ranked by kind, not by place in the page: in the first row og:title comes last and
// "Graph" still wins. Among tags with the same key, place decides, and blank ones are passed over,
// so of "   ", "Second" and "Third" the result is "Second". Blankness is judged without changing
// the value: "  padded  " keeps its spaces.
TEST(preview_head, ChoosesTheBestSourceOfEachField) {
  // A body tag, </head>, an unclosed comment or an unclosed tag ends the scan, and what was found
  // before it is kept: "T" survives the cut-off meta that follows it. An unclosed title element
  // does not end it: after "Never closed" the description "d" is still read.
  const HeadCase cases[] = {
      {"og over twitter over title",
       R"(<head><title>Element</title><meta name="twitter:title" content="Card"><meta property="og:title" content="Graph"></head>)",
       {text("Graph"), std::nullopt, std::nullopt}},
      {"twitter over title without og",
       R"(<title>Element</title><meta name="twitter:title" content="Card">)",
       {text("Card"), std::nullopt, std::nullopt}},
      {"title element alone", "<html><head><title>Only the element</title></head>", {text("Only the element"), std::nullopt, std::nullopt}},
      {"descriptions in order",
       R"(<meta name="description" content="plain"><meta name="twitter:description" content="card"><meta property="og:description" content="graph">)",
       {std::nullopt, text("graph"), std::nullopt}},
      {"plain description last",
       R"(<meta name="description" content="plain"><meta name="twitter:description" content="card">)",
       {std::nullopt, text("card"), std::nullopt}},
      {"og image keys over twitter image",
       R"(<meta name="twitter:image:src" content="/t.png"><meta property="og:image:secure_url" content="/o.png">)",
       {std::nullopt, std::nullopt, text("/o.png")}},
      {"twitter image alone", R"(<meta name="twitter:image" content="t.png">)", {std::nullopt, std::nullopt, text("t.png")}},
      {"property wins over name",
       R"(<meta property="og:title" name="description" content="Both">)",
       {text("Both"), std::nullopt, std::nullopt}},
      {"blank og:title does not block a later one; first non-blank wins",
       R"(<meta property="og:title" content="   "><meta property="og:title" content="Second"><meta property="og:title" content="Third">)",
       {text("Second"), std::nullopt, std::nullopt}},
      {"meta after body ignored",
       R"(<title>Head</title><body><meta property="og:title" content="Body">)",
       {text("Head"), std::nullopt, std::nullopt}},
      {"meta after </head> ignored", R"(</head><meta property="og:title" content="Late">)", {}},
      {"meta inside a comment ignored",
       R"(<!-- <meta property="og:title" content="Hidden"> --><meta property="og:title" content="Shown">)",
       {text("Shown"), std::nullopt, std::nullopt}},
      {"unterminated comment ends the scan", R"(<!-- <meta property="og:title" content="Hidden">)", {}},
      {"quoted > does not end the tag",
       R"(<meta content="a > b" property="og:title"><meta content='c>d' name="description">)",
       {text("a > b"), text("c>d"), std::nullopt}},
      {"upper-case tags and keys match, values keep case",
       R"(<HEAD><META PROPERTY="OG:TITLE" CONTENT="MiXeD Case"><TITLE>Not This</TITLE>)",
       {text("MiXeD Case"), std::nullopt, std::nullopt}},
      {"unquoted value loses a trailing slash", "<meta property=og:image content=https://x.test/a/>", {std::nullopt, std::nullopt, text("https://x.test/a")}},
      {"value is untrimmed", R"(<meta property="og:title" content="  padded  ">)", {text("  padded  "), std::nullopt, std::nullopt}},
      {"meta without content ignored", R"(<meta property="og:title"><title>Fallback</title>)", {text("Fallback"), std::nullopt, std::nullopt}},
      {"a metadata tag is not meta", R"(<metadata property="og:title" content="No"><title>Yes</title>)", {text("Yes"), std::nullopt, std::nullopt}},
      {"blank title element gives none", "<title>  \n </title>", {}},
      {"entities decoded in title element", "<title>Fish &amp; Chips</title>", {text("Fish & Chips"), std::nullopt, std::nullopt}},
      {"unterminated title element leaves the slot empty", R"(<title>Never closed<meta property="og:description" content="d">)", {std::nullopt, text("d"), std::nullopt}},
      {"title tags that never close still let a later meta count",
       R"(<title>One<title>Two<title>Three<meta property="og:title" content="After">)",
       {text("After"), std::nullopt, std::nullopt}},
      {"unterminated tag ends the scan", R"(<title>T</title><meta property="og:description" content="d)", {text("T"), std::nullopt, std::nullopt}},
  };
  // The whole PreviewHead is compared, so a row also fails when a field it expects to be empty
  // gets a value. In "property wins over name" the tag also carries name="description", and "Both"
  // must not turn up as the description.
  for (const auto& c : cases) EXPECT_EQ(parse_preview_head(c.page), c.expected) << c.name;
}

// Decoded output is not scanned again: "&amp;lt;" gives "&lt;" and stops there, since a second
// pass would turn text the page had escaped into a real "<". What can't be decoded stays as
// written: names such as &copy;, the surrogate D800, 110000, which is one past the last code point
// 10FFFF, and a number too large for 32 bits. The row of two-byte letters after an ampersand must
// come through with no character cut in half.
TEST(preview_head, DecodesEntitiesOneLevelDeep) {
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {
      {"&amp;lt;", "&lt;"},
      {"&#x41;&#X41;&#65;", "AAA"},
      {"a&nbsp;b", "a b"},
      {"&lt;&gt;&quot;&apos;&#39;", "<>\"''"},
      {"&copy; 2024", "&copy; 2024"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#99999999999;", "&#99999999999;"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"AT&T and more text;", "AT&T and more text;"},
      {"&\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9;", "&\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9;"},
      {"&abcdefghij;", "&abcdefghij;"},
      {"&& &amp;", "&& &"},
      {"no ampersand", "no ampersand"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}

TEST(preview_head, TagIsNeedsTheNameThenASeparator) {
  EXPECT_TRUE(tag_is("<meta>", "meta"));
  EXPECT_TRUE(tag_is("<meta/>", "meta"));
  EXPECT_TRUE(tag_is("<meta\tname=x>", "meta"));
  // In UTF-8 this space is the two bytes C2 A0, so a check of single ASCII bytes would miss it.
  EXPECT_TRUE(tag_is("<meta\xC2\xA0name=x>", "meta"));  // no-break space is Unicode white space
  // "meta" is a prefix of this name, so comparing the prefix alone would accept it.
  EXPECT_FALSE(tag_is("<metadata>", "meta"));
  // The name matches but nothing follows it, as when a page breaks off there; without a separator
  // it is no match.
  EXPECT_FALSE(tag_is("<meta", "meta"));
  EXPECT_FALSE(tag_is("<title>", "meta"));
}

TEST(preview_head, FirstAttributeOfANameWins) {
  // The list can hold the same name twice, in page order, so the lookup has to settle which one
  // counts. A name that is absent gives nullopt.
  const TagAttributes attributes = {{"meta", ""}, {"content", "one"}, {"content", "two"}};
  EXPECT_EQ(find_attribute(attributes, "content"), "one");
  EXPECT_EQ(find_attribute(attributes, "name"), std::nullopt);
  // The same rule seen through the parser: storing attributes so that later ones overwrite earlier
  // ones would give "second" here.
  EXPECT_EQ(parse_preview_head(R"(<meta property="og:title" content="first" content="second">)").title, "first");
}

}  // namespace
}  // namespace venlox::engine::link_preview
