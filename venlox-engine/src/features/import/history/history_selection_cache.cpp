#include "history_selection_cache.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "venlox/core/session_slots.hpp"
#include "venlox/engine/import/import_target.hpp"

namespace venlox::engine::import {

namespace vi = venlox::import;

namespace {

// The derivations of one export. The export is held with them: a selection points into it.
struct Derivations {
  std::shared_ptr<const vi::ParsedExport> source;
  std::shared_ptr<const vi::ImportPlan> plan;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const SelectedChannel>> selections;
};

struct DerivationSlot {
  std::mutex mutex;  // held while an entry is looked up, made or replaced
  Derivations entry;
};

// The slot's entry for `source`, emptied first when it was made for another export.
Derivations& entry_for(DerivationSlot& slot, const std::shared_ptr<const vi::ParsedExport>& source) {
  if (slot.entry.source != source) slot.entry = Derivations{.source = source, .plan = nullptr, .selections = {}};
  return slot.entry;
}

}  // namespace

std::shared_ptr<const vi::ImportPlan> derived_plan(core::AppState& state,
                                                   const std::shared_ptr<const vi::ParsedExport>& source) {
  auto slot = core::process_slots_of<DerivationSlot>(state.process());
  std::lock_guard lock(slot->mutex);
  Derivations& entry = entry_for(*slot, source);
  if (!entry.plan) entry.plan = std::make_shared<const vi::ImportPlan>(plan_without_target(*source, true));
  return entry.plan;
}

std::shared_ptr<const SelectedChannel> derived_selection(core::AppState& state,
                                                         const std::shared_ptr<const vi::ParsedExport>& source,
                                                         const vi::ExportChannel& channel,
                                                         const std::string& source_text) {
  auto slot = core::process_slots_of<DerivationSlot>(state.process());
  std::lock_guard lock(slot->mutex);
  Derivations& entry = entry_for(*slot, source);
  auto& kept = entry.selections[{channel.id, source_text}];
  if (!kept) {
    SelectedChannel made{.selection = select_history_messages(*source, channel, source_text), .keys = {}};
    made.keys = made.selection.order_keys();
    kept = std::make_shared<const SelectedChannel>(std::move(made));
  }
  return kept;
}

}  // namespace venlox::engine::import
