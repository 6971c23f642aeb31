/*
 * Passes reaction reads and changes from the interface to the reading engine and turns its results
 * into replies. The two reads encode the returned reactions as JSON, while adding and removing go
 * through one shared helper and differ only in the change kind they give it. A failed engine
 * result becomes a failure reply before its value is touched.
 */
#include "venlox/commands/reaction_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/reading/reactions.hpp"

namespace venlox::commands::reactions {

namespace asio = boost::asio;
namespace engine_reading = engine::reading;

asio::awaitable<Reply> get_reactions_for_messages(args::get_reactions_for_messages context) {
  auto read_call = engine_reading::get_reactions_for_messages(context.managed<core::AppState>(), context.messageIds());
  // An asio awaitable is move-only, so a call kept in a named variable has to be moved into
  // co_await.
  auto table = co_await std::move(read_call);
  if (!table) co_return failure(table.error());
  co_return engine_reading::reaction_table_json(*table);
}

asio::awaitable<Reply> get_reactions(args::get_reactions context) {
  auto read_call = engine_reading::get_reactions(context.managed<core::AppState>(), context.messageId());
  auto reactions = co_await std::move(read_call);
  if (!reactions) co_return failure(reactions.error());
  co_return engine_reading::reactions_json(*reactions);
}

namespace {

// A template because the two commands have distinct argument types with the same accessors.
// `context` is taken by value and so lives in this coroutine's frame until the engine call has
// finished.
template <class Args>
asio::awaitable<Reply> change(Args context, engine_reading::ReactionChange kind) {
  auto change_call = engine_reading::change_reaction(context.template managed<core::AppState>(), kind,
                                                     context.messageId(), context.userId(), context.emoji());
  auto changed = co_await std::move(change_call);
  if (!changed) co_return failure(changed.error());
  co_return ordered_json(nullptr);
}

}  // namespace

asio::awaitable<Reply> add_reaction(args::add_reaction context) {
  auto change_call = change(std::move(context), engine_reading::ReactionChange::add);
  co_return co_await std::move(change_call);
}

asio::awaitable<Reply> remove_reaction(args::remove_reaction context) {
  auto change_call = change(std::move(context), engine_reading::ReactionChange::remove);
  co_return co_await std::move(change_call);
}

}  // namespace venlox::commands::reactions
