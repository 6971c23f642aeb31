#include "venlox/engine/import/import_history.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "../../../crash_point.hpp"
#include "history_export_cache.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/emoji/group_emoji.hpp"
#include "venlox/engine/import/history_cursor.hpp"
#include "venlox/engine/import/history_media.hpp"
#include "venlox/engine/import/history_message.hpp"
#include "venlox/engine/import/import_target.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/pinned_messages/pinned_messages.hpp"

namespace venlox::engine::import {

namespace asio = boost::asio;
namespace vi = venlox::import;
using core::CoreError;
using core::CoreResult;
using nlohmann::ordered_json;

namespace {

CoreError plain(std::string text) { return CoreError::message(std::move(text)); }

// What one call found out before its batch.
struct Prepared {
  std::shared_ptr<const vi::ParsedExport> source;
  const vi::ExportChannel* channel = nullptr;
  std::string channel_id;
  std::string channel_name;
  HistoryContext context;
  HistorySelection selection;
};

asio::awaitable<CoreResult<Prepared>> prepare(std::shared_ptr<core::AppState> state, const ImportHistoryRequest& request,
                                              std::string_view source_text) {
  Prepared out;
  auto loading = load_cached_export(state, request.source, request.path);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  out.source = std::move(*loaded);
  const vi::ParsedExport& source = *out.source;

  auto listing = list_import_groups(state, request.user_id);
  auto groups = co_await std::move(listing);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  auto group = check_import_target(*groups, request.group_id);
  if (!group) co_return std::unexpected(std::move(group.error()));

  const vi::ImportPlan plan = plan_without_target(source, true);
  const auto planned = std::ranges::find(plan.channels, request.channel, &vi::PlannedChannel::source_id);
  if (planned == plan.channels.end()) co_return std::unexpected(plain("that channel is not in the export"));
  auto target = pick_target_channel(group->channels, group->categories, planned->name, planned->category);
  if (!target)
    co_return std::unexpected(plain(fmt::format("import the channels first: #{} is not in the group", planned->name)));
  const auto exported = std::ranges::find(source.channels, request.channel, &vi::ExportChannel::id);
  if (exported == source.channels.end()) co_return std::unexpected(plain("that channel is not in the export"));
  out.channel = &*exported;
  out.channel_id = std::move(*target);
  out.channel_name = planned->name;

  // Without the group's emoji the replay still goes on; custom emoji stay as written.
  auto emoji_listing = emoji::list_group_emoji(state, request.group_id, request.user_id);
  auto group_emoji = co_await std::move(emoji_listing);
  if (!group_emoji) core::diag_logf("[import] group emoji not listed: {}", group_emoji.error().display());

  out.selection = select_history_messages(source, *out.channel, source_text);
  out.context = HistoryContext{.source = std::string(source_text),
                               .group_id = request.group_id,
                               .channel_id = out.channel_id,
                               .times = nullptr,
                               .custom_emoji = group_emoji ? history_custom_emoji_map(plan.emoji, *group_emoji)
                                                           : std::map<std::string, std::string>{},
                               .standard_emoji = request.standard_emoji,
                               .people = &source.people,
                               .format = source.format};
  co_return out;
}

// The local row of a derived id: none, unsent (queued by an earlier call) or sent.
enum class RowState { none, unsent, sent };
asio::awaitable<CoreResult<RowState>> row_state(std::shared_ptr<core::AppState> state, std::string id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  auto row = outbox::read_message_row(*slot.connection, id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return RowState::none;
  co_return (*row)->send_state ? RowState::unsent : RowState::sent;
}

// A message queued by this call: what its send step must clean up and what it counts once
// sent.
struct Queued {
  std::uint32_t files = 0;
  std::vector<MissingFile> missing;
  std::vector<std::filesystem::path> staged;
};

// Builds the message (with its files when `with_files`) and queues it in the outbox,
// without sending; the error is the "message" failure's. A row delivered meanwhile (another
// replay of this channel got there first) counts as queued: the send step finds it sent.
asio::awaitable<CoreResult<Queued>> queue_message(std::shared_ptr<core::AppState> state,
                                                  const ImportHistoryRequest& request, const Prepared& prepared,
                                                  const SelectedMessage& selected, const HistoryMessageIds& ids,
                                                  bool with_files, const HistoryMediaSettings& media_settings) {
  HistoryMedia media;
  if (with_files) {
    auto fetching = history_message_media(state->runtime(), *selected.message, media_settings);
    media = co_await std::move(fetching);
  }
  auto origin = history_message_origin(prepared.context, selected);
  outbox::SendMessageRequest send{.conversation_id = prepared.channel_id,
                                  .sender_id = request.user_id,
                                  .content = history_message_text(prepared.context, *selected.message, media.missing),
                                  .reply_to_id = ids.reply_id,
                                  .thread_id = ids.thread_id,
                                  .sender_username = std::nullopt,
                                  .message_id = ids.id,
                                  .attachments = media.attachments,
                                  .link_preview = std::nullopt,
                                  .origin = origin};
  Queued queued{.files = static_cast<std::uint32_t>(media.attachments.size()),
                .missing = std::move(media.missing),
                .staged = std::move(media.staged)};
  auto outcome = [&]() -> asio::awaitable<CoreResult<void>> {
    if (auto valid = app_manifest::validate_message_origin(origin); !valid)
      co_return std::unexpected(plain(valid.error()));
    if (auto shape = outbox::check_outgoing_message(send); !shape) co_return std::unexpected(std::move(shape.error()));
    auto enqueueing = outbox::enqueue_message(state, send, ids.id);
    auto enqueued = co_await std::move(enqueueing);
    if (!enqueued) co_return std::unexpected(std::move(enqueued.error()));
    co_return CoreResult<void>{};
  };
  auto run = outcome();
  auto done = co_await std::move(run);
  if (!done) {
    auto removing = remove_staged_files(state->runtime(), std::move(queued.staged));
    co_await std::move(removing);
    co_return std::unexpected(std::move(done.error()));
  }
  co_return queued;
}

// One handled-to-be message of a run: already posted, or queued by this call.
struct RunEntry {
  std::size_t position = 0;
  std::string id;
  std::optional<Queued> queued;
};

// Why a queued message of the run is not sent: the error that ended the run at it, else the
// outbox's state of its row.
asio::awaitable<CoreError> unsent_reason(std::shared_ptr<core::AppState> state, const std::string& id,
                                         const std::optional<CoreError>& run_error, bool ended_the_run) {
  if (ended_the_run && run_error) co_return *run_error;
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  std::string why = "the message was not sent";
  if (slot.connection) {
    if (auto row = outbox::read_message_row(*slot.connection, id); row && *row && (*row)->send_state)
      why = fmt::format("the message was not sent ({})", *(*row)->send_state);
  }
  co_return plain(std::move(why));
}

}  // namespace

std::uint32_t history_batch_size(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultHistoryBatch;
  if (*limit == 0) return 1;
  return std::min(*limit, kLargestHistoryBatch);
}

ordered_json import_history_result_json(const ImportHistoryResult& result) {
  ordered_json missing = ordered_json::array();
  for (const auto& file : result.files_missing.listed) missing.push_back(missing_file_json(file));
  ordered_json failures = ordered_json::array();
  for (const auto& failure : result.failures) failures.push_back(import_failure_json(failure));
  ordered_json out = ordered_json::object();
  out["channel"] = result.channel;
  out["channel_id"] = result.channel_id;
  out["channel_name"] = result.channel_name;
  out["total"] = result.total;
  out["handled"] = result.handled;
  out["posted"] = result.posted;
  out["already_posted"] = result.already_posted;
  out["pinned"] = result.pinned;
  out["files_uploaded"] = result.files_uploaded;
  out["files_missing"] = std::move(missing);
  out["files_missing_unlisted"] = result.files_missing.unlisted;
  out["failures"] = std::move(failures);
  out["done"] = result.done;
  return out;
}

std::expected<std::map<std::string, std::string>, std::string> read_standard_emoji(const ordered_json* value) {
  std::map<std::string, std::string> out;
  if (!value || value->is_null()) return out;
  if (!value->is_object()) return std::unexpected(std::string("invalid type: expected a map of emoji shortcodes"));
  for (const auto& [key, character] : value->items()) {
    if (!character.is_string())
      return std::unexpected(fmt::format("invalid type: the emoji of `{}` must be a string", key));
    out.emplace(key, character.get<std::string>());
  }
  return out;
}

asio::awaitable<CoreResult<ImportHistoryResult>> import_channel_history(std::shared_ptr<core::AppState> state,
                                                                        ImportHistoryRequest request) {
  const std::uint32_t batch = history_batch_size(request.limit);
  if (request.source == vi::ImportSource::discord) co_return std::unexpected(plain("Discord history is not imported"));
  const std::string source_text(vi::import_source_text(request.source));

  auto preparing = prepare(state, request, source_text);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  prepared->context.times = &prepared->selection.times;
  const auto& messages = prepared->selection.messages;

  ImportHistoryResult result{.channel = request.channel,
                             .channel_id = prepared->channel_id,
                             .channel_name = prepared->channel_name,
                             .total = messages.size()};
  const std::string key = history_replay_key(source_text, request.group_id, prepared->channel_id);
  auto cursor_reading = read_history_cursor(state, key);
  auto cursor = co_await std::move(cursor_reading);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  auto report_reading = read_missing_report(state, key);
  auto report = co_await std::move(report_reading);
  if (!report) co_return std::unexpected(std::move(report.error()));
  const auto keys = prepared->selection.order_keys();
  std::size_t position = history_cursor_position(keys, *cursor);
  result.handled = position;

  // The user's own identity sends every message: a replay never stores a message under
  // another user's name.
  auto sender_check = outbox::require_signed_in_sender(state, request.user_id);
  if (auto sender = co_await std::move(sender_check); !sender) co_return std::unexpected(std::move(sender.error()));

  const HistoryMediaSettings media_settings{.export_roots = history_export_roots(request.path, *prepared->source),
                                            .fetch_links = request.source == vi::ImportSource::slack,
                                            .client = request.source == vi::ImportSource::slack
                                                          ? import_http_client(state->process())
                                                          : nullptr};
  // Messages are queued a run at a time and the run goes out in one send run of the outbox
  // (the channel's earlier unsent messages first, then these in order, stopping at the first
  // that is not delivered); then each is counted,
  // pinned and the cursor and report saved once for the run. A message with files ends its
  // run, so staged files never outlive one message's send. A crash anywhere leaves queued or
  // sent rows under the derived ids: the next call finds them (queued: sent then; sent:
  // "already_posted") and never posts a message twice.
  std::vector<RunEntry> run;
  bool stopped = false;
  auto settle_run = [&]() -> asio::awaitable<CoreResult<void>> {
    if (run.empty()) co_return CoreResult<void>{};
    std::vector<std::string> queued_ids;
    for (const auto& entry : run)
      if (entry.queued) queued_ids.push_back(entry.id);
    outbox::OutboxRunOutcome sent;
    if (!queued_ids.empty()) {
      crash_point("import_history:after_enqueue");
      auto sending = outbox::outbox_run(state, queued_ids, false);
      auto outcome = co_await std::move(sending);
      std::vector<std::filesystem::path> staged;
      for (auto& entry : run)
        if (entry.queued) staged.insert(staged.end(), entry.queued->staged.begin(), entry.queued->staged.end());
      auto removing = remove_staged_files(state->runtime(), std::move(staged));
      co_await std::move(removing);
      if (outcome) {
        sent = std::move(*outcome);
      } else {
        sent.error = std::move(outcome.error());
      }
      if (!sent.error) crash_point("import_history:after_send");
    }
    std::size_t queued_seen = 0;
    const RunEntry* last_handled = nullptr;
    for (auto& entry : run) {
      const vi::ExportMessage& message = *messages[entry.position].message;
      if (entry.queued) {
        auto looking = row_state(state, entry.id);
        auto found = co_await std::move(looking);
        if (!found) co_return std::unexpected(std::move(found.error()));
        const bool the_failed_one = queued_seen++ == sent.delivered;
        if (*found != RowState::sent) {
          auto explaining = unsent_reason(state, entry.id, sent.error, the_failed_one);
          const CoreError why = co_await std::move(explaining);
          result.failures.push_back(import_failure("message", message.id, why));
          stopped = true;
          break;
        }
        ++result.posted;
        result.files_uploaded += entry.queued->files;
        for (auto& file : entry.queued->missing) add_missing_file(*report, std::move(file));
      } else {
        ++result.already_posted;
      }
      if (message.pinned) {
        auto pinning = pinned_messages::create_pin(state, prepared->channel_id, entry.id, request.user_id);
        if (auto pinned = co_await std::move(pinning); pinned) {
          ++result.pinned;
        } else {
          result.failures.push_back(import_failure("pin", message.id, pinned.error()));
        }
      }
      ++result.handled;
      last_handled = &entry;
    }
    if (last_handled) {
      const vi::ExportMessage& message = *messages[last_handled->position].message;
      auto writing = write_history_progress(state, key, history_cursor_text(message.timestamp_ms, message.id), *report);
      if (auto wrote = co_await std::move(writing); !wrote) co_return std::unexpected(std::move(wrote.error()));
      crash_point("import_history:after_cursor");
    }
    run.clear();
    co_return CoreResult<void>{};
  };

  for (std::uint32_t n = 0; n < batch && position < messages.size() && !stopped; ++n, ++position) {
    const SelectedMessage& selected = messages[position];
    const vi::ExportMessage& message = *selected.message;
    const HistoryMessageIds ids = history_message_ids(prepared->context, selected);
    auto looking = row_state(state, ids.id);
    auto found = co_await std::move(looking);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found == RowState::sent) {
      run.push_back(RunEntry{.position = position, .id = ids.id, .queued = std::nullopt});
      continue;
    }
    const bool with_files = *found == RowState::none;
    auto queueing = queue_message(state, request, *prepared, selected, ids, with_files, media_settings);
    auto queued = co_await std::move(queueing);
    if (!queued) {
      // The run before it goes out and counts first; the batch ends at this message.
      auto settling = settle_run();
      if (auto settled = co_await std::move(settling); !settled) co_return std::unexpected(std::move(settled.error()));
      if (!stopped) result.failures.push_back(import_failure("message", message.id, queued.error()));
      stopped = true;
      break;
    }
    const bool ends_run = with_files && !message.attachments.empty();
    run.push_back(RunEntry{.position = position, .id = ids.id, .queued = std::move(*queued)});
    if (ends_run) {
      auto settling = settle_run();
      if (auto settled = co_await std::move(settling); !settled) co_return std::unexpected(std::move(settled.error()));
    }
  }
  if (!stopped) {
    auto settling = settle_run();
    if (auto settled = co_await std::move(settling); !settled) co_return std::unexpected(std::move(settled.error()));
  }
  result.done = result.handled >= result.total;
  result.files_missing = std::move(*report);
  core::diag_logf("[import] {} history {}: +{} posted, {} already, {}/{} handled, {} failures", source_text,
                  result.channel_name, result.posted, result.already_posted, result.handled, result.total,
                  result.failures.size());
  co_return result;
}

}  // namespace venlox::engine::import
