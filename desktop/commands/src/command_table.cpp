/*
 * Builds the compile-time table that ties a command name to its parameter list and body, and finds
 * entries in it. The rows come from command_list.inc, expanded by the macros below; sync_body and
 * async_body wrap the differently typed bodies so that all rows share one entry type. A caller
 * looks up a row by name, decodes its parameters and runs the adapter that is not null. Lookup is
 * a binary search, so rows must stay sorted, which is checked while compiling.
 */
#include "venlox/commands/command_table.hpp"

#include <algorithm>
#include <type_traits>

#include "venlox/commands/account_commands.hpp"
#include "venlox/commands/alias_commands.hpp"
#include "venlox/commands/audio_device_commands.hpp"
#include "venlox/commands/bookmark_commands.hpp"
#include "venlox/commands/bot_commands.hpp"
#include "venlox/commands/discord_commands.hpp"
#include "venlox/commands/call_commands.hpp"
#include "venlox/commands/channel_commands.hpp"
#include "venlox/commands/command_args.hpp"
#include "venlox/commands/dm_commands.hpp"
#include "venlox/commands/emoji_commands.hpp"
#include "venlox/commands/export_commands.hpp"
#include "venlox/commands/import_commands.hpp"
#include "venlox/commands/device_link_commands.hpp"
#include "venlox/commands/enrollment_commands.hpp"
#include "venlox/commands/group_commands.hpp"
#include "venlox/commands/history_transfer_commands.hpp"
#include "venlox/commands/ingest_commands.hpp"
#include "venlox/commands/invite_commands.hpp"
#include "venlox/commands/link_preview_commands.hpp"
#include "venlox/commands/mls_commands.hpp"
#include "venlox/commands/overlay_commands.hpp"
#include "venlox/commands/media_commands.hpp"
#include "venlox/commands/message_commands.hpp"
#include "venlox/commands/pin_commands.hpp"
#include "venlox/commands/pinned_message_commands.hpp"
#include "venlox/commands/poster_commands.hpp"
#include "venlox/commands/vault_commands.hpp"
#include "venlox/commands/profile_commands.hpp"
#include "venlox/commands/reading_commands.hpp"
#include "venlox/commands/relay_serving_commands.hpp"
#include "venlox/commands/reaction_commands.hpp"
#include "venlox/commands/read_state_commands.hpp"
#include "venlox/commands/realtime_commands.hpp"
#include "venlox/commands/camera_commands.hpp"
#include "venlox/commands/screenshare_commands.hpp"
#include "venlox/commands/voice_commands.hpp"
#include "venlox/commands/voice_test_commands.hpp"
#include "venlox/commands/safety_commands.hpp"
#include "venlox/commands/transparency_commands.hpp"
#include "venlox/commands/update_commands.hpp"
#include "venlox/commands/search_commands.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/commands/sound_commands.hpp"
#include "venlox/commands/start_commands.hpp"
#include "venlox/commands/keystore_commands.hpp"
#include "venlox/commands/terminal_commands.hpp"
#include "venlox/core/ds/message_cursor.hpp"

namespace venlox::commands {

// Fits the cursor reader to the record-reader convention used while decoding arguments: empty text
// for a valid cursor, otherwise the reason. The parsed cursor itself is dropped.
std::string read_message_cursor_reason(const api::JsonValue& value) {
  auto cursor = core::read_message_cursor(value);
  return cursor ? std::string() : cursor.error().message;
}

namespace {

// A body takes its command's typed arguments; the table holds it behind an adapter that
// builds them from the decoded call. A body of the wrong mode fails to compile here.
template <CommandMode mode, class Args, auto body>
constexpr SyncBody sync_body() {
  // Every row instantiates both adapters, and the one for the other mode yields null. Because `if
  // constexpr` discards the unused branch, an async body never has to compile as a sync one. A
  // nullptr body gives null in both slots.
  if constexpr (mode != CommandMode::Sync || std::is_null_pointer_v<decltype(body)>) {
    return nullptr;
  } else {
    // The body is a template argument, so the lambda captures nothing and the table can stay
    // constexpr.
    return [](CommandContext& context) -> Reply { return body(Args(context)); };
  }
}

template <CommandMode mode, class Args, auto body>
constexpr AsyncBody async_body() {
  if constexpr (mode != CommandMode::Async || std::is_null_pointer_v<decltype(body)>) {
    return nullptr;
  } else {
    return [](CommandContext& context) -> boost::asio::awaitable<Reply> {
      // The context is held by reference and first read when the returned awaitable is awaited, so
      // it must still be alive then. The arguments are moved into the body, which owns them from
      // there on.
      Args args(context);
      auto args_call = body(std::move(args));
      co_return co_await std::move(args_call);
    };
  }
}

// VENLOX_COMMAND ignores its `parameters` argument, since the list is already available as
// args::command::kParams. These four macros are therefore empty here and exist only so that the
// shared list expands.
#define VENLOX_PAYLOAD(key, kind, optional, reader)
#define VENLOX_MANAGED(kind)
#define VENLOX_RAW_BODY(failure)
#define VENLOX_HEADER(accessor, name, failure)
// A row for start_call in Async mode becomes "start_call", CommandMode::Async,
// args::start_call::kParams, a null sync body and the async adapter.
#define VENLOX_COMMAND(command, mode, body, parameters)                                                  \
  {#command, CommandMode::mode, args::command::kParams, sync_body<CommandMode::mode, args::command, body>(), \
   async_body<CommandMode::mode, args::command, body>()},
constexpr CommandEntry kCommands[] = {
#include "venlox/contracts/command_list.inc"
};
#undef VENLOX_COMMAND
#undef VENLOX_HEADER
#undef VENLOX_RAW_BODY
#undef VENLOX_MANAGED
#undef VENLOX_PAYLOAD

// The comparison is strict, so two rows with the same name fail the check just as a wrong order
// does.
constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < std::size(kCommands); ++i) {
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
static_assert(sorted_by_name(), "the command table must stay sorted by name for the lookup");

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

// Returns null for an unknown name; otherwise the pointer refers to the static table and stays
// valid for the whole run.
const CommandEntry* find_command(std::string_view name) {
  const auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                                   [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the wanted one, so a search for "start_cal" may
  // stop at "start_call". Both the end and the name have to be checked.
  if (it == std::end(kCommands) || it->name != name) return nullptr;
  return &*it;
}

// Supplies the name shown when decode_params finds no registered value, for example "state" for
// AppState.
std::string_view managed_param_name(ManagedKind kind) {
  switch (kind) {
    case ManagedKind::AppState: return "state";
    case ManagedKind::PathScope: return "scope";
    case ManagedKind::PendingUpdate: return "pending";
    case ManagedKind::PendingJoinLink: return "pending_join_link";
    case ManagedKind::TrayState: return "tray";
    case ManagedKind::RevokeMediaOnExit: return "revoke_media_on_exit";
  }
  return "value";
}

}  // namespace venlox::commands
