// Search rows as results: the snippet window around the first hit, the highlight spans in
// UTF-16 units (ellipsis and emoji shifts, merging), case folding that changes byte lengths
// without moving a window or a span, the plain text of formatted messages and attachment
// names, and the conversation and sender named from the caches or left null.
#include <gtest/gtest.h>

#include "venlox/engine/search/search_results.hpp"

namespace venlox::engine::search {
namespace {

using Spans = std::vector<HighlightSpan>;
// Three bytes in UTF-8 but one UTF-16 unit, so a leading ellipsis moves the spans behind it by
// one.
const std::string kEllipsis = "\u2026";

// One byte per character, so byte offsets and UTF-16 units agree in filler text. It restarts at
// "a" on each call, which makes a shorter filler a prefix of a longer one.
std::string filler(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 7);  // a..g, never "x"
  return out;
}

// Counts from the lead bytes of valid UTF-8: continuation bytes (10xxxxxx) are skipped, and a
// four-byte character counts as two units, its surrogate pair. An emoji followed by " hello" is 2
// + 6 = 8 units.
std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

TEST(search_results, SnippetWindowsAndTheirSpans) {
  // The hit is at byte 300 of 1,000. The window opens 60 bytes before it, at 240, and is 180 long;
  // with the ellipsis in front the hit lands at 300 - 240 + 1 = 61.
  const std::string hit300 = filler(300) + "xyz" + filler(697);
  // "target" starts at byte 200 here but at byte 300 of the lower-cased text, which is past the
  // end of the 206-byte original. The window must therefore open at 200 - 60 = 140, leaving 30 of
  // these letters, and the span starts at 30 + 1 = 31.
  const std::string dotted_i = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\u0130";  // 2 bytes each, 3 once lower-cased
    return s;
  }();
  const struct {
    std::string name;
    std::string display;
    // Given in lower case, the form snippet_needles returns.
    std::vector<std::string> needles;
    std::string snippet;
    // Half-open pairs of start and end, in UTF-16 units of the snippet, not of the display text.
    // Spans that overlap or touch become one: {0, 1} and {1, 2} give {0, 2}.
    Spans spans;
  } cases[] = {
      {"early hit, short text", filler(10) + "xyz" + filler(87), {"xyz"}, filler(10) + "xyz" + filler(87), {{10, 13}}},
      {"hit at 300 of 1000", hit300, {"xyz"}, kEllipsis + hit300.substr(240, 180) + kEllipsis, {{61, 64}}},
      {"prefix highlights the typed part", "world peace", {"wor"}, "world peace", {{0, 3}}},
      {"folding only in the index", "caf\u00e9 au lait", {"cafe"}, "caf\u00e9 au lait", {}},
      {"emoji shifts by two", "\U0001F600 hello", {"hello"}, "\U0001F600 hello", {{3, 8}}},
      {"overlapping needles merge", "abc", {"ab", "bc"}, "abc", {{0, 3}}},
      {"touching needles merge", "ab", {"a", "b"}, "ab", {{0, 2}}},
      {"every occurrence, case-insensitive", "Hey hey HEY", {"hey"}, "Hey hey HEY", {{0, 3}, {4, 7}, {8, 11}}},
      {"dotted capital I grows when folded", "\u0130stanbul hello", {"hello"}, "\u0130stanbul hello", {{9, 14}}},
      {"Kelvin sign shrinks when folded", "\u212Aelvin hello", {"kelvin", "hello"}, "\u212Aelvin hello",
       {{0, 6}, {7, 12}}},
      {"window after growing characters", dotted_i + "target", {"target"},
       kEllipsis + dotted_i.substr(140) + "target", {{31, 37}}},
      {"no needle: short preview", "short text", {"zzz"}, "short text", {}},
      {"no needle: long preview", filler(200), {}, filler(180) + kEllipsis, {}},
  };
  for (const auto& c : cases) {
    const auto snippet = make_snippet(c.display, c.needles);
    EXPECT_EQ(snippet, c.snippet) << c.name;
    // The spans are found in the finished snippet, so a leading ellipsis is already counted in
    // them.
    const auto spans = highlight_ranges(snippet, c.needles);
    EXPECT_EQ(spans, c.spans) << c.name;
    for (const auto& [start, end] : spans) EXPECT_LE(end, utf16_length(snippet)) << c.name;
  }
}

TEST(search_results, SpansNeverCutACharacterOrPassTheText) {
  // "i" alone is part of the folded form of U+0130 but not a whole character of it.
  EXPECT_EQ(highlight_ranges("\u0130 i", {"i"}), (Spans{{2, 3}}));
  // The needle covers the whole folded form, "i" plus a combining dot, so the character is
  // highlighted as its single UTF-16 unit.
  EXPECT_EQ(highlight_ranges("\u0130", {"i\u0307"}), (Spans{{0, 1}}));
  const std::string tail = filler(10) + "\u212A";
  // The Kelvin sign is three bytes and folds to a one-byte "k", yet the span has to be one unit
  // wide and end at 11, the length of the text.
  EXPECT_EQ(highlight_ranges(tail, {"k"}), (Spans{{10, 11}}));
  // A long preview cut inside a multi-byte character moves back to its start.
  const std::string cut = filler(179) + "\u00e9" + filler(10);
  // The letter occupies bytes 179 and 180, so a cut at 180 falls inside it and the preview keeps
  // 179 bytes.
  EXPECT_EQ(make_snippet(cut, {}), filler(179) + kEllipsis);
}

// Names follow the text after a middle dot. A blank name is skipped, blank text leaves no
// separator in front of the names, and JSON with neither _txt nor _att is shown as it was typed.
// Fence lines go, but the code between them stays.
TEST(search_results, DisplayTextIsPlainTextWithAttachmentNames) {
  const struct {
    std::string content;
    std::string display;
  } cases[] = {
      {"**bold** and _it_", "bold and it"},
      {"before\n```\ncode here\n```\nafter", "before\ncode here\nafter"},
      {"a `x` **b**\n```\nblock\n```\nc", "a x b\nblock\nc"},
      {R"({"_txt":"see **this**","_att":[{"name":"report.pdf"},{"name":"  "}]})", "see this \u00b7 report.pdf"},
      {R"({"_txt":"and the notes","_att":[{"name":"notes.txt"},{"name":"b.png"}]})", "and the notes \u00b7 notes.txt \u00b7 b.png"},
      {R"({"_txt":"   ","_att":[{"name":"only.png"}]})", "only.png"},
      {R"({"other":1})", R"({"other":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_text_of(c.content), c.display) << c.content;
  EXPECT_EQ(make_snippet(display_text_of(R"({"_txt":"hi","_att":[{"name":"Quarterly.xlsx"}]})"), {"quarterly"}),
            "hi \u00b7 Quarterly.xlsx");
}

TEST(search_results, ResultsNameConversationAndSenderFromTheCaches) {
  const SearchRow known{.id = "m1", .conversation_id = "c1", .sender_id = "u1",
                        .content = R"({"_txt":"see https://x.io","_att":[{"name":"a.txt"}]})",
                        .sent_at = "2026-01-01T00:00:00Z", .thread_id = "t1", .rank = -1.0,
                        .forward_origin = std::nullopt};
  // Neither cache knows this conversation or sender, and the forward origin is not readable as
  // one; the row must still give a result, with no key for the origin.
  const SearchRow unknown{.id = "m2", .conversation_id = "c9", .sender_id = "u9", .content = "hello",
                          .sent_at = "2026-01-02T00:00:00Z", .thread_id = std::nullopt, .rank = 0.0,
                          .forward_origin = std::string("not an origin")};
  const std::map<std::string, CachedConversation> conversations{
      {"c1", CachedConversation{"channel", std::string("general"), std::string("g1"), std::string("Team")}}};
  const std::map<std::string, reading::UserNames> senders{{"u1", {"alice", std::string("Alice A.")}}};
  // The upper-case term has to highlight the lower-case "see" of the first row. The second row has
  // no hit and still comes back, with an empty highlight list.
  const auto results = build_search_results({known, unknown}, conversations, senders,
                                            SearchQuery{.terms = {"SEE"}});
  ASSERT_EQ(results.size(), 2u);
  // Comparing dumps of ordered JSON checks the order of the keys as well as their values. The
  // content stays as stored, while the snippet is made from its display text.
  EXPECT_EQ(results[0].dump(),
            nlohmann::ordered_json::parse(R"({"message_id":"m1","conversation_id":"c1","conversation_kind":"channel",
              "conversation_name":"general","group_id":"g1","group_name":"Team","sender_id":"u1",
              "sender_username":"alice","sender_display_name":"Alice A.","thread_id":"t1","has_attachment":true,
              "has_link":true,"content":"{\"_txt\":\"see https://x.io\",\"_att\":[{\"name\":\"a.txt\"}]}",
              "sent_at":"2026-01-01T00:00:00Z","snippet":{"text":"see https://x.io \u00b7 a.txt","highlights":[[0,3]]}})")
                .dump());
  // Unknown names are written as null, but sender_display_name is left out altogether.
  EXPECT_EQ(results[1].dump(),
            nlohmann::ordered_json::parse(R"({"message_id":"m2","conversation_id":"c9","conversation_kind":null,
              "conversation_name":null,"group_id":null,"group_name":null,"sender_id":"u9","sender_username":null,
              "thread_id":null,"has_attachment":false,"has_link":false,"content":"hello",
              "sent_at":"2026-01-02T00:00:00Z","snippet":{"text":"hello","highlights":[]}})")
                .dump());
  // Needles are lower-cased and empty terms dropped; comparing vectors also fixes their order.
  EXPECT_EQ(snippet_needles(SearchQuery{.terms = {"Wor", ""}, .phrases = {"Big Day"}}),
            (std::vector<std::string>{"big day", "wor"}));
}

}  // namespace
}  // namespace venlox::engine::search
