#include "venlox/engine/import/import_history.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "../../../crash_point.hpp"
#include "history_export_cache.hpp"
#include "history_selection_cache.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/emoji/group_emoji.hpp"
#include "venlox/engine/import/history_cursor.hpp"
#include "venlox/engine/import/history_media.hpp"
#include "venlox/engine/import/history_message.hpp"
#include "venlox/engine/import/import_target.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/pinned_messages/pinned_messages.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"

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
  std::shared_ptr<const SelectedChannel> selected;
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

  const auto export_plan = derived_plan(*state, out.source);
  const vi::ImportPlan& plan = *export_plan;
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

  out.selected = derived_selection(*state, out.source, *out.channel, std::string(source_text));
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

// The local rows of derived ids: none, unsent (queued by an earlier call) or sent, read in
// one turn of the database.
enum class RowState { none, unsent, sent };
asio::awaitable<CoreResult<std::vector<RowState>>> row_states(std::shared_ptr<core::AppState> state,
                                                              const std::vector<std::string>& ids) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  std::vector<RowState> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto row = message_store::read_message_row(*slot.connection, id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    out.push_back(!*row ? RowState::none : (*row)->send_state ? RowState::unsent : RowState::sent);
  }
  co_return out;
}

// How many rows of a run are looked up in one turn of the database.
constexpr std::size_t kRowStateStretch = 25;

// Consecutive messages of a batch sent together: one commit for their rows, one for each 25
// of their seals and of their delivered marks (all but the first seals and the last marks made
// beside the posts) and one for the cursor after them, instead of ten writes of the account
// database per message. A run is as long as the largest batch: each
// run also takes and lets go its leases and its send line (about ten commits, each waiting
// for the disk), which a batch of text messages pays once this way.
constexpr std::size_t kHistoryRunLength = kLargestHistoryBatch;

// One message of a run: skipped (delivered by an earlier call) or to be queued and sent.
struct RunEntry {
  const SelectedMessage* selected = nullptr;
  HistoryMessageIds ids;
  bool already_posted = false;
  HistoryMedia media;
};

// The messages of a run after its build step, and why the message after them could not be
// built (the run then ends the batch).
struct BuiltRun {
  std::vector<RunEntry> entries;
  std::vector<outbox::SendMessageRequest> requests;  // the entries not already posted, in order
  std::optional<ImportFailure> failure;
};

// A message with files is a run of its own: its files are stored one by one.
bool carries_files(const SelectedMessage& selected, bool with_files) {
  return with_files && !selected.message->attachments.empty();
}

// Builds the next run of at most `room` messages from `position`: ids, local row state, files
// and the send request of each, as the one-message step did.
asio::awaitable<CoreResult<BuiltRun>> build_run(std::shared_ptr<core::AppState> state,
                                                const ImportHistoryRequest& request, const Prepared& prepared,
                                                std::size_t position, std::size_t room,
                                                const HistoryMediaSettings& media_settings) {
  BuiltRun run;
  const auto& messages = prepared.selected->selection.messages;
  const std::size_t end = std::min(messages.size(), position + room);
  std::vector<HistoryMessageIds> ids;
  std::vector<RowState> states;
  while (position + run.entries.size() < end) {
    const std::size_t at = run.entries.size();
    if (at == states.size()) {
      // The next few rows are looked up together: a run of text messages reads its rows a
      // stretch at a time, and one that a message with files ends early reads few beyond it.
      std::vector<std::string> row_ids;
      for (std::size_t i = position + at; i < std::min(end, position + at + kRowStateStretch); ++i) {
        ids.push_back(history_message_ids(prepared.context, messages[i]));
        row_ids.push_back(ids.back().id);
      }
      auto looking = row_states(state, row_ids);
      auto read = co_await std::move(looking);
      if (!read) co_return std::unexpected(std::move(read.error()));
      states.insert(states.end(), read->begin(), read->end());
    }
    const SelectedMessage& selected = messages[position + at];
    RunEntry entry{.selected = &selected, .ids = std::move(ids[at])};
    const RowState found = states[at];
    if (found == RowState::sent) {
      entry.already_posted = true;
      run.entries.push_back(std::move(entry));
      continue;
    }
    const bool with_files = found == RowState::none;
    if (carries_files(selected, with_files) && !run.requests.empty()) break;
    if (with_files) {
      auto fetching = history_message_media(state->runtime(), *selected.message, media_settings);
      entry.media = co_await std::move(fetching);
    }
    auto origin = history_message_origin(prepared.context, selected);
    outbox::SendMessageRequest send{
        .conversation_id = prepared.channel_id,
        .sender_id = request.user_id,
        .content = history_message_text(prepared.context, *selected.message, entry.media.missing),
        .reply_to_id = entry.ids.reply_id,
        .thread_id = entry.ids.thread_id,
        .sender_username = std::nullopt,
        .message_id = entry.ids.id,
        .attachments = entry.media.attachments,
        .link_preview = std::nullopt,
        .origin = origin};
    auto valid = app_manifest::validate_message_origin(origin);
    CoreResult<void> shape =
        valid ? outbox::check_outgoing_message(send) : CoreResult<void>(std::unexpected(plain(valid.error())));
    if (!shape) {
      run.failure = import_failure("message", selected.message->id, shape.error());
      auto removing = remove_staged_files(state->runtime(), std::move(entry.media.staged));
      co_await std::move(removing);
      break;
    }
    run.requests.push_back(std::move(send));
    run.entries.push_back(std::move(entry));
    if (carries_files(selected, with_files)) break;
  }
  co_return run;
}

// What a run's queueing and sending came to, message by message: the entries handled in
// order (sent, or delivered before) and the failure of the first that was not.
struct RunDone {
  std::size_t handled = 0;
  std::optional<ImportFailure> failure;
};

// Queues the run's new rows together, then sends them together; the crash points fire after
// each of the two steps as they did after each message's.
asio::awaitable<RunDone> queue_and_send_run(std::shared_ptr<core::AppState> state, BuiltRun& run,
                                            outbox::SendRun& send_run) {
  auto enqueueing = outbox::enqueue_messages(state, run.requests);
  auto enqueued = co_await std::move(enqueueing);
  std::vector<std::string> to_send;
  for (std::size_t r = 0; r < enqueued.stored.size(); ++r)
    if (!enqueued.stored[r]) to_send.push_back(*run.requests[r].message_id);
  if (!to_send.empty()) crash_point("import_history:after_enqueue");
  outbox::RunSendOutcome sent;
  if (!to_send.empty()) {
    auto sending = outbox::outbox_run_step(state, to_send, false, &send_run);
    sent = co_await std::move(sending);
  }
  for (auto& entry : run.entries) {
    auto removing = remove_staged_files(state->runtime(), std::move(entry.media.staged));
    co_await std::move(removing);
  }
  if (!sent.sent.empty() || to_send.size() < enqueued.stored.size()) crash_point("import_history:after_send");

  RunDone done;
  std::size_t r = 0;
  std::size_t s = 0;
  for (const auto& entry : run.entries) {
    if (!entry.already_posted) {
      const std::string& source_id = entry.selected->message->id;
      if (r >= enqueued.stored.size()) {
        if (enqueued.failure) done.failure = import_failure("message", source_id, *enqueued.failure);
        break;
      }
      if (!enqueued.stored[r]) {
        if (s >= sent.sent.size()) {
          done.failure = import_failure(
              "message", source_id, sent.failure ? *sent.failure : plain("the message was not sent"));
          break;
        }
        ++s;
      }
      ++r;
    }
    ++done.handled;
  }
  if (done.handled == run.entries.size() && !done.failure) done.failure = std::move(run.failure);
  co_return done;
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
  if (!vi::import_source_facts(request.source).traits.history_imported) {
    co_return std::unexpected(plain(fmt::format("{} history is not imported", venlox::api::import_source_title(request.source))));
  }
  const std::string source_text(vi::import_source_text(request.source));

  auto preparing = prepare(state, request, source_text);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  prepared->context.times = &prepared->selected->selection.times;
  const auto& messages = prepared->selected->selection.messages;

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
  std::size_t position = history_cursor_position(prepared->selected->keys, *cursor);
  result.handled = position;

  // The user's own identity sends every message: a replay never stores a message under
  // another user's name.
  auto sender_check = outbox::require_signed_in_sender(state, request.user_id);
  if (auto sender = co_await std::move(sender_check); !sender) co_return std::unexpected(std::move(sender.error()));

  const bool fetches_links = vi::import_source_facts(request.source).traits.fetches_links;
  const HistoryMediaSettings media_settings{.export_roots = history_export_roots(request.path, *prepared->source),
                                            .fetch_links = fetches_links,
                                            .client = fetches_links
                                                          ? import_http_client(state->process())
                                                          : nullptr};
  // The batch's messages go into one channel one after another: the channel is caught up
  // once, before the first seal, not before each message.
  outbox::SendRun send_run;
  std::uint32_t n = 0;
  for (bool stopped = false; !stopped && n < batch && position < messages.size();) {
    const std::size_t room = std::min<std::size_t>(kHistoryRunLength, batch - n);
    auto building = build_run(state, request, *prepared, position, room, media_settings);
    auto built = co_await std::move(building);
    if (!built) co_return std::unexpected(std::move(built.error()));
    auto running = queue_and_send_run(state, *built, send_run);
    const RunDone done = co_await std::move(running);
    for (std::size_t i = 0; i < done.handled; ++i) {
      auto& entry = built->entries[i];
      const vi::ExportMessage& message = *entry.selected->message;
      if (entry.already_posted) {
        ++result.already_posted;
      } else {
        ++result.posted;
        result.files_uploaded += static_cast<std::uint32_t>(entry.media.attachments.size());
        for (auto& file : entry.media.missing) add_missing_file(*report, std::move(file));
      }
      if (message.pinned) {
        auto pinning = pinned_messages::create_pin(state, prepared->channel_id, entry.ids.id, request.user_id);
        if (auto pinned = co_await std::move(pinning); pinned) {
          ++result.pinned;
        } else {
          result.failures.push_back(import_failure("pin", message.id, pinned.error()));
        }
      }
    }
    if (done.failure) {
      result.failures.push_back(*done.failure);
      stopped = true;
    }
    if (done.handled == 0) break;
    // The cursor stands at the run's last message handled, and the report with it, in one commit.
    const vi::ExportMessage& last = *built->entries[done.handled - 1].selected->message;
    auto progress_writing =
        write_history_progress(state, key, history_cursor_text(last.timestamp_ms, last.id), *report);
    if (auto wrote = co_await std::move(progress_writing); !wrote) co_return std::unexpected(std::move(wrote.error()));
    crash_point("import_history:after_cursor");
    result.handled += done.handled;
    position += done.handled;
    n += static_cast<std::uint32_t>(done.handled);
  }
  result.done = result.handled >= result.total;
  result.files_missing = std::move(*report);
  core::diag_logf("[import] {} history {}: +{} posted, {} already, {}/{} handled, {} failures", source_text,
                  result.channel_name, result.posted, result.already_posted, result.handled, result.total,
                  result.failures.size());
  co_return result;
}

}  // namespace venlox::engine::import
