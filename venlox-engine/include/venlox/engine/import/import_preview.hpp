#pragma once
// The preview of an import: the export read afresh, the groups it could go into, the plan
// against the chosen target, and the invite sheet. Nothing is written, here or at the service.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/import/import_target.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::engine::import {

struct ImportPreviewRequest {
  venlox::import::ImportSource source = venlox::import::ImportSource::telegram;
  std::string path;  // as received; the result repeats it
  std::string user_id;
  std::optional<std::string> target;  // absent: the single candidate, if any; "new": none
  bool include_archived = false;
};

// The target the preview plans against: with no target asked, the one candidate when there
// is exactly one; "new" none; any other id checked with check_import_target.
core::CoreResult<std::optional<GroupRecord>> resolve_preview_target(const std::vector<GroupRecord>& groups,
                                                                    const std::vector<ImportCandidate>& candidates,
                                                                    const std::optional<std::string>& target);

// {"source","path","plan","invite_sheet","target","candidates","include_archived"}; a plan
// whose paths are not UTF-8 fails with the JSON writer's error.
boost::asio::awaitable<core::CoreResult<nlohmann::ordered_json>> preview_parsed_import(
    std::shared_ptr<core::AppState> state, const venlox::import::ParsedExport& source, ImportPreviewRequest request);

boost::asio::awaitable<core::CoreResult<nlohmann::ordered_json>> import_preview(std::shared_ptr<core::AppState> state,
                                                                                ImportPreviewRequest request);

}  // namespace venlox::engine::import
