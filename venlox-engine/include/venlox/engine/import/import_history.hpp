#pragma once
// Replaying one channel of a chat export into the matching channel of a group, a batch of
// messages per call. Each message goes through the outbox as the importing user with an id
// derived from the export and its provenance record, so a second call, a second run or a run
// after a crash never posts a message twice: the cursor and the missing-file report saved
// after every message say where the next call goes on.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/import/import_rules.hpp"
#include "venlox/import/export_loading.hpp"

namespace venlox::engine::import {

// Messages one call handles: 25 without a limit, 1 for 0, never more than 200.
inline constexpr std::uint32_t kDefaultHistoryBatch = 25;
inline constexpr std::uint32_t kLargestHistoryBatch = 200;
std::uint32_t history_batch_size(std::optional<std::uint32_t> limit);

struct ImportHistoryRequest {
  venlox::import::ImportSource source = venlox::import::ImportSource::telegram;
  std::string path;
  std::string user_id;
  std::string group_id;
  std::string channel;  // the export channel's own id
  std::optional<std::uint32_t> limit;
  // Standard emoji shortcodes (no colons) to their characters.
  std::map<std::string, std::string> standard_emoji;
};

struct ImportHistoryResult {
  std::string channel;
  std::string channel_id;
  std::string channel_name;
  std::uint64_t total = 0;
  std::uint64_t handled = 0;
  std::uint32_t posted = 0;
  std::uint32_t already_posted = 0;
  std::uint32_t pinned = 0;
  std::uint32_t files_uploaded = 0;
  MissingReport files_missing;
  std::vector<ImportFailure> failures;
  bool done = false;
};

// {"channel","channel_id","channel_name","total","handled","posted","already_posted","pinned",
//  "files_uploaded","files_missing","files_missing_unlisted","failures","done"}
nlohmann::ordered_json import_history_result_json(const ImportHistoryResult& result);

// The "standardEmoji" argument: absent or null is an empty map; otherwise an object whose
// values are all texts. The reason when it is not.
std::expected<std::map<std::string, std::string>, std::string> read_standard_emoji(const nlohmann::ordered_json* value);

boost::asio::awaitable<core::CoreResult<ImportHistoryResult>> import_channel_history(
    std::shared_ptr<core::AppState> state, ImportHistoryRequest request);

}  // namespace venlox::engine::import
