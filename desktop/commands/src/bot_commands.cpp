/*
 * Serves the bot and app commands of a group, and supplies two readers that check a structured
 * input before its command runs. The data passes from the context through one engine::bots call to
 * a JSON encoder, or to command_result_to_invoke where there is no value to encode. Approving an
 * app and creating a bot take a whole JSON object, which is read twice: first by the matching
 * reason function, then again in the body to get the typed value.
 */
#include "venlox/commands/bot_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/bots/admin.hpp"
#include "venlox/engine/bots/app_commands.hpp"
#include "venlox/engine/bots/approve.hpp"
#include "venlox/engine/bots/apps.hpp"
#include "venlox/engine/bots/create.hpp"
#include "venlox/engine/bots/directory.hpp"
#include "venlox/engine/bots/host_approval.hpp"
#include "venlox/engine/bots/pairing.hpp"

namespace venlox::commands {

namespace {
namespace asio = boost::asio;
namespace engine_bots = engine::bots;
}  // namespace

// Turns a trial read into text: an empty string when the input reads, otherwise the reader's
// error. The parsed value is dropped, so approve_bot_app has to read the input again.
std::string read_approve_bot_app_input_reason(const api::JsonValue& value) {
  auto input = engine_bots::read_approve_bot_app_input(value);
  return input ? std::string() : std::move(input.error());
}

// Follows the same convention for create_bot: for an input that reads, the answer is an empty
// string and the parsed value is discarded.
std::string read_create_bot_input_reason(const api::JsonValue& value) {
  auto input = engine_bots::read_create_bot_input(value);
  return input ? std::string() : std::move(input.error());
}

namespace bots {

asio::awaitable<Reply> get_bot(args::get_bot context) {
  auto state = context.managed<core::AppState>();
  auto get_call = engine_bots::get_bot(state, context.botUserId());
  auto detail = co_await std::move(get_call);
  if (!detail) co_return failure(detail.error());
  co_return engine_bots::bot_detail_json(*detail);
}

asio::awaitable<Reply> list_group_bots(args::list_group_bots context) {
  auto state = context.managed<core::AppState>();
  auto list_call = engine_bots::list_group_bots(state, context.groupId());
  auto summaries = co_await std::move(list_call);
  if (!summaries) co_return failure(summaries.error());
  co_return engine_bots::bot_summaries_json(*summaries);
}

asio::awaitable<Reply> delete_bot(args::delete_bot context) {
  auto state = context.managed<core::AppState>();
  auto delete_call = engine_bots::delete_bot(state, context.botUserId());
  // There is no value to encode, so the whole result, success or error, is converted in one step.
  co_return command_result_to_invoke(co_await std::move(delete_call));
}

asio::awaitable<Reply> revoke_bot_host(args::revoke_bot_host context) {
  auto state = context.managed<core::AppState>();
  auto revoke_call = engine_bots::revoke_bot_host(state, context.botUserId(), context.deviceId());
  co_return command_result_to_invoke(co_await std::move(revoke_call));
}

asio::awaitable<Reply> list_group_apps(args::list_group_apps context) {
  auto state = context.managed<core::AppState>();
  // The entries come from the engine's list_verified_apps, not from a plain listing of the group's
  // apps, so a change to what counts as verified changes this answer.
  auto list_call = engine_bots::list_verified_apps(state, context.groupId());
  auto entries = co_await std::move(list_call);
  if (!entries) co_return failure(entries.error());
  co_return engine_bots::group_app_entries_json(*entries);
}

asio::awaitable<Reply> get_bot_app(args::get_bot_app context) {
  auto state = context.managed<core::AppState>();
  auto view_call = engine_bots::get_app_view(state, context.groupId(), context.botUserId());
  auto view = co_await std::move(view_call);
  if (!view) co_return failure(view.error());
  // approve_bot_app encodes its result with the same function, so the interface receives one form
  // whether it reads an app or has just approved it.
  co_return engine_bots::bot_app_view_json(*view);
}

asio::awaitable<Reply> approve_bot_app(args::approve_bot_app context) {
  auto state = context.managed<core::AppState>();
  // The record's reader ran before this body, so the input reads.
  auto input = api::read_wire_text<engine_bots::ApproveBotAppInput>(context.input().dump());
  // The wire reader has an error type of its own, so its message is wrapped in a CoreError before
  // it can become a failure reply. The test also guards the dereference below, which moves the
  // value out.
  if (!input) co_return failure(core::CoreError::message(input.error().message));
  // The parsed input is moved into the engine call and must not be read afterwards; the reply is
  // built from the view that the engine returns.
  auto approve_call = engine_bots::approve_app(state, std::move(*input));
  auto view = co_await std::move(approve_call);
  if (!view) co_return failure(view.error());
  co_return engine_bots::bot_app_view_json(*view);
}

asio::awaitable<Reply> list_group_commands(args::list_group_commands context) {
  auto state = context.managed<core::AppState>();
  auto list_call = engine_bots::list_group_commands(state, context.groupId());
  auto entries = co_await std::move(list_call);
  if (!entries) co_return failure(entries.error());
  co_return engine_bots::app_command_entries_json(*entries);
}

asio::awaitable<Reply> send_command_request(args::send_command_request context) {
  co_return failure(engine_bots::request_app_command(context.managed<core::AppState>(), context.groupId(),
                                                     context.channelId(), context.botUserId(), context.command(),
                                                     context.args()));
}

asio::awaitable<Reply> preview_bot_pairing(args::preview_bot_pairing context) {
  auto state = context.managed<core::AppState>();
  auto preview_call = engine_bots::preview_bot_pairing(state, context.groupId(), context.code());
  auto preview = co_await std::move(preview_call);
  if (!preview) co_return failure(preview.error());
  // The engine's value is moved out as the reply without an encoder, so the form of the preview is
  // decided in the engine and not here.
  co_return std::move(*preview);
}

asio::awaitable<Reply> create_bot(args::create_bot context) {
  auto state = context.managed<core::AppState>();
  // The record's reader ran before this body, so the input reads.
  auto input = api::read_wire_text<engine_bots::CreateBotInput>(context.input().dump());
  // This check keeps `*input` below valid even if the body is reached without the earlier read.
  if (!input) co_return failure(core::CoreError::message(input.error().message));
  auto create_call = engine_bots::create_bot(state, std::move(*input));
  auto summary = co_await std::move(create_call);
  if (!summary) co_return failure(summary.error());
  // The reply is a single summary of the new bot, whereas list_group_bots encodes a collection
  // through bot_summaries_json.
  co_return engine_bots::bot_summary_json(*summary);
}

asio::awaitable<Reply> add_bot_host(args::add_bot_host context) {
  auto state = context.managed<core::AppState>();
  // The host is added to an existing bot, named by botUserId, on the strength of the code; the
  // reply describes that host and not the bot.
  auto add_call = engine_bots::add_bot_host(state, context.botUserId(), context.code());
  auto host = co_await std::move(add_call);
  if (!host) co_return failure(host.error());
  co_return engine_bots::bot_host_view_json(*host);
}

}  // namespace bots

}  // namespace venlox::commands
