#pragma once
// The files of one replayed message: each export file found on this device, inside the
// export's ZIP archive or (Slack only) behind a link on Slack's hosts, held to the size
// limits, and handed to the outbox as a file on disk. A file that cannot be had never stops
// the message: it becomes a missing-file entry with its reason instead.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/import/import_http_client.hpp"
#include "venlox/engine/import/import_rules.hpp"
#include "venlox/engine/outbox/attachment_staging.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::engine::import {

// The replay's own limits, held before the outbox sees a file.
inline constexpr std::uint64_t kHistoryFileLimit = 104'857'600;      // 100 MiB
inline constexpr std::uint64_t kHistoryMessageLimit = 436'207'616;   // 416 MiB
inline constexpr int kHistoryRedirectLimit = 5;

// TMPDIR (or /tmp)/venlox-import/files
std::filesystem::path history_staging_dir();

struct HistoryMediaSettings {
  // Local files are used only when they lie inside one of these (links resolved): the picked
  // folder or a picked file's folder, and the importers' extraction folder.
  std::vector<std::filesystem::path> export_roots;
  bool fetch_links = false;  // Slack exports only
  std::shared_ptr<const ImportHttpClient> client;  // none: every link fails
  std::filesystem::path staging_dir = history_staging_dir();
};

// The folders a local file of this export may lie in.
std::vector<std::filesystem::path> history_export_roots(const std::filesystem::path& picked,
                                                        const venlox::import::ParsedExport& source);

struct HistoryMedia {
  std::vector<outbox::OutgoingAttachment> attachments;
  std::vector<MissingFile> missing;
  std::vector<std::filesystem::path> staged;  // removed once the message's send is over
  std::uint64_t accepted_bytes = 0;
};

// The files of one message, one after the other; never fails.
boost::asio::awaitable<HistoryMedia> history_message_media(core::Runtime& runtime,
                                                           const venlox::import::ExportMessage& message,
                                                           const HistoryMediaSettings& settings);

// Removes each staged file on the blocking pool; errors are ignored.
boost::asio::awaitable<void> remove_staged_files(core::Runtime& runtime, std::vector<std::filesystem::path> staged);

// The link may be fetched: https, and a host that is one of Slack's domains or below one.
bool history_link_allowed(std::string_view url);

}  // namespace venlox::engine::import
