#include "venlox/core/unicode_class.hpp"
#include "venlox/engine/reading/reactions.hpp"

#include <set>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/user_id.hpp"
#include "venlox/text/utf8.hpp"

#include "venlox/core/ds/message_lookup.hpp"
#include "venlox/core/bounded_tasks.hpp"
#include "venlox/engine/reading/message_records.hpp"

namespace venlox::engine::reading {

namespace asio = boost::asio;

namespace {

bool is_emoji_char(char32_t c) {
  return core::is_emoji_pictograph(c) || core::is_keycap_base(c) || core::is_emoji_sequence_mark(c);
}

}  // namespace

std::optional<std::string> reaction_emoji_problem(std::string_view emoji) {
  if (emoji.empty()) return "a reaction emoji is empty";
  if (emoji.size() > kMaxReactionEmojiBytes)
    return fmt::format("a reaction emoji is {} bytes; the limit is {}", emoji.size(), kMaxReactionEmojiBytes);
  const std::string_view kNotEmoji = "a reaction emoji holds a character that is not part of an emoji";
  if (!text::is_valid_utf8(emoji)) return std::string(kNotEmoji);
  for (std::size_t i = 0; i < emoji.size();) {
    std::size_t length = 0;
    if (!is_emoji_char(text::decode_utf8_at(emoji, i, length))) return std::string(kNotEmoji);
    i += length;
  }
  return std::nullopt;
}

std::vector<Reaction> reactions_of(const std::vector<core::ReactionWire>& wire) {
  std::vector<Reaction> out;
  std::size_t refused = 0;
  std::size_t strangers = 0;
  for (const auto& r : wire) {
    if (out.size() == kReactionsShownPerMessage || reaction_emoji_problem(r.emoji)) {
      ++refused;
      continue;
    }
    Reaction shown{r.emoji, {}, 0};
    for (const auto& user : r.user_ids) {
      if (core::valid_user_id(user)) shown.user_ids.push_back(user);
      else ++strangers;
    }
    shown.count = static_cast<std::uint32_t>(shown.user_ids.size());
    // An entry left with nobody once the strangers are out is not shown.
    if (shown.count != 0 || r.user_ids.empty()) out.push_back(std::move(shown));
  }
  if (refused != 0 || strangers != 0)
    core::diag_logf("[reactions] left out {} reaction(s) that are no emoji or beyond the {} a message shows, and {} "
                    "user id(s) that are no user ids",
                    refused, kReactionsShownPerMessage, strangers);
  return out;
}

nlohmann::ordered_json reactions_json(const std::vector<Reaction>& reactions) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : reactions)
    out.push_back(nlohmann::ordered_json{{"emoji", r.emoji}, {"user_ids", r.user_ids}, {"count", r.count}});
  return out;
}

nlohmann::ordered_json reaction_table_json(const ReactionTable& table) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [id, reactions] : table) out[id] = reactions_json(reactions);
  return out;
}

std::vector<std::vector<std::string>> reaction_batches(const std::vector<std::string>& message_ids) {
  std::vector<std::vector<std::string>> batches;
  std::set<std::string> seen;
  for (const auto& id : message_ids) {
    if (!seen.insert(id).second) continue;
    if (batches.empty() || batches.back().size() == kReactionIdsPerLookup) batches.emplace_back();
    batches.back().push_back(id);
  }
  return batches;
}

asio::awaitable<core::CoreResult<ReactionTable>> read_reaction_table(std::vector<std::string> message_ids,
                                                                     ReactionLookup lookup) {
  ReactionTable table;
  for (const auto& id : message_ids) table.try_emplace(id);
  const auto batches = reaction_batches(message_ids);
  // Replies are held per batch so that the merge follows batch order, not arrival order.
  std::vector<std::vector<core::MessageReactions>> replies(batches.size());
  std::optional<core::CoreError> failure;
  auto read_batch = [&](std::size_t index) -> asio::awaitable<void> {
    if (failure) co_return;
    auto lookup_call = lookup(batches[index]);
    auto reply = co_await std::move(lookup_call);
    if (!reply) {
      if (!failure) failure = std::move(reply.error());
      co_return;
    }
    replies[index] = std::move(*reply);
  };
  auto bounded_call = core::run_bounded(batches.size(), kReactionLookupsInFlight, read_batch);
  co_await std::move(bounded_call);
  if (failure) co_return std::unexpected(std::move(*failure));
  for (const auto& reply : replies) {
    for (const auto& entry : reply) {
      auto found = table.find(entry.message_id);
      if (found != table.end()) found->second = reactions_of(entry.reactions);
    }
  }
  co_return table;
}

std::vector<Reaction> reactions_for_id(const std::vector<core::MessageReactions>& reply,
                                       const std::string& message_id) {
  for (const auto& entry : reply)
    if (entry.message_id == message_id) return reactions_of(entry.reactions);
  return {};
}

asio::awaitable<core::CoreResult<ReactionTable>> get_reactions_for_messages(std::shared_ptr<core::AppState> state,
                                                                            std::vector<std::string> message_ids) {
  ReactionLookup lookup = [state](std::vector<std::string> ids) {
    return core::lookup_message_reactions(state, std::move(ids));
  };
  auto read_call = read_reaction_table(std::move(message_ids), std::move(lookup));
  co_return co_await std::move(read_call);
}

asio::awaitable<core::CoreResult<std::vector<Reaction>>> get_reactions(std::shared_ptr<core::AppState> state,
                                                                       std::string message_id) {
  auto lookup_call = core::lookup_message_reactions(state, {message_id});
  auto reply = co_await std::move(lookup_call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reactions_for_id(*reply, message_id);
}

core::CoreResult<std::optional<std::string>> conversation_of_message(core::db::Connection& db,
                                                                     const std::string& message_id) {
  return db.query_optional_text("SELECT conversation_id FROM message WHERE id = ?1", {std::string_view(message_id)});
}

asio::awaitable<core::CoreResult<void>> change_reaction(std::shared_ptr<core::AppState> state, ReactionChange change,
                                                        std::string message_id, std::string user_id,
                                                        std::string emoji) {
  if (auto problem = reaction_emoji_problem(emoji)) co_return std::unexpected(core::CoreError::message(*problem));
  std::optional<std::string> conversation_id;
  {
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(not_signed_in());
    auto found = conversation_of_message(*state->db()->connection, message_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    conversation_id = std::move(*found);
  }
  const std::string_view path = change == ReactionChange::add ? core::kReactionAddPath : core::kReactionRemovePath;
  core::ReactionRequest request{.message_id = std::move(message_id),
                                .emoji = std::move(emoji),
                                .user_id = std::move(user_id),
                                .conversation_id = std::move(conversation_id)};
  auto post_call = core::ds_change_reaction(state, std::string(path), std::move(request));
  co_return co_await std::move(post_call);
}

}  // namespace venlox::engine::reading
