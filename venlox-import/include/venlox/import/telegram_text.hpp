#pragma once
// A Telegram Desktop message's text in the program's markdown: the "text_entities" pieces (or
// "text" when they are missing or empty) rendered by their entity type, plain runs escaped.
// Pure functions; an unusable input gives the empty text.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace venlox::import {

// The message object's body as markdown (never fails; nothing usable gives "").
std::string telegram_text_to_markdown(const nlohmann::json& message);

// Emphasis: white space at the edges stays outside the delimiters; a text of only white space
// is escaped without any.
std::string wrap_markdown(std::string_view delimiter, std::string_view text);

// A fenced block on a line of its own, its trailing line feeds dropped; the language only when
// it is made of ASCII letters, digits and "_+#.-". Code holding a fence line of its own is
// escaped instead, so it cannot end the block early.
std::string markdown_code_block(std::string_view code, std::optional<std::string_view> language);

}  // namespace venlox::import
