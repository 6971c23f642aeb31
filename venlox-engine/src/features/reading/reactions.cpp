/*
 * Reads and changes the reactions on messages. A read first learns, under the database mutex, each
 * message's conversation and that conversation's members. It then looks the reactions up with the
 * mutex released and keeps only valid emoji and users who are members, logging counts of what was
 * left out. A change checks the emoji and the signed-in user before it is posted.
 */
#include "venlox/core/unicode_class.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/engine/reading/reactions.hpp"

#include <set>
#include <unordered_set>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/user_id.hpp"
#include "venlox/text/utf8.hpp"

#include "venlox/core/bounded_tasks.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/message_lookup.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/tree_members.hpp"
#include "venlox/engine/reading/message_records.hpp"
#include "venlox/engine/stores/message_store/listed_reads.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"

namespace venlox::engine::reading {

namespace asio = boost::asio;

namespace {

// One emoji may consist of several code points, so parts count too. A keycap, for example, is a
// base character such as a digit, followed by a variation selector and an enclosing mark.
bool is_emoji_char(char32_t c) {
  return core::is_emoji_pictograph(c) || core::is_keycap_base(c) || core::is_emoji_sequence_mark(c);
}

}  // namespace

// Returns the reason for refusal, or nothing when the emoji is acceptable. Used both for incoming
// reactions and before sending one.
std::optional<std::string> reaction_emoji_problem(std::string_view emoji) {
  if (emoji.empty()) return "a reaction emoji is empty";
  // The limit counts bytes, not visible symbols: a family of four people joined by three
  // zero-width joiners is one symbol but 4 × 4 + 3 × 3 = 25 bytes.
  if (emoji.size() > kMaxReactionEmojiBytes)
    return fmt::format("a reaction emoji is {} bytes; the limit is {}", emoji.size(), kMaxReactionEmojiBytes);
  const std::string_view kNotEmoji = "a reaction emoji holds a character that is not part of an emoji";
  // Has to precede the loop, which decodes at each offset and advances by the decoded length.
  if (!text::is_valid_utf8(emoji)) return std::string(kNotEmoji);
  for (std::size_t i = 0; i < emoji.size();) {
    std::size_t length = 0;
    if (!is_emoji_char(text::decode_utf8_at(emoji, i, length))) return std::string(kNotEmoji);
    i += length;
  }
  return std::nullopt;
}

// Builds the reactions to show from those received and adds what it drops to left_out. Null
// members means that membership is unknown, and then no user is accepted. If a is a member and x
// is not, the ids a, a, x give a with a count of 1, one repeat and one non-member.
std::vector<Reaction> reactions_of(const std::vector<core::ReactionWire>& wire, const MemberIds* members,
                                   ReactionsLeftOut& left_out) {
  std::vector<Reaction> out;
  for (const auto& r : wire) {
    // Refused entries do not use up places, since only shown ones enlarge out. Once the cap is
    // reached, all remaining entries are counted as left out.
    if (out.size() == kReactionsShownPerMessage || reaction_emoji_problem(r.emoji)) {
      ++left_out.entries;
      continue;
    }
    Reaction shown{r.emoji, {}, 0};
    // Holds views into r.user_ids, which outlives the set.
    std::unordered_set<std::string_view> counted;
    for (const auto& user : r.user_ids) {
      // The order of the tests matters: each id falls under the first that applies, so it is
      // counted once. A non-member listed twice counts as two non-members, not as a repeat.
      if (!core::valid_user_id(user)) ++left_out.not_user_ids;
      else if (!members || !members->contains(user)) ++left_out.non_members;
      else if (!counted.insert(user).second) ++left_out.repeats;
      else shown.user_ids.push_back(user);
    }
    // Counted from the users who passed. An entry that arrived with no users at all is still shown
    // with a count of 0, unlike one emptied by the tests above.
    shown.count = static_cast<std::uint32_t>(shown.user_ids.size());
    // An entry left with nobody once the others are out is not shown.
    if (shown.count != 0 || r.user_ids.empty()) out.push_back(std::move(shown));
  }
  return out;
}

// Writes totals only, with no ids or emoji, and nothing at all when nothing was left out.
void log_reactions_left_out(const ReactionsLeftOut& left_out) {
  if (!left_out.any()) return;
  core::diag_logf("[reactions] left out {} reaction(s) that are no emoji or beyond the {} a message shows, {} "
                  "user id(s) that are no user ids, {} of users who are not members and {} repeated",
                  left_out.entries, kReactionsShownPerMessage, left_out.not_user_ids, left_out.non_members,
                  left_out.repeats);
}

// Null covers both an unknown conversation and one whose members could not be read; reactions_of
// then accepts no user. The pointer refers into this object's map, so it must not outlive the
// audience.
const MemberIds* ReactionAudience::members_for(const std::string& message_id) const {
  const auto conversation = conversation_of_message.find(message_id);
  if (conversation == conversation_of_message.end()) return nullptr;
  const auto members = members_of_conversation.find(conversation->second);
  return members == members_of_conversation.end() ? nullptr : &members->second;
}

namespace {

// The group a channel's messages were opened with: the one the sealed bytes of its newest
// readable row name, as the ingest found it. A readable row's bytes opened with this
// device's own group (or were sealed here), so the group they name is the channel's; a
// placeholder's bytes are anyone's and are not read. None for a conversation of its own
// group (a group conversation, a direct one) and one with no such row.
std::optional<std::string> group_of_sealed_rows(core::db::Connection& db, const std::string& conversation_id) {
  // A failed read is treated like having no such row: the caller merely loses one candidate group.
  auto sealed = message_store::newest_sealed_bytes(db, conversation_id);
  if (!sealed || !*sealed) return std::nullopt;
  auto group = mls::sealed_message_group(**sealed);
  // A group named like the conversation adds nothing, because the caller tries that key anyway.
  if (!group || group->group.conversation_id == conversation_id) return std::nullopt;
  return std::move(group->group.conversation_id);
}

}  // namespace

// Takes the members from the first stored group that loads. The conversation's own id is tried
// first, then the group of a channel, found in the cache or else through its sealed messages.
// Returns nothing if no candidate loads, which is not the same as an empty member set.
std::optional<MemberIds> conversation_member_ids(core::db::Connection& db, const std::string& conversation_id) {
  std::vector<std::string> keys{conversation_id};
  // A failed query, like a missing row, leads on to the sealed messages instead of ending the
  // search.
  if (auto group = db.query_optional_text(
          "SELECT group_id FROM conversation_cache WHERE id = ?1 AND kind = 'channel' AND group_id IS NOT NULL",
          {std::string_view(conversation_id)});
      group && *group) {
    keys.push_back(std::move(**group));
  } else if (auto sealed_group = group_of_sealed_rows(db, conversation_id)) {
    // A channel this device has not listed since it was made (or welcomed into) has no row
    // there yet; its messages name its group.
    keys.push_back(std::move(*sealed_group));
  }
  for (const auto& key : keys) {
    // The label of a stored group includes its generation, so the generation is looked up for each
    // key before loading.
    const std::int64_t generation = mls::load_mls_generation(db, key);
    mls::LoadOutcome outcome = mls::load_stored_group(db, mls::generation_label(key, generation));
    const auto* group = std::get_if<grovekit::MlsGroup>(&outcome);
    if (!group) continue;
    MemberIds members;
    for (const auto& member : group->members())
      members.insert(mls::credential_user_id(member.credential.serialized_credential_content));
    return members;
  }
  return std::nullopt;
}

// Collects what members_for needs. A failed conversation lookup ends the read with an error, while
// unknown messages and unreadable member lists are just left out and later answer null.
core::CoreResult<ReactionAudience> read_reaction_audience(core::db::Connection& db,
                                                          const std::vector<std::string>& message_ids) {
  ReactionAudience audience;
  for (const auto& id : message_ids) {
    if (audience.conversation_of_message.contains(id)) continue;
    auto conversation = conversation_of_message(db, id);
    if (!conversation) return std::unexpected(std::move(conversation.error()));
    if (!*conversation) continue;
    // Members are loaded once per conversation, however many of its messages are asked for. A load
    // that failed leaves no entry and is tried again at the conversation's next message.
    if (!audience.members_of_conversation.contains(**conversation)) {
      if (auto members = conversation_member_ids(db, **conversation))
        audience.members_of_conversation.emplace(**conversation, std::move(*members));
    }
    // Comes last because it moves the conversation id away, which the member lookup above still
    // needs.
    audience.conversation_of_message.emplace(id, std::move(**conversation));
  }
  return audience;
}

namespace {

constexpr api::WireField<Reaction> kReactionFields[] = {api::field<&Reaction::emoji>("emoji"),
                                                        api::field<&Reaction::user_ids>("user_ids"),
                                                        api::field<&Reaction::count>("count")};
constexpr api::WireRecord<Reaction> kReaction{"struct Reaction", kReactionFields, api::WireForms::object};

}  // namespace

const api::WireRecord<Reaction>& wire_record(std::type_identity<Reaction>) { return kReaction; }

nlohmann::ordered_json reactions_json(const std::vector<Reaction>& reactions) { return api::to_wire_json(reactions); }

nlohmann::ordered_json reaction_table_json(const ReactionTable& table) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [id, reactions] : table) out[id] = reactions_json(reactions);
  return out;
}

// Splits the ids for lookup, dropping repeats and keeping first-seen order. With a batch size of
// 2, the ids a, b, a, c become a, b and c.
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

// Runs the lookups side by side up to a fixed number, then merges the replies. Either all batches
// succeed or the call returns an error; partial tables are not returned.
asio::awaitable<core::CoreResult<ReactionTable>> read_reaction_table(std::vector<std::string> message_ids,
                                                                     ReactionLookup lookup,
                                                                     ReactionAudience audience) {
  ReactionTable table;
  // Gives each requested id an entry up front, so a message without reactions appears with an
  // empty list.
  for (const auto& id : message_ids) table.try_emplace(id);
  const auto batches = reaction_batches(message_ids);
  // Replies are held per batch so that the merge follows batch order, not arrival order.
  std::vector<std::vector<core::MessageReactions>> replies(batches.size());
  std::optional<core::CoreError> failure;
  // Captures locals by reference, which holds because run_bounded is awaited in this same frame
  // before they go away.
  auto read_batch = [&](std::size_t index) -> asio::awaitable<void> {
    // After a failure, batches that have not started return without a lookup. Those under way run
    // on, but only the first error is kept.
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
  ReactionsLeftOut left_out;
  for (const auto& reply : replies) {
    for (const auto& entry : reply) {
      // Ids that were not asked for are ignored, so a reply cannot add rows to the table. If an id
      // is answered twice, the later entry replaces the earlier one.
      auto found = table.find(entry.message_id);
      if (found != table.end())
        found->second = reactions_of(entry.reactions, audience.members_for(entry.message_id), left_out);
    }
  }
  log_reactions_left_out(left_out);
  co_return table;
}

// Uses the first entry for the id, and returns an empty list if the reply has none.
std::vector<Reaction> reactions_for_id(const std::vector<core::MessageReactions>& reply,
                                       const std::string& message_id, const MemberIds* members) {
  for (const auto& entry : reply) {
    if (entry.message_id != message_id) continue;
    ReactionsLeftOut left_out;
    auto shown = reactions_of(entry.reactions, members, left_out);
    log_reactions_left_out(left_out);
    return shown;
  }
  return {};
}

namespace {

// The ids are taken by value: the coroutine runs after its caller's full expression.
asio::awaitable<core::CoreResult<ReactionAudience>> audience_of(core::AppState& state,
                                                               std::vector<std::string> message_ids) {
  // The turn lasts until the whole audience is read and ends with this coroutine, before the
  // callers start a lookup.
  auto turn = co_await state.db()->mutex.lock();
  if (!state.db()->connection) co_return std::unexpected(not_signed_in());
  co_return read_reaction_audience(*state.db()->connection, message_ids);
}

}  // namespace

asio::awaitable<core::CoreResult<ReactionTable>> get_reactions_for_messages(std::shared_ptr<core::AppState> state,
                                                                            std::vector<std::string> message_ids) {
  // The ids are copied here because they are moved into the table read further down.
  auto audience_call = audience_of(*state, message_ids);
  auto audience = co_await std::move(audience_call);
  if (!audience) co_return std::unexpected(std::move(audience.error()));
  ReactionLookup lookup = [state](std::vector<std::string> ids) {
    return core::lookup_message_reactions(state, std::move(ids));
  };
  auto read_call = read_reaction_table(std::move(message_ids), std::move(lookup), std::move(*audience));
  co_return co_await std::move(read_call);
}

asio::awaitable<core::CoreResult<std::vector<Reaction>>> get_reactions(std::shared_ptr<core::AppState> state,
                                                                       std::string message_id) {
  // Read before the lookup, so a missing connection ends the call without a request.
  auto audience_call = audience_of(*state, {message_id});
  auto audience = co_await std::move(audience_call);
  if (!audience) co_return std::unexpected(std::move(audience.error()));
  auto lookup_call = core::lookup_message_reactions(state, {message_id});
  auto reply = co_await std::move(lookup_call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reactions_for_id(*reply, message_id, audience->members_for(message_id));
}

core::CoreResult<std::optional<std::string>> conversation_of_message(core::db::Connection& db,
                                                                     const std::string& message_id) {
  return message_store::conversation_of_message(db, message_id);
}

// Runs its checks from cheapest to dearest: the emoji first, then the signed-in user, then the
// database, and only then the post.
asio::awaitable<core::CoreResult<void>> change_reaction(std::shared_ptr<core::AppState> state, ReactionChange change,
                                                        std::string message_id, std::string user_id,
                                                        std::string emoji) {
  if (auto problem = reaction_emoji_problem(emoji)) co_return std::unexpected(core::CoreError::message(*problem));
  auto signer_call = core::active_user_for_signing(state);
  auto signer = co_await std::move(signer_call);
  if (!signer) co_return std::unexpected(std::move(signer.error()));
  if (*signer != user_id)
    co_return std::unexpected(core::CoreError::message("a reaction is changed only by the user who signed in"));
  // May stay empty: a message this device does not know does not stop the change, and the request
  // goes out without a conversation id.
  std::optional<std::string> conversation_id;
  {
    // Released at the end of this block, so the database is not held while the post is under way.
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(not_signed_in());
    auto found = conversation_of_message(*state->db()->connection, message_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    conversation_id = std::move(*found);
  }
  const std::string_view path = change == ReactionChange::add ? core::kReactionAddPath : core::kReactionRemovePath;
  // The strings are moved only now, after message_id and user_id have had their last use in the
  // checks above.
  core::ReactionRequest request{.message_id = std::move(message_id),
                                .emoji = std::move(emoji),
                                .user_id = std::move(user_id),
                                .conversation_id = std::move(conversation_id)};
  auto post_call = core::ds_change_reaction(state, std::string(path), std::move(request));
  co_return co_await std::move(post_call);
}

}  // namespace venlox::engine::reading
