/*
 * Writes a conversation's export archive and later fetches attachments into an export's folder.
 * Both commands pass their target through the same path check before the engine is called, and use
 * the normalised path it returns. The list of attachments is read twice with one reader: once to
 * accept the arguments, once to build the records.
 */
#include "venlox/commands/export_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/engine/export/export_archive.hpp"
#include "venlox/engine/export/export_fetch.hpp"

namespace venlox::commands {

// Stops at the first record that does not read and returns its message, so later ones go
// unreported. An empty list gives the empty string, which means accepted.
std::string read_missing_attachments_reason(const api::JsonValue& value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto record = engine::data_export::read_missing_attachment(value.item(i));
    if (!record) return record.error().message;
  }
  return {};
}

namespace data_export {

namespace {

namespace asio = boost::asio;
namespace exporting = engine::data_export;

// The path in its normalised form, once the scope admitted it as given: the system would
// resolve "link/.." through the link, so the text itself could land outside the chosen folder.
core::CoreResult<std::string> checked_path(const desktop::PathScope& scope, const std::string& path,
                                           std::string_view command) {
  // The scope judges the path as given, before normalising; a refusal keeps the scope's own error.
  if (auto allowed = scope.check(path, command); !allowed) return std::unexpected(std::move(allowed.error()));
  auto normalised = desktop::path_scope_normalize(path);
  if (!normalised) {
    return std::unexpected(
        core::CoreError::message(std::string(command) + ": that location was not chosen in a file dialog on this device"));
  }
  return std::move(*normalised);
}

}  // namespace

asio::awaitable<Reply> export_archive(args::export_archive context) {
  auto target = checked_path(*context.managed<desktop::PathScope>(), context.path(), "export_archive");
  if (!target) co_return failure(target.error());
  auto exporting_call = exporting::export_archive(context.managed<core::AppState>(), *target, context.conversationId());
  auto exported = co_await std::move(exporting_call);
  if (!exported) co_return failure(exported.error());
  // The archive was written at the normalised target, but the reply names the path as the caller
  // sent it. If normalising turns a/../b.zip into b.zip, the caller still gets a/../b.zip back.
  exported->path = context.path();
  co_return exporting::export_result_json(*exported);
}

asio::awaitable<Reply> fetch_export_attachments(args::fetch_export_attachments context) {
  auto folder = checked_path(*context.managed<desktop::PathScope>(), context.filesDir(), "fetch_export_attachments");
  if (!folder) co_return failure(folder.error());
  // Every element passed its reader while the call was decoded.
  const api::JsonDoc doc = api::json_doc_from_value(context.attachments());
  std::vector<exporting::MissingAttachment> records;
  for (std::size_t i = 0; i < doc.root().size(); ++i) {
    auto record = exporting::read_missing_attachment(doc.root().item(i));
    // One unreadable record fails the whole command, and since the fetch is prepared only after
    // this loop, nothing has been downloaded by then.
    if (!record) co_return failure(core::CoreError::message(record.error().message));
    records.push_back(std::move(*record));
  }
  auto state = context.managed<core::AppState>();
  // The records are moved into the call and must not be used afterwards. How the media is obtained
  // is passed in as a separate fetcher built on the application state.
  auto fetching = exporting::fetch_export_attachments(*folder, std::move(records), exporting::media_store_fetch(state));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return failure(fetched.error());
  co_return exporting::fetch_export_result_json(*fetched);
}

}  // namespace data_export
}  // namespace venlox::commands
