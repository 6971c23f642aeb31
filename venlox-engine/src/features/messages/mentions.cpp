/*
 * Finds "@name" mentions and custom emoji tokens in message text and turns them into what a send
 * needs. parse_mentions yields a scan of lower-cased names plus an "everyone" flag; mention_target
 * matches that scan against a member list, such as the one other_members builds without the
 * sender, and picks everyone, some user ids or nobody. The emoji half is separate:
 * filter_custom_emoji looks up which emoji hashes are usable, and rewrite_custom_emoji replaces
 * the other tokens with plain shortcodes.
 */
#include "venlox/engine/messages/mentions.hpp"

#include <algorithm>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/emoji_read.hpp"
#include "venlox/core/message_format.hpp"
#include "venlox/core/unicode_class.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::messages {
namespace {

// Decodes the code point at i and moves i past it. Callers make sure that i is below s.size()
// first, and pass a copy of their index when they may have to stay in front of the code point.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t len = 1;
  const char32_t c = text::decode_utf8_at(s, i, len);
  i += len;
  return c;
}

bool is_name_char(char32_t c) { return core::is_alphanumeric(c) || c == '_' || c == '.' || c == '-'; }

// Folds just the left side, so b has to be lower case already, as "@all" is.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Whether a whitespace-separated piece is "@all" once trailing punctuation is cut.
bool is_everyone_piece(std::string_view piece) {
  // Cuts one code point per round from the end until a letter, digit or "@" is last: "@ALL!?"
  // loses "?" and then "!", and "@ALL" matches. Leading punctuation stays, so "(@all)" becomes
  // "(@all" and does not match.
  while (!piece.empty()) {
    // Walk back to the start of the last code point.
    std::size_t start = piece.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    const char32_t c = next_code_point(piece, i);
    if (i != piece.size()) start = piece.size() - 1;  // not one well-formed sequence: a single byte
    if (core::is_alphanumeric(c) || c == '@') break;
    piece.remove_suffix(piece.size() - start);
  }
  return equals_ascii_nocase(piece, "@all");
}

// Upper case is outside both token alphabets, so "<:Smile:" does not begin a token.
bool is_token_name_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_token_hash_byte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

MentionScan parse_mentions(std::string_view text) {
  MentionScan scan;
  const std::string visible = core::mention_text(text);
  const std::string_view t = visible;

  // First pass: splits the text at white space and stops at the first piece that means everyone.
  // The name pass below still runs afterwards, so a scan can hold both the flag and names.
  for (std::size_t i = 0; i < t.size() && !scan.everyone;) {
    std::size_t start = i;
    while (start < t.size()) {
      std::size_t j = start;
      if (!text::is_unicode_white_space(next_code_point(t, j))) break;
      start = j;
    }
    std::size_t end = start;
    while (end < t.size()) {
      std::size_t j = end;
      if (text::is_unicode_white_space(next_code_point(t, j))) break;
      end = j;
    }
    if (end > start && is_everyone_piece(t.substr(start, end - start))) scan.everyone = true;
    i = end;
  }

  bool after_space = true;  // the first code point counts as following white space
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = next_code_point(t, i);
    // An "@" inside a word is no mention: in "mail bob@site" it follows "b", so nothing is
    // collected.
    if (c != '@' || !after_space) {
      after_space = text::is_unicode_white_space(c);
      continue;
    }
    const std::size_t run_start = i;
    std::size_t run_end = i;
    while (run_end < t.size()) {
      std::size_t j = run_end;
      if (!is_name_char(next_code_point(t, j))) break;
      run_end = j;
    }
    std::size_t name_end = run_end;
    // Punctuation that ends a sentence is not part of the name: "@anna.-" gives "anna", while the
    // dot in "@anna.b" stays. Stepping by single bytes is fine because the three trimmed
    // characters are ASCII and cannot occur inside a longer UTF-8 sequence.
    while (name_end > run_start && (t[name_end - 1] == '.' || t[name_end - 1] == '-' || t[name_end - 1] == '_'))
      --name_end;
    std::string name = core::to_lower_full(t.substr(run_start, name_end - run_start));
    // The name "all" is dropped even where the first pass did not match: "@all,ok" is one piece
    // unequal to "@all", yet its name run is "all". A bare "@" gives an empty name and is dropped
    // too.
    if (!name.empty() && name != "all") scan.names.push_back(std::move(name));
    // Resumes after the whole run, including the trimmed punctuation. In "@a@b" the second "@"
    // then follows a name, so the result is just "a".
    i = run_end;
    after_space = false;  // the next code point follows the name (or the "@")
  }
  return scan;
}

std::vector<MemberEntry> other_members(std::span<const MemberRecord> members, std::string_view sender_id) {
  std::vector<MemberEntry> out;
  for (const auto& m : members) {
    if (m.user_id == sender_id) continue;
    // A member without a username gets an empty one, which resolve_mentions passes over.
    out.push_back(MemberEntry{m.user_id, m.username.value_or(std::string())});
  }
  return out;
}

// Expects names in lower case, as parse_mentions leaves them, and folds the usernames the same
// way. Ids come out in member order, not in the order of the mentions, and without duplicates.
std::vector<std::string> resolve_mentions(std::span<const std::string> names, std::span<const MemberEntry> members) {
  std::vector<std::string> out;
  for (const auto& m : members) {
    const std::string username = core::to_lower_full(m.username);
    if (username.empty() || std::find(names.begin(), names.end(), username) == names.end()) continue;
    if (std::find(out.begin(), out.end(), m.user_id) == out.end()) out.push_back(m.user_id);
  }
  return out;
}

MentionTarget mention_target(const MentionScan& scan, std::span<const MemberEntry> members) {
  // Everyone wins over single names, so "@all @bob" does not resolve bob separately.
  if (scan.everyone) return MentionEveryone{};
  auto ids = resolve_mentions(scan.names, members);
  if (ids.empty()) return MentionNobody{};
  return MentionUsers{std::move(ids)};
}

PushMentionLists push_mention_lists(bool include_mentions, bool no_forward_origin,
                                    std::span<const std::string> mentioned) {
  PushMentionLists lists;
  // An absent list and an empty one are different results here. Without the flag both lists stay
  // absent; with it push_to is present but empty, and push_mentions is present if include_mentions
  // asks for it, even when nobody was mentioned.
  if (!no_forward_origin) return lists;
  lists.push_to.emplace();
  if (include_mentions) lists.push_mentions = std::vector<std::string>(mentioned.begin(), mentioned.end());
  return lists;
}

// The caller keeps the cursor between calls, and it ends up past the returned id. With ids a, b, c
// and b left out, successive calls give a, c and then nothing.
std::optional<std::string> next_other_id(std::span<const std::string> ids, std::size_t& cursor,
                                         std::string_view leave_out) {
  while (cursor < ids.size()) {
    const auto& id = ids[cursor++];
    if (id != leave_out) return id;
  }
  return std::nullopt;
}

std::vector<CustomEmojiToken> find_custom_emoji_tokens(std::string_view text) {
  std::vector<CustomEmojiToken> out;
  std::size_t at = 0;
  // Here at is at most text.size(), since a token's close lies inside the text, so the unsigned
  // subtraction cannot wrap.
  while (text.size() - at >= 3) {
    if (text[at] != '<' || text[at + 1] != ':') {
      ++at;
      continue;
    }
    // A shortcode cannot hold ":" and a hash cannot hold ">", so a token's colon is the
    // first one after "<:" and its ">" the first after that colon: looking further than a
    // valid token reaches can only find an invalid one.
    const std::size_t name = at + 2;
    std::size_t colon = name;
    while (colon < text.size() && colon - name <= kMaxEmojiShortcodeBytes && is_token_name_byte(text[colon])) ++colon;
    const std::size_t name_len = colon - name;
    const std::size_t close = colon + 1 + kEmojiHashBytes;
    // The order of the tests matters: close < text.size() comes before the read of text[close] and
    // before all_of, which keeps both inside the text. The scan above may take one byte more than
    // the longest shortcode, and the length test then rejects it.
    const bool shaped = colon < text.size() && text[colon] == ':' && name_len >= 2 &&
                        name_len <= kMaxEmojiShortcodeBytes && close < text.size() && text[close] == '>' &&
                        std::all_of(text.begin() + colon + 1, text.begin() + close, is_token_hash_byte);
    if (!shaped) {
      // Moves one byte, not past the rejected part, because a valid token may start inside it: in
      // "<:<:ok:" followed by a hash and ">", the token is found at offset 2.
      ++at;
      continue;
    }
    out.push_back(CustomEmojiToken{std::string(text.substr(name, name_len)),
                                   std::string(text.substr(colon + 1, kEmojiHashBytes)), at, close + 1});
    at = close + 1;
  }
  return out;
}

std::string rewrite_custom_emoji(std::string_view text, const std::set<std::string, std::less<>>& usable) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& token : find_custom_emoji_tokens(text)) {
    // Copies the text between tokens unchanged. With "hi <:ok:HASH>!" and HASH not usable, the
    // result is "hi :ok:!".
    out.append(text.substr(copied, token.start - copied));
    if (usable.contains(token.content_hash)) out.append(text.substr(token.start, token.end - token.start));
    else out += ":" + token.shortcode + ":";
    copied = token.end;
  }
  out.append(text.substr(copied));
  return out;
}

core::asio::awaitable<std::string> filter_custom_emoji(std::string text, std::string sender_id,
                                                       std::shared_ptr<core::AppState> state) {
  // The delivery service answers with the emoji of the user who signs the request, which
  // on the send path is the sender.
  (void)sender_id;
  // Text without tokens returns before the lookup, so ordinary messages cost no request.
  if (find_custom_emoji_tokens(text).empty()) co_return text;
  std::set<std::string, std::less<>> usable;
  auto read_call = core::fetch_emoji_objects(state, core::EmojiReadRequest{true, {}});
  auto read = co_await std::move(read_call);
  // A failed lookup does not stop the send: usable stays empty, and the rewrite turns each token
  // into its shortcode.
  if (read) {
    for (const auto& emoji : read->usable) usable.insert(emoji.content_hash);
  } else {
    core::diag_logf("[emoji] usable-emoji lookup failed; custom emoji go out as plain shortcodes: {}",
                    core::core_error_to_string(read.error()));
  }
  co_return rewrite_custom_emoji(text, usable);
}

}  // namespace venlox::engine::messages
