#pragma once
// Reactions live on the delivery service only: they are read back in batches of message ids
// through the message lookup, and added or removed with one signed request each. Nothing
// is kept on this device; other members see a change at their next read.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::reading {

// One lookup carries at most this many ids, and at most this many lookups are open at once.
inline constexpr std::size_t kReactionIdsPerLookup = 200;
inline constexpr std::size_t kReactionLookupsInFlight = 4;

// A reaction is one emoji: 1 to 64 bytes, every character one that emoji are made of
// (pictographs and symbols, skin tones, flags and tags, the joiner and variation selectors,
// and 0-9, "#" and "*" as keycap bases). A message shows at most 64 of them. Both rules hold
// for what this device sends and for what the service hands back.
inline constexpr std::size_t kMaxReactionEmojiBytes = 64;
inline constexpr std::size_t kReactionsShownPerMessage = 64;

// Why `emoji` is no reaction ("a reaction emoji is empty", "a reaction emoji is <n> bytes;
// the limit is 64", "a reaction emoji holds a character that is not part of an emoji");
// none when it is one.
std::optional<std::string> reaction_emoji_problem(std::string_view emoji);

struct Reaction {
  std::string emoji;
  std::vector<std::string> user_ids;  // members only, each once, in the service's order
  std::uint32_t count = 0;            // entries of user_ids
  friend bool operator==(const Reaction&, const Reaction&) = default;
};

using ReactionTable = std::map<std::string, std::vector<Reaction>>;
using ReactionLookup = std::function<boost::asio::awaitable<core::CoreResult<std::vector<core::MessageReactions>>>(
    std::vector<std::string>)>;

using MemberIds = std::unordered_set<std::string>;

// Whom a message's reactions may count: the users of its conversation's group as this device
// holds it (a channel's group is its group's). The service is trusted to store reactions, not
// to say who is in a conversation, so a message whose group this device does not hold counts
// nobody.
struct ReactionAudience {
  std::map<std::string, std::string> conversation_of_message;
  std::map<std::string, MemberIds> members_of_conversation;
  // Null when the message has no local row or its conversation's group is not held here.
  const MemberIds* members_for(const std::string& message_id) const;
};

// The user ids of the conversation's group on this device: its own group, or for a channel
// its group's; none when neither is held (or the group does not read).
std::optional<MemberIds> conversation_member_ids(core::db::Connection& db, const std::string& conversation_id);
core::CoreResult<ReactionAudience> read_reaction_audience(core::db::Connection& db,
                                                          const std::vector<std::string>& message_ids);

// What `reactions_of` left out, summed over a whole read so that one line reports it.
struct ReactionsLeftOut {
  std::size_t entries = 0;       // no emoji, or beyond the 64 a message shows
  std::size_t not_user_ids = 0;  // texts that are no user ids
  std::size_t non_members = 0;   // user ids of nobody in the conversation
  std::size_t repeats = 0;       // a user named twice under one emoji
  bool any() const { return entries + not_user_ids + non_members + repeats != 0; }
};
void log_reactions_left_out(const ReactionsLeftOut& left_out);

// The service's reactions of one message as shown: entries whose emoji is no reaction are
// left out, and at most kReactionsShownPerMessage entries are kept; in each, only user ids of
// `members` count (none without them), each once, so no entry counts more users than the
// conversation has. An entry left with nobody is not shown.
std::vector<Reaction> reactions_of(const std::vector<core::ReactionWire>& wire, const MemberIds* members,
                                   ReactionsLeftOut& left_out);
nlohmann::ordered_json reactions_json(const std::vector<Reaction>& reactions);
nlohmann::ordered_json reaction_table_json(const ReactionTable& table);

// The distinct ids in first-appearance order, cut into batches of kReactionIdsPerLookup.
std::vector<std::vector<std::string>> reaction_batches(const std::vector<std::string>& message_ids);

// Every distinct id asked for, each with its reactions (empty when the service names none),
// counted against `audience`. The batches go through `lookup` with at most
// kReactionLookupsInFlight open; the replies merge in batch order whatever order they arrive
// in, an entry of an id not asked for is dropped, and a later entry for one id replaces an
// earlier one. The first failure to arrive fails the whole read; no batch starts after it.
// What was left out is logged once for the read.
boost::asio::awaitable<core::CoreResult<ReactionTable>> read_reaction_table(std::vector<std::string> message_ids,
                                                                            ReactionLookup lookup,
                                                                            ReactionAudience audience);

// The entry of `message_id` in a lookup reply, counted against `members`; empty when the
// reply does not name it.
std::vector<Reaction> reactions_for_id(const std::vector<core::MessageReactions>& reply,
                                       const std::string& message_id, const MemberIds* members);

boost::asio::awaitable<core::CoreResult<ReactionTable>> get_reactions_for_messages(
    std::shared_ptr<core::AppState> state, std::vector<std::string> message_ids);
boost::asio::awaitable<core::CoreResult<std::vector<Reaction>>> get_reactions(std::shared_ptr<core::AppState> state,
                                                                              std::string message_id);

// The local conversation of a message; none when this device has no row of it.
core::CoreResult<std::optional<std::string>> conversation_of_message(core::db::Connection& db,
                                                                     const std::string& message_id);

enum class ReactionChange { add, remove };

// Sends the change for `user_id`, which must be the signed-in user: a member changes only
// its own reactions ("a reaction is changed only by the user who signed in", nothing sent).
// The conversation goes along as this device knows it (null without a local row). An emoji
// that is no reaction is refused with its problem before anything is read or sent.
boost::asio::awaitable<core::CoreResult<void>> change_reaction(std::shared_ptr<core::AppState> state,
                                                               ReactionChange change, std::string message_id,
                                                               std::string user_id, std::string emoji);

}  // namespace venlox::engine::reading
