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
  std::vector<std::string> user_ids;  // as the service ordered them, repeats kept
  std::uint32_t count = 0;            // entries of user_ids
  friend bool operator==(const Reaction&, const Reaction&) = default;
};

using ReactionTable = std::map<std::string, std::vector<Reaction>>;
using ReactionLookup = std::function<boost::asio::awaitable<core::CoreResult<std::vector<core::MessageReactions>>>(
    std::vector<std::string>)>;

// The service's reactions of one message as shown: entries whose emoji is no reaction and
// user ids that are no user ids are left out (logged "[reactions] ..."), and at most
// kReactionsShownPerMessage entries are kept.
std::vector<Reaction> reactions_of(const std::vector<core::ReactionWire>& wire);
nlohmann::ordered_json reactions_json(const std::vector<Reaction>& reactions);
nlohmann::ordered_json reaction_table_json(const ReactionTable& table);

// The distinct ids in first-appearance order, cut into batches of kReactionIdsPerLookup.
std::vector<std::vector<std::string>> reaction_batches(const std::vector<std::string>& message_ids);

// Every distinct id asked for, each with its reactions (empty when the service names none).
// The batches go through `lookup` with at most kReactionLookupsInFlight open; the replies
// merge in batch order whatever order they arrive in, an entry of an id not asked for is
// dropped, and a later entry for one id replaces an earlier one. The first failure to
// arrive fails the whole read; no batch starts after it.
boost::asio::awaitable<core::CoreResult<ReactionTable>> read_reaction_table(std::vector<std::string> message_ids,
                                                                            ReactionLookup lookup);

// The entry of `message_id` in a lookup reply; empty when the reply does not name it.
std::vector<Reaction> reactions_for_id(const std::vector<core::MessageReactions>& reply,
                                       const std::string& message_id);

boost::asio::awaitable<core::CoreResult<ReactionTable>> get_reactions_for_messages(
    std::shared_ptr<core::AppState> state, std::vector<std::string> message_ids);
boost::asio::awaitable<core::CoreResult<std::vector<Reaction>>> get_reactions(std::shared_ptr<core::AppState> state,
                                                                              std::string message_id);

// The local conversation of a message; none when this device has no row of it.
core::CoreResult<std::optional<std::string>> conversation_of_message(core::db::Connection& db,
                                                                     const std::string& message_id);

enum class ReactionChange { add, remove };

// Sends the change for `user_id`; the conversation goes along as this device knows it (null
// without a local row). An emoji that is no reaction is refused with its problem before
// anything is read or sent; the emoji and the user id go out as given.
boost::asio::awaitable<core::CoreResult<void>> change_reaction(std::shared_ptr<core::AppState> state,
                                                               ReactionChange change, std::string message_id,
                                                               std::string user_id, std::string emoji);

}  // namespace venlox::engine::reading
