#pragma once
// Search rows turned into results: the conversation and the sender named from the local
// caches, a plain-text snippet cut around the first hit and the spans of the typed words in
// it, counted in UTF-16 units as the interface indexes strings. Case folding keeps a map back
// to the original text, so a character whose lower case has another length (U+0130, the
// Kelvin sign) never shifts a window or a span, and no span passes the snippet's end.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/message_format.hpp"
#include "venlox/engine/reading/user_cache.hpp"
#include "venlox/engine/search/search_query.hpp"
#include "venlox/engine/stores/conversation_cache.hpp"

namespace venlox::engine::search {

struct SearchRow {
  std::string id;
  std::string conversation_id;
  std::string sender_id;
  std::string content;
  std::string sent_at;
  std::optional<std::string> thread_id;
  double rank = 0.0;
  std::optional<std::string> forward_origin;
};

using HighlightSpan = std::pair<std::size_t, std::size_t>;  // [start, end) in UTF-16 units

struct Snippet {
  std::string text;
  std::vector<HighlightSpan> highlights;
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

// Lower-cased text with, for every byte of it, the byte of the original character it came
// from; `starts` marks the first byte of each character's folded form, and the map has one
// more entry, the original's length.
struct FoldedText {
  std::string text;
  std::vector<std::size_t> origin;
  std::vector<bool> starts;
};
FoldedText fold_case(std::string_view text);

std::vector<std::string> snippet_needles(const SearchQuery& query);
std::string plain_text_of_message(std::string_view text);
std::string plain_text_of_nodes(const std::vector<core::FormatNode>& nodes);
// The text a result is cut from: the caption and the attachment names of a message record,
// or the whole content as plain text.
std::string display_text_of(std::string_view content);
std::string make_snippet(std::string_view display, const std::vector<std::string>& needles);
std::vector<HighlightSpan> highlight_ranges(std::string_view snippet, const std::vector<std::string>& needles);

nlohmann::ordered_json build_search_result(const SearchRow& row,
                                           const std::map<std::string, CachedConversation>& conversations,
                                           const std::map<std::string, reading::UserNames>& senders,
                                           const std::vector<std::string>& needles);
std::vector<nlohmann::ordered_json> build_search_results(
    const std::vector<SearchRow>& rows, const std::map<std::string, CachedConversation>& conversations,
    const std::map<std::string, reading::UserNames>& senders, const SearchQuery& query);

}  // namespace venlox::engine::search
