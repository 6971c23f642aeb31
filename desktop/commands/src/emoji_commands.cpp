/*
 * Serves the custom emoji commands: adding, listing and removing a group's emoji, listing those an
 * account can use, and resolving a content hash to an address. An upload must first get its path
 * through the scope of user-chosen locations, and only then does the engine see it. The two
 * listings share one helper for their reply, and engine errors come back as failure replies.
 */
#include "venlox/commands/emoji_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/engine/emoji/group_emoji.hpp"

namespace venlox::commands::emoji {

namespace {

namespace asio = boost::asio;
namespace em = engine::emoji;

// Takes the whole result, error included, so both listings can pass on what they awaited
// unexamined. An empty list gives [].
Reply emoji_list_reply(const core::CoreResult<std::vector<em::CustomEmoji>>& listed) {
  if (!listed) return failure(listed.error());
  ordered_json out = ordered_json::array();
  for (const auto& e : *listed) out.push_back(api::to_wire_json(e));
  return out;
}

}  // namespace

// The path check comes before anything else, the shortcode's included; the picture is
// read at the path the check accepted, in its normalised form.
asio::awaitable<Reply> upload_group_emoji(args::upload_group_emoji context) {
  const std::string path = context.path();
  auto scope = context.managed<desktop::PathScope>();
  // The path is also passed as the second argument, where the export commands give their command
  // name. The refusal written below for a path that cannot be normalised begins with the path too.
  if (auto allowed = scope->check(path, path); !allowed) co_return failure(allowed.error());
  const auto normalised = desktop::path_scope_normalize(path);
  if (!normalised) co_return failure(core::CoreError::message(path + ": that location was not chosen in a file dialog on this device"));
  // The engine gets the normalised path, not the text that was sent, so the location opened is the
  // one settled above.
  auto creating = em::create_group_emoji(context.managed<core::AppState>(), context.groupId(), context.shortcode(),
                                         std::filesystem::path(*normalised));
  auto created = co_await std::move(creating);
  if (!created) co_return failure(created.error());
  co_return api::to_wire_json(*created);
}

asio::awaitable<Reply> list_group_emoji(args::list_group_emoji context) {
  auto listing = em::list_group_emoji(context.managed<core::AppState>(), context.groupId(), context.requesterId());
  co_return emoji_list_reply(co_await std::move(listing));
}

// The service decides the usable set from the signing account; the user id is not sent.
asio::awaitable<Reply> list_usable_emoji(args::list_usable_emoji context) {
  auto listing = em::read_usable_emoji(context.managed<core::AppState>());
  co_return emoji_list_reply(co_await std::move(listing));
}

asio::awaitable<Reply> get_emoji_url(args::get_emoji_url context) {
  auto getting = em::get_emoji_url(context.managed<core::AppState>(), context.contentHash());
  auto address = co_await std::move(getting);
  if (!address) co_return failure(address.error());
  co_return ordered_json(*address);
}

asio::awaitable<Reply> remove_group_emoji(args::remove_group_emoji context) {
  auto removing = em::remove_group_emoji(context.managed<core::AppState>(), context.groupId(), context.shortcode());
  if (auto removed = co_await std::move(removing); !removed) co_return failure(removed.error());
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::emoji
