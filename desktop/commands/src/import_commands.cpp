/*
 * Previews an import, applies it, or replays a channel's history, and offers checks that tell the
 * decoder why an argument is unacceptable. Each command first puts the path to the PathScope, then
 * reads the source and any further structured arguments, and only then builds a request and awaits
 * the engine. The first step that fails ends the command with its error, so the engine is not
 * called with a refused path or an unreadable argument. The reason functions use the same readers
 * as the commands, which keeps the two in agreement about what is valid.
 */
#include "venlox/commands/import_commands.hpp"

#include <array>

#include "venlox/api/json.hpp"
#include "venlox/core/state.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/engine/import/import_apply.hpp"
#include "venlox/engine/import/import_history.hpp"
#include "venlox/engine/import/import_preview.hpp"

namespace venlox::commands {

namespace {

namespace vi = venlox::import;
namespace ei = engine::import;

// The bare text, or the text as the single key of an object whose value is null.
std::expected<vi::ImportSource, std::string> read_import_source(const ordered_json& value) {
  if (value.is_string()) return vi::import_source_from_text(value.get<std::string>());
  // "x" and {"x": null} read as the same source, while {}, {"x": 1} and an object with two keys
  // fall through to the error. The size test must come before begin(), since an empty object has
  // no first entry to look at.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return vi::import_source_from_text(value.begin().key());
  }
  // Only a wrong shape gets this text; a name that is not known gets the error of
  // import_source_from_text instead.
  return std::unexpected(std::string("invalid type: expected enum ImportSource"));
}

}  // namespace

// An empty string means the value was accepted; otherwise the text is the reason for refusing it.
// The other two reason functions follow the same rule.
std::string read_import_source_reason(const api::JsonValue& value) {
  auto source = read_import_source(value.to_ordered_json());
  return source ? std::string() : source.error();
}

std::string read_import_apply_options_reason(const api::JsonValue& value) {
  const ordered_json options = value.to_ordered_json();
  // The reader takes a pointer, so the converted copy is kept in a local that outlives the call.
  auto read = ei::read_import_apply_options(&options);
  // This reader's error is an object and needs display() to become text, whereas the emoji
  // reader's error is already a string.
  return read ? std::string() : read.error().display();
}

std::string read_standard_emoji_reason(const api::JsonValue& value) {
  const ordered_json emoji = value.to_ordered_json();
  auto read = ei::read_standard_emoji(&emoji);
  return read ? std::string() : read.error();
}

namespace imports {

namespace {

namespace asio = boost::asio;

// The reader checked the source while the call was decoded; a source it did not know is still
// refused here, by its name, rather than read as another.
std::expected<vi::ImportSource, std::string> source_of(const ordered_json& value) { return read_import_source(value); }

}  // namespace

asio::awaitable<Reply> import_preview(args::import_preview context) {
  // Copied once, so that the text that is checked is the very text handed to the engine.
  const std::string path = context.path();
  // The check comes before anything else and is given the command's name along with the path.
  if (auto allowed = context.managed<desktop::PathScope>()->check(path, "import_preview"); !allowed) {
    co_return failure(allowed.error());
  }
  auto source = source_of(context.source());
  if (!source) co_return failure(core::CoreError::message(source.error()));
  // Designated initialisers must follow the order in which the struct declares its fields, so a
  // reordering there has to be repeated here.
  ei::ImportPreviewRequest request{.source = *source,
                                   .path = path,
                                   .user_id = context.userId(),
                                   .target = context.target(),
                                   .include_archived = context.includeArchived()};
  auto previewing = ei::import_preview(context.managed<core::AppState>(), std::move(request));
  auto preview = co_await std::move(previewing);
  if (!preview) co_return failure(preview.error());
  // The preview converts to a Reply as it is, so it is moved out without a JSON converter.
  co_return std::move(*preview);
}

asio::awaitable<Reply> import_apply(args::import_apply context) {
  const std::string path = context.path();
  if (auto allowed = context.managed<desktop::PathScope>()->check(path, "import_apply"); !allowed) {
    co_return failure(allowed.error());
  }
  auto source = source_of(context.source());
  if (!source) co_return failure(core::CoreError::message(source.error()));
  // Options are read before the engine is called, so a bad option ends the command before the
  // import has begun.
  auto options = ei::read_import_apply_options(context.options());
  if (!options) co_return failure(options.error());
  // Source and path are not part of this request, unlike in the other two commands; they go to the
  // engine as arguments of their own.
  ei::ImportApplyRequest request{.user_id = context.userId(), .target = context.target(), .options = *options};
  auto applying = ei::import_apply(context.managed<core::AppState>(), *source, path,
                                   std::move(request));
  auto applied = co_await std::move(applying);
  if (!applied) co_return failure(applied.error());
  co_return ei::import_apply_result_json(*applied);
}

asio::awaitable<Reply> import_channel_history(args::import_channel_history context) {
  const std::string path = context.path();
  if (auto allowed = context.managed<desktop::PathScope>()->check(path, "import_channel_history"); !allowed) {
    co_return failure(allowed.error());
  }
  auto source = source_of(context.source());
  if (!source) co_return failure(core::CoreError::message(source.error()));
  auto emoji = ei::read_standard_emoji(context.standardEmoji());
  // The emoji reader fails with plain text, which has to be wrapped in a CoreError before
  // failure() is given it; the options error in import_apply is passed on directly.
  if (!emoji) co_return failure(core::CoreError::message(emoji.error()));
  ei::ImportHistoryRequest request{.source = *source,
                                   .path = path,
                                   .user_id = context.userId(),
                                   .group_id = context.groupId(),
                                   .channel = context.channel(),
                                   .limit = context.limit(),
                                   .standard_emoji = std::move(*emoji)};
  auto replaying = ei::import_channel_history(context.managed<core::AppState>(), std::move(request));
  auto replayed = co_await std::move(replaying);
  if (!replayed) co_return failure(replayed.error());
  co_return ei::import_history_result_json(*replayed);
}

}  // namespace imports
}  // namespace venlox::commands
