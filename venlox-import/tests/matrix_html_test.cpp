// Matrix message bodies to markdown: the formatted HTML side tag by tag, entities, escaping and
// malformed input, the plain side with its reply fallbacks, and bodies built to make a
// converter recurse or go quadratic.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "venlox/import/matrix_html.hpp"

namespace venlox::import {
namespace {

using json = nlohmann::ordered_json;

const std::map<std::string, std::string> kNames = {{"@alice:example.org", "Alice W"}, {"@blank:example.org", "  @@ "}};

std::string html(const std::string& body) {
  const json content = {{"format", "org.matrix.custom.html"}, {"formatted_body", body}, {"body", "plain fallback"}};
  return matrix_html_to_markdown({content, kNames, std::nullopt});
}

TEST(MatrixHtml, ConvertsEachElementAsDocumented) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"<p>Hello <b>world</b>!</p><p>Second</p>", "Hello **world**!\n\nSecond"},
      {"<ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul>", "- one\n- two\n  - inner"},
      {"<ol start='3'><li>c</li><li>d</li></ol>", "3. c\n4. d"},
      {"<ol start='+2'><li>x</li></ol>", "2. x"},
      {"<ol start=' 2'><li>x</li></ol>", "1. x"},
      {"<ol start='-2'><li>x</li></ol>", "1. x"},
      {"<ol start='4294967295'><li>x</li><li>y</li></ol>", "4294967295. x\n0. y"},
      {"<li>loose</li>", "- loose"},
      {"<pre><code class='language-text'>hello\n</code></pre>", "```text\nhello\n```"},
      {"<pre><code class='lang x language-c++'>a</code></pre>", "```c++\na\n```"},
      {"<pre><code class='language-a/b language-c'>a</code></pre>", "```\na\n```"},
      {"<pre>a ``` b\n\n\n</pre>", "```\na ` ` ` b\n```"},
      {"<pre>keep  *this*\n\n\nblank</pre>", "```\nkeep  *this*\n\n\nblank\n```"},
      {"<code>a`b</code> and <code>x</code>", "`` a`b `` and `x`"},
      {"<code>a\nb *c*</code>", "`a b *c*`"},
      {"<code></code>", ""},
      {"<code>   </code>x", "   x"},  // blank code is kept as it is, without backticks
      {"<blockquote><p>quoted</p><p>more</p></blockquote>after", "> quoted\n>\n> more\nafter"},
      {"<blockquote></blockquote>after", "after"},
      {"<h2>Title</h2>text", "**Title**\ntext"},
      {"<h6> t </h6>", "**t**"},
      {"<b> bold </b>", "**bold**"},
      {"<b>   </b>x", "x"},
      {"<del>gone</del> <u>under</u> <em>it</em>", "~~gone~~ __under__ *it*"},
      {"<strong>s</strong><i>i</i><cite>c</cite><s>x</s><strike>y</strike><ins>z</ins>", "**s***i**c*~~x~~~~y~~__z__"},
      {"x<br>y<hr>z", "x\ny\n---\nz"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"<a href='https://example.org/x'>site</a>", "site (https://example.org/x)"},
      {"<a href='https://example.org/a_b'>https://example.org/a_b</a>", "https://example.org/a_b"},
      {"<a href='mailto:bob@example.org'>bob@example.org</a>", "mailto:bob@example.org"},
      {"<a href='mailto:bob@example.org'>Bob</a>", "Bob (mailto:bob@example.org)"},
      {"<a href='https://example.org/x'></a>", "https://example.org/x"},
      {"<a href='ftp://example.org/x'>files</a>", "files"},
      {"<a href='HTTPS://example.org'>up</a>", "up"},
      {"<a>no target</a>", "no target"},
      {"<a href='  '>blank target</a>", "blank target"},
      {"<a href='https://matrix.to/#/%40alice:example.org'>Alice</a>", "@Alice W"},
      {"<a href='https://matrix.to/#/@alice:example.org?via=example.org'>x</a>", "@Alice W"},
      {"<a href='https://matrix.to/#/@carol:example.org'>@@Carol </a>", "@Carol"},
      {"<a href='https://matrix.to/#/@blank:example.org'></a>", "@blank:example.org"},
      {"<a href='https://matrix.to/#/%2Bfoo%+4'>room</a>", "room"},
      {"<a href='https://matrix.to/#/!room:example.org'></a>", "https://matrix.to/#/!room:example.org"},
      {"<a href='https://Matrix.to/#/@alice:example.org'>A</a>", "A (https://Matrix.to/#/@alice:example.org)"},
      {"<mx-reply><blockquote>old</blockquote></mx-reply>new", "new"},
      {"<mx-reply><mx-reply>a</mx-reply>b</mx-reply>c", "c"},
      {"<style>p { x }</style><script>alert(1)</script>shown", "shown"},
      {"<style/>still shown", "still shown"},
      {"<script>never closed <b>x</b>", ""},
      {"a &amp; b &lt;c&gt; &#x41;&#66; &bogus; &nbsp;x", "a & b <c> AB &bogus; x"},
      {"&amp;amp; &#+65; &#X42;", "&amp; A B"},
      {"&#0; &#xD800; &#x110000; &#4294967296; &#; &#x; &#-5; &amp", "&#0; &#xD800; &#x110000; &#4294967296; &#; &#x; &#-5; &amp"},
      {"&abcdefghijk; &lt", "&abcdefghijk; &lt"},
      {"5 * 3_000 snake_case _x_", "5 \\* 3_000 snake_case \\_x\\_"},
      {"a < b", "a < b"},
      {"a <3 and <", "a <3 and <"},
      {"<b>x", "**x**"},
      {"<b>x</strong>", "**x**"},
      {"<b>x</p>y</b>", "**x\n\ny**"},
      {"<b><i>x</b>y", "***x***y"},
      {"</b>stray</i>", "stray"},
      {"</ b>kept", "kept"},
      {"<b/>plain", "plain"},
      {"<span data-mx-spoiler>hidden</span> <font color='red'>x</font>", "hidden x"},
      {"<!-- note -->x", "x"},
      {"x<!-- open", "x"},
      {"<!-->y", "y"},
      {"<a href='x>y'>q</a>", "q"},
      {"<a title=\"it's\" href='https://e.org'>e</a>", "e (https://e.org)"},
      {"<img alt='' title='t'>|<img title='shown'>|<img alt=' '>", "|shown|"},
      {"<img alt='*star*'>", "\\*star\\*"},
      {"<a =x href='https://e.org'>e</a>", "e"},
      {"<A HREF='https://e.org'>E</A>", "E (https://e.org)"},
      {"a\u00a0\u00a0b  \t\n c", "a\u00a0\u00a0b c"},
      {"<p>x</p><p></p><p></p>y", "x\n\ny"},
      {"<div>a</div><div>b</div>", "a\nb"},
      {"<details><summary>s</summary>body</details>", "s\nbody"},
      {"<ul><li>x</li></ul></ul></ol><li>y</li>", "- x\n- y"},
      {"<b>a<pre>co*de</pre>b</b>", "**a\n```\nco*de\n```\nb**"},
  };
  for (const auto& c : cases) EXPECT_EQ(html(c.input), c.expected) << c.input;
}

TEST(MatrixHtml, ChoosesTheHtmlOnlyWhenItIsMarkedAndNotEmpty) {
  struct Case {
    json content;
    std::optional<std::string_view> in_reply_to;
    std::string expected;
  };
  const Case cases[] = {
      {{{"format", "org.matrix.custom.html"}, {"formatted_body", "<b>x</b>"}, {"body", "x"}}, std::nullopt, "**x**"},
      // An HTML body that converts to nothing stays nothing: no falling back to "body".
      {{{"format", "org.matrix.custom.html"}, {"formatted_body", "<mx-reply>q</mx-reply>"}, {"body", "x"}}, std::nullopt, ""},
      {{{"format", "org.matrix.custom.html"}, {"formatted_body", ""}, {"body", "*x*"}}, std::nullopt, "\\*x\\*"},
      {{{"format", "text/html"}, {"formatted_body", "<b>x</b>"}, {"body", "<b>x</b>"}}, std::nullopt, "<b>x</b>"},
      {{{"formatted_body", "<b>x</b>"}, {"body", "a  b\n\n<i>c</i>"}}, std::nullopt, "a  b\n\n<i>c</i>"},
      {{{"body", 5}}, std::nullopt, ""},
      {json::array({"body"}), std::nullopt, ""},
      {"text", std::nullopt, ""},
      {{{"body", "> quote\n\nreply *x*"}}, "$q", "reply \\*x\\*"},
      {{{"body", "> quote\n\nreply *x*"}}, std::nullopt, "> quote\n\nreply \\*x\\*"},
      {{{"body", "> a\n> b"}}, "$q", "> a\n> b"},
      {{{"body", "> a\n> b\n"}}, "$q", ""},
      {{{"body", ">a\nrest"}}, "$q", ">a\nrest"},
      {{{"body", "> a\n>b\n\n\nrest\n> not a quote"}}, "$q", "rest\n> not a quote"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matrix_html_to_markdown({c.content, kNames, c.in_reply_to}), c.expected) << c.content.dump();
  }
}

TEST(MatrixHtml, PlainBodiesAreEscapedLineByLine) {
  EXPECT_EQ(matrix_plain_body_to_markdown("a_b *c*\n\n  `d` \n"), "a_b \\*c\\*\n\n  \\`d\\` \n");
  EXPECT_EQ(matrix_plain_body_to_markdown(""), "");
  EXPECT_EQ(matrix_plain_body_to_markdown("https://e.org/a_*b* @x_*y*"), "https://e.org/a_*b* @x_*y*");
}

// Bodies shaped to make a converter recurse per level or rescan what it has read. Each is
// converted on this thread's stack; the result shows every level was handled.
TEST(MatrixHtml, HostileBodiesStayLinearAndOffTheStack) {
  constexpr std::size_t kTags = 100000;
  std::string nested;
  for (std::size_t i = 0; i < kTags; ++i) nested += "<b>";
  nested += "x";
  // Elements past the limit are ignored like unknown tags: the limit's worth of bold remains.
  const std::string bold = html(nested);
  EXPECT_EQ(bold.size(), 1 + 4 * kMatrixMostOpenElements);
  EXPECT_EQ(bold.find_first_not_of('*'), 2 * kMatrixMostOpenElements);

  std::string quotes;
  for (std::size_t i = 0; i < kTags; ++i) quotes += "<blockquote>";
  quotes += "q";
  const std::string quoted = html(quotes);
  EXPECT_EQ(quoted, std::string() + [] {
    std::string prefix;
    for (std::size_t i = 0; i < kMatrixMostOpenElements; ++i) prefix += "> ";
    return prefix;
  }() + "q");

  std::string lists;
  for (std::size_t i = 0; i < kTags; ++i) lists += "<ul>";
  lists += "<li>deep";
  EXPECT_EQ(html(lists), std::string(2 * (kMatrixMostListLevels - 1), ' ') + "- deep");

  // Unclosed tags with quotes: every "<" looks for its ">" to the end of the body.
  std::string unclosed;
  for (std::size_t i = 0; i < kTags; ++i) unclosed += "<a'<b\"";
  const std::string literal = html(unclosed);
  EXPECT_EQ(literal.size(), unclosed.size());

  // Line breaks and paragraphs after each other: each paragraph looks at what is before it.
  std::string breaks = "x";
  for (std::size_t i = 0; i < kTags; ++i) breaks += "<br><p>";
  EXPECT_EQ(html(breaks), "x");

  std::string stray = "<b>";
  for (std::size_t i = 0; i < kMatrixMostOpenElements; ++i) stray += "<i>";
  for (std::size_t i = 0; i < kTags; ++i) stray += "</u>";
  stray += "y";
  // The bold and the italics that fit under the limit, none of them closed by the strays.
  const std::string stars(2 + (kMatrixMostOpenElements - 1), '*');
  EXPECT_EQ(html(stray), stars + "y" + stars);
}

// Quotes around a code block copy its every line once per level, two bytes more each time: past
// the work budget the rest is kept without the outer quotes' markup instead of multiplying on.
TEST(MatrixHtml, NestingBuiltToMultiplyTheWorkStopsAtTheBudget) {
  constexpr std::size_t kLines = 200000;
  std::string body;
  for (std::size_t i = 0; i + 1 < kMatrixMostOpenElements; ++i) body += "<blockquote>";
  body += "<pre>";
  for (std::size_t i = 0; i < kLines; ++i) body += "x\n";
  const std::string converted = html(body);
  EXPECT_LE(converted.size(), kMatrixMarkdownWorkPerByte * body.size() + kMatrixMarkdownWorkFloor);
  // Every line of the code is still there, under at least one level of quote.
  std::size_t lines = 0;
  std::size_t quoted = 0;
  for (std::size_t at = 0; at < converted.size();) {
    const std::size_t end = std::min(converted.find('\n', at), converted.size());
    const std::string_view line = std::string_view(converted).substr(at, end - at);
    if (line.ends_with("x")) {
      ++lines;
      if (line.starts_with("> ")) ++quoted;
    }
    at = end + 1;
  }
  EXPECT_EQ(lines, kLines);
  EXPECT_EQ(quoted, kLines);

  // The same nesting around a short block is rendered whole.
  std::string small;
  for (std::size_t i = 0; i < 3; ++i) small += "<blockquote>";
  small += "<pre>x\ny</pre>";
  EXPECT_EQ(html(small), "> > > ```\n> > > x\n> > > y\n> > > ```");
}

}  // namespace
}  // namespace venlox::import
