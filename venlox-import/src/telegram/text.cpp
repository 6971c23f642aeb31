/*
 * Renders a message's formatted text as Markdown. telegram_text_to_markdown chooses the source
 * field and joins the pieces, and telegram_render_piece maps each piece's type to a helper for
 * emphasis, code, quotes or links. Text that cannot be put in the wanted markup falls back to
 * escaped plain text, so its characters are kept. No state is held between calls.
 */
#include <nlohmann/json.hpp>

#include "venlox/import/import_text.hpp"
#include "venlox/import/telegram_text.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

using nlohmann::json;

std::optional<std::string_view> telegram_piece_string(const json& piece, const char* key) {
  const auto it = piece.find(key);
  if (it == piece.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

bool telegram_blank(std::string_view text) { return venlox::text::trim_unicode_white_space(text).empty(); }

std::string telegram_inline_code(std::string_view text) {
  if (telegram_blank(text)) return escape_markdown(text);
  if (text.find('\n') != std::string_view::npos) return markdown_code_block(text, std::nullopt);
  // Two backticks in a row cannot be fenced by a pair of two; escaping keeps them literal.
  if (text.find("``") != std::string_view::npos) return escape_markdown(text);
  // Reached only with single backticks inside, so a fence of two cannot be closed early. The
  // padding spaces keep a backtick at either end of the text from merging with the fence.
  if (text.find('`') != std::string_view::npos) return "`` " + std::string(text) + " ``";
  return "`" + std::string(text) + "`";
}

// Every line gets its own marker: "a\nb" becomes "> a\n> b". Empty text still gives one "> ", and
// a trailing newline gives a last empty quoted line.
std::string telegram_quote(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (!out.empty() || start > 0) out += '\n';
    out += "> ";
    out += escape_markdown(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string telegram_link(std::string_view text, std::optional<std::string_view> href) {
  if (!href || href->empty() || *href == text) return std::string(text);
  return escape_markdown(text) + " (" + std::string(*href) + ")";
}

std::string telegram_render_piece(const json& piece) {
  if (piece.is_string()) return escape_markdown(piece.get_ref<const std::string&>());
  if (!piece.is_object()) return {};
  // A piece without a type counts as plain, and an unknown type ends at the escaped text below, so
  // its formatting is lost but not its words.
  const std::string_view type = telegram_piece_string(piece, "type").value_or("plain");
  const std::string_view text = telegram_piece_string(piece, "text").value_or("");
  if (type == "bold") return wrap_markdown("**", text);
  if (type == "italic") return wrap_markdown("*", text);
  if (type == "underline") return wrap_markdown("__", text);
  if (type == "strikethrough") return wrap_markdown("~~", text);
  if (type == "code") return telegram_inline_code(text);
  if (type == "pre") return markdown_code_block(text, telegram_piece_string(piece, "language"));
  if (type == "blockquote") return telegram_quote(text);
  if (type == "text_link") return telegram_link(text, telegram_piece_string(piece, "href"));
  // Copied without escaping, so an address such as a_b@c stays exactly as written.
  if (type == "link" || type == "email" || type == "phone" || type == "mention" || type == "bank_card" ||
      type == "bot_command") {
    return std::string(text);
  }
  return escape_markdown(text);
}

// "c++" and "objective-c" pass. A space, newline or backtick rejects the whole name, as it could
// spoil the opening fence line; the block is then written without a language.
bool telegram_language_usable(std::string_view language) {
  if (language.empty()) return false;
  for (const char c : language) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
                    c == '#' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// White space at the ends is moved outside the delimiters, because Markdown does not take "** hi
// **" as bold: " hi " becomes " **hi** ".
std::string wrap_markdown(std::string_view delimiter, std::string_view text) {
  const std::string_view core = venlox::text::trim_unicode_white_space(text);
  if (core.empty()) return escape_markdown(text);
  // The trimmed core is a view into the same buffer, so the distance between the pointers is the
  // number of leading bytes removed.
  const std::size_t lead = static_cast<std::size_t>(core.data() - text.data());
  std::string out(text.substr(0, lead));
  out += delimiter;
  out += escape_markdown(core);
  out += delimiter;
  out += text.substr(lead + core.size());
  return out;
}

std::string markdown_code_block(std::string_view code, std::optional<std::string_view> language) {
  // Each line is checked, including an empty last one. The end is clamped to the size when no
  // newline is left, so start then passes the size and the loop stops.
  for (std::size_t start = 0; start <= code.size();) {
    const std::size_t end = std::min(code.find('\n', start), code.size());
    std::string_view line = code.substr(start, end - start);
    // Leading white space of the line (Unicode), then a fence would close the block.
    const std::string_view trimmed = venlox::text::trim_unicode_white_space(line);
    const std::string_view rest = trimmed.empty() ? std::string_view() : line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
    if (rest.starts_with("```")) return escape_markdown(code);
    start = end + 1;
  }
  std::string_view body = code;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  // The leading newline puts the fence on a line of its own even when the piece before it ended in
  // mid-line.
  std::string out = "\n```";
  if (language && telegram_language_usable(*language)) out += *language;
  out += '\n';
  out += body;
  out += "\n```\n";
  return out;
}

std::string telegram_text_to_markdown(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  const json* pieces = nullptr;
  // An empty "text_entities" does not count, so "text" still gets its turn; that one may be a
  // plain string or an array of strings and objects.
  if (const auto it = message.find("text_entities"); it != message.end() && it->is_array() && !it->empty()) {
    pieces = &*it;
  } else if (const auto text = message.find("text"); text != message.end()) {
    if (text->is_string()) return escape_markdown(text->get_ref<const std::string&>());
    if (text->is_array()) pieces = &*text;
  }
  if (pieces == nullptr) return {};
  if (pieces->size() == 1) return telegram_render_piece(pieces->front());  // a long body is not copied again
  std::string out;
  for (const auto& piece : *pieces) out += telegram_render_piece(piece);
  return out;
}

}  // namespace venlox::import
