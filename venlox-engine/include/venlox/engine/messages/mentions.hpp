#pragma once
// What a sent message's text addresses, and the custom emoji it may carry. Mentions ("@" and
// a member's username, "@all" for everyone) decide the push and realtime notices of the
// message; they never count inside code. A custom emoji token the sender may not use is
// rewritten to its plain shortcode before sealing, so nobody receives a broken reference.
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::messages {

struct MentionScan {
  std::vector<std::string> names;  // lower-cased, in order, duplicates kept
  bool everyone = false;
  friend bool operator==(const MentionScan&, const MentionScan&) = default;
};

// A member of the conversation as mentions see it; the username is empty when none is set.
struct MemberEntry {
  std::string user_id;
  std::string username;
};

// A conversation member record as the member listing gives it.
struct MemberRecord {
  std::string user_id;
  std::optional<std::string> username;
};

struct MentionEveryone {
  friend bool operator==(MentionEveryone, MentionEveryone) = default;
};
struct MentionUsers {
  std::vector<std::string> user_ids;  // not empty, each once, in member order
  friend bool operator==(const MentionUsers&, const MentionUsers&) = default;
};
struct MentionNobody {
  friend bool operator==(MentionNobody, MentionNobody) = default;
};
using MentionTarget = std::variant<MentionEveryone, MentionUsers, MentionNobody>;

MentionScan parse_mentions(std::string_view text);
std::vector<MemberEntry> other_members(std::span<const MemberRecord> members, std::string_view sender_id);
std::vector<std::string> resolve_mentions(std::span<const std::string> names, std::span<const MemberEntry> members);
MentionTarget mention_target(const MentionScan& scan, std::span<const MemberEntry> members);

// The "push_to" and "push_mentions" values of a send request: both absent for a forwarded
// message; otherwise an empty "push_to" and the mentioned ids when asked for.
struct PushMentionLists {
  std::optional<std::vector<std::string>> push_to;
  std::optional<std::vector<std::string>> push_mentions;
};
PushMentionLists push_mention_lists(bool include_mentions, bool no_forward_origin,
                                    std::span<const std::string> mentioned);

// From `cursor` on, the next id that is not `leave_out` (the cursor moves past it), or none
// at the end.
std::optional<std::string> next_other_id(std::span<const std::string> ids, std::size_t& cursor,
                                         std::string_view leave_out);

// "<:" shortcode ":" content hash ">", the shortcode 2 to 32 bytes of [a-z0-9_], the hash 64
// bytes of [0-9a-f]; offsets are bytes of the text, `end` just past ">".
struct CustomEmojiToken {
  std::string shortcode;
  std::string content_hash;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const CustomEmojiToken&, const CustomEmojiToken&) = default;
};

inline constexpr std::size_t kMaxEmojiShortcodeBytes = 32;
inline constexpr std::size_t kEmojiHashBytes = 64;

// The tokens in text order, not overlapping. Each candidate looks ahead at most the length
// of a whole token, so the scan is linear in the text.
std::vector<CustomEmojiToken> find_custom_emoji_tokens(std::string_view text);

// Tokens whose hash is usable stay; any other becomes ":" shortcode ":".
std::string rewrite_custom_emoji(std::string_view text, const std::set<std::string, std::less<>>& usable);

// The text to seal: with no token, the text itself and nothing is read; else the sender's
// usable emoji are read from the delivery service (a failed read logged, every token then
// plain) and the text rewritten.
core::asio::awaitable<std::string> filter_custom_emoji(std::string text, std::string sender_id,
                                                       std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::messages
