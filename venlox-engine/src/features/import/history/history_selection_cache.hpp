#pragma once
// What every call of one replay derives from the same export before its batch: the plan
// without a target, and the channel's selection with its order keys. Derived once per export
// and kept while that export is the one the export cache hands out (the same object), since
// a long channel would otherwise be planned, gathered and sorted again for every batch.
#include <memory>
#include <string>
#include <vector>

#include "venlox/core/state.hpp"
#include "venlox/engine/import/history_cursor.hpp"
#include "venlox/engine/import/history_message.hpp"
#include "venlox/import/import_plan.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::engine::import {

struct SelectedChannel {
  HistorySelection selection;
  std::vector<HistoryOrderKey> keys;  // selection.order_keys(), for the cursor's search
};

// The plan of `source` without a target (archived channels in).
std::shared_ptr<const venlox::import::ImportPlan> derived_plan(
    core::AppState& state, const std::shared_ptr<const venlox::import::ParsedExport>& source);

// The selection of `channel` (one of `source`'s channels) for the source named `source_text`.
std::shared_ptr<const SelectedChannel> derived_selection(
    core::AppState& state, const std::shared_ptr<const venlox::import::ParsedExport>& source,
    const venlox::import::ExportChannel& channel, const std::string& source_text);

}  // namespace venlox::engine::import
