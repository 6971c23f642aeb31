#pragma once
// Matrix message bodies as the program's markdown: the sender's HTML ("formatted_body" in the
// "org.matrix.custom.html" format) when there is one, else the plain "body" with its quoted
// reply fallback dropped. Pure functions that never fail.
//
// The HTML side is one left-to-right scan over a fixed set of tag names with three explicit
// stacks (open elements, skipped elements, list levels); nothing recurses, and each element is
// rendered into its parent once, when it closes. Unknown tags vanish and keep their text.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/api/json_fwd.hpp"

namespace venlox::import {

// What a caller hands over for one message.
struct MatrixBodyInput {
  const api::ordered_json& content;  // the event's content, or its latest edit's; a non-object has no keys
  const std::map<std::string, std::string>& matrix_user_names;  // "@user:server" -> display name
  std::optional<std::string_view> in_reply_to;                  // only its presence matters
};

// Hostile bodies are bounded by these: an element or a list level opened beyond them is
// treated like an unknown tag, so the work stays a small multiple of the body's length (each
// closed element copies its text into its parent once) however deep the nesting goes.
inline constexpr std::size_t kMatrixMostOpenElements = 100;
inline constexpr std::size_t kMatrixMostListLevels = 100;
// Nor does a body's markdown cost more than this many bytes written per byte of HTML (plus the
// floor): past it the scan stops, and the text gathered so far is kept in document order
// without the markup of the elements still open. Ordinary formatting writes each byte a few
// times; only nesting built to multiply the work gets near the budget.
inline constexpr std::size_t kMatrixMarkdownWorkPerByte = 16;
inline constexpr std::size_t kMatrixMarkdownWorkFloor = 65536;

std::string matrix_html_to_markdown(const MatrixBodyInput& input);

// Each line through `escape_markdown_text`, line feeds kept as they are.
std::string matrix_plain_body_to_markdown(std::string_view text);

}  // namespace venlox::import
