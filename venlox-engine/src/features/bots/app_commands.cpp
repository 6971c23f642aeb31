/*
 * Builds the list of bot commands that can be offered in a group. list_group_commands joins the
 * group's verified apps with its bot members, and build_app_commands turns each app's manifest and
 * grants into sorted entries. A command is listed only if the app's effective scope has at least
 * one channel and the trigger the command needs. The field table fixes the JSON keys under which
 * the entries go out.
 */
#include "venlox/engine/bots/app_commands.hpp"

#include <algorithm>
#include <map>

#include "venlox/api/wire_record.hpp"
#include "venlox/app_manifest/grants.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/bots/apps.hpp"
#include "venlox/engine/groups/membership.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::bots {

namespace {
namespace asio = boost::asio;
using manifest::TriggerKind;
}  // namespace

// Works on its argument alone, without awaiting or reading any state.
std::vector<AppCommandEntry> build_app_commands(const std::vector<InstalledBotApp>& apps) {
  std::vector<AppCommandEntry> entries;
  for (const InstalledBotApp& app : apps) {
    // What an app may do comes from manifest and grants together, so a command declared in the
    // manifest can still be left out below.
    const manifest::AppScope scope = manifest::effective_app_scope(app.manifest, app.grants);
    std::vector<std::string> channels;
    for (const auto& [id, name] : scope.channels) channels.push_back(id);  // the map keeps byte order
    // With no channel there is nowhere to use a command, so the whole app is skipped.
    if (channels.empty()) continue;
    for (const manifest::CommandSpec& command : app.manifest.commands) {
      // Request commands and plain ones need different triggers. An app allowed only the commands
      // trigger, with a plain "status" and a request "order", gets an entry for "status" alone.
      const TriggerKind needed = command.request ? TriggerKind::requests : TriggerKind::commands;
      if (!scope.triggers.contains(needed)) continue;
      entries.push_back(AppCommandEntry{.installation_id = app.installation_id,
                                        .bot_user_id = app.bot_user_id,
                                        .bot_username = app.bot_username,
                                        .app_name = app.manifest.name,
                                        .command = command.name,
                                        .description = std::string(text::trim_unicode_white_space(command.description)),
                                        .arg_hint = command.arg_hint,
                                        .request = command.request,
                                        .channels = channels,
                                        .needs_target = false});
    }
  }
  // Counts entries per command name over all apps, so it has to wait until the list is complete.
  // If two apps offer "deploy" and one offers "status", both "deploy" entries get needs_target =
  // true and "status" keeps false.
  std::map<std::string, std::size_t> offered;
  for (const AppCommandEntry& entry : entries) ++offered[entry.command];
  for (AppCommandEntry& entry : entries) entry.needs_target = offered[entry.command] >= 2;
  // Sorted by command, then app name, comparing bytes, so "Zip" comes before "add". Entries equal
  // in both keep the order in which the apps were passed in.
  std::ranges::stable_sort(entries, [](const AppCommandEntry& a, const AppCommandEntry& b) {
    if (a.command != b.command) return a.command < b.command;
    return a.app_name < b.app_name;
  });
  return entries;
}

namespace {
// These keys are camelCase while the members are snake_case, so each name is spelled out.
constexpr api::WireField<AppCommandEntry> kAppCommandEntryFields[] = {
    api::field<&AppCommandEntry::installation_id>("installationId"),
    api::field<&AppCommandEntry::bot_user_id>("botUserId"),
    api::field<&AppCommandEntry::bot_username>("botUsername"),
    api::field<&AppCommandEntry::app_name>("appName"),
    api::field<&AppCommandEntry::command>("command"),
    api::field<&AppCommandEntry::description>("description"),
    api::field<&AppCommandEntry::arg_hint>("argHint"),
    api::field<&AppCommandEntry::request>("request"),
    api::field<&AppCommandEntry::channels>("channels"),
    api::field<&AppCommandEntry::needs_target>("needsTarget")};
constexpr api::WireRecord<AppCommandEntry> kAppCommandEntry{"struct AppCommandEntry", kAppCommandEntryFields};
}  // namespace

const api::WireRecord<AppCommandEntry>& wire_record(std::type_identity<AppCommandEntry>) { return kAppCommandEntry; }

api::ordered_json app_command_entries_json(const std::vector<AppCommandEntry>& entries) {
  return api::to_wire_json(entries);
}

asio::awaitable<core::CoreResult<std::vector<AppCommandEntry>>> list_group_commands(
    std::shared_ptr<core::AppState> state, std::string group_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto apps_call = list_verified_apps(state, group_id);
  auto apps = co_await std::move(apps_call);
  if (!apps) co_return std::unexpected(std::move(apps.error()));
  auto members_call = groups::get_group_members(state, std::move(group_id), std::move(*user_id));
  auto members = co_await std::move(members_call);
  if (!members) co_return std::unexpected(std::move(members.error()));
  std::vector<InstalledBotApp> installed;
  for (const core::GroupMemberWire& member : *members) {
    // A bot without a username is left out, since every entry carries one.
    if (!member.is_bot || !member.username) continue;
    const auto app = std::ranges::find(*apps, member.user_id, &GroupAppEntry::bot_user_id);
    // A bot member with no verified app contributes no commands, and an app whose bot is not a
    // member is never reached.
    if (app == apps->end()) continue;
    // The bot's user id also serves as the installation id.
    installed.push_back(InstalledBotApp{.bot_username = *member.username,
                                        .installation_id = app->bot_user_id,
                                        .bot_user_id = app->bot_user_id,
                                        .manifest = app->manifest,
                                        .grants = app->grants});
  }
  co_return build_app_commands(installed);
}

core::CoreError request_app_command(std::shared_ptr<core::AppState>, std::string, std::string, std::string,
                                    std::string, std::string) {
  return core::CoreError::message(std::string(kBotRequestsUnavailable));
}

}  // namespace venlox::engine::bots
