// A Telegram message's text pieces rendered as markdown, by entity type.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "venlox/import/telegram_text.hpp"

namespace venlox::import {
namespace {

using nlohmann::json;

// `pieces` has to arrive as a JSON list. nlohmann::json turns a braced list of string-led pairs
// into an object, so a piece spelled out in a case needs one more pair of braces around it;
// without them the piece itself would become the value of `text_entities`.
json entity_message(json pieces) { return json{{"text_entities", std::move(pieces)}}; }
// Fits pieces with just these two keys; cases that need `language` or `href`, or a piece without a
// type, spell the object out.
json piece_of(const char* type, const char* text) { return json{{"type", type}, {"text", text}}; }

TEST(TelegramText, RendersEachEntityType) {
  struct Case {
    const char* label;
    json message;
    // Compared whole, line feeds included: a fenced block brings its own before and after, so "see
    // " ahead of a pre ends its line before the fence opens.
    std::string markdown;
  };
  // One backtick in code fits between double backticks padded by spaces; two in a row would end
  // that span, so the text is escaped without code markup, as is a pre holding a fence line. A
  // language with a space is dropped and the fence stays. A text_link's text is escaped when an
  // address follows it; with no address, or one equal to the text, it comes out unescaped.
  const Case cases[] = {
      {"bold keeps edge spaces outside", entity_message({piece_of("bold", "  bold  ")}), "  **bold**  "},
      {"bold of only spaces", entity_message({piece_of("bold", "   ")}), "   "},
      {"italic is one asterisk, core escaped", entity_message({piece_of("italic", "a_b")}), "*a\\_b*"},
      {"underline and strikethrough", entity_message({piece_of("underline", "u"), " ", piece_of("strikethrough", "s")}),
       "__u__ ~~s~~"},
      {"code", entity_message({piece_of("code", "x*y")}), "`x*y`"},
      {"code with one backtick", entity_message({piece_of("code", "a`b")}), "`` a`b ``"},
      {"code with two backticks", entity_message({piece_of("code", "a``b")}), "a\\`\\`b"},
      {"code with a line feed", entity_message({piece_of("code", "x\ny")}), "\n```\nx\ny\n```\n"},
      {"blank code", entity_message({piece_of("code", " \t ")}), " \t "},
      {"pre with rust", entity_message({{{"type", "pre"}, {"text", "fn main() {}\n\n"}, {"language", "rust"}}}),
       "\n```rust\nfn main() {}\n```\n"},
      {"pre with my lang", entity_message({{{"type", "pre"}, {"text", "x"}, {"language", "my lang"}}}), "\n```\nx\n```\n"},
      {"pre with c++", entity_message({{{"type", "pre"}, {"text", "x"}, {"language", "c++"}}}), "\n```c++\nx\n```\n"},
      {"pre holding a fence line", entity_message({{{"type", "pre"}, {"text", "a\n   ```\nb_c"}, {"language", "rust"}}}),
       "a\n   \\`\\`\\`\nb\\_c"},
      {"pre inside running text", entity_message({"see ", {{"type", "pre"}, {"text", "x"}}, "done"}), "see \n```\nx\n```\ndone"},
      {"blockquote", entity_message({piece_of("blockquote", "a\n\nb_")}), "> a\n> \n> b\\_"},
      {"text_link with href", entity_message({{{"type", "text_link"}, {"text", "site_x"}, {"href", "docs/a_b"}}}),
       "site\\_x (docs/a_b)"},
      {"text_link without href", entity_message({{{"type", "text_link"}, {"text", "a*b"}}}), "a*b"},
      {"text_link href equal to text", entity_message({{{"type", "text_link"}, {"text", "a_b"}, {"href", "a_b"}}}), "a_b"},
      {"mention unescaped", entity_message({piece_of("mention", "@a_b")}), "@a_b"},
      {"link, email, phone, bank card, bot command unescaped",
       entity_message({piece_of("link", "x_y"), piece_of("email", "a_b@c"), piece_of("phone", "*1"),
                       piece_of("bank_card", "1_2"), piece_of("bot_command", "/s_t")}),
       "x_ya_b@c*11_2/s_t"},
      {"a type without a rule is escaped", entity_message({piece_of("other", "a_b")}), "a\\_b"},
      {"types match case-sensitively", entity_message({piece_of("Bold", "x*")}), "x\\*"},
      {"typeless piece escaped, number skipped", entity_message({{{"text", "x_"}}, 5, nullptr, "~"}), "x\\_\\~"},
      {"entities win over text", json{{"text_entities", {"e"}}, {"text", "ignored"}}, "e"},
      {"empty entities: text string escaped", json{{"text_entities", json::array()}, {"text", "2*3"}}, "2\\*3"},
      {"text as a list of pieces", json{{"text", {"a_", piece_of("bold", "b")}}}, "a\\_**b**"},
      {"text of another kind", json{{"text", 5}}, ""},
      {"nothing", json::object(), ""},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the label tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(telegram_text_to_markdown(c.message), c.markdown) << c.label;
}

}  // namespace
}  // namespace venlox::import
