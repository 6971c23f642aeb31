/*
 * Decides whether a confirmed group head is missing, behind or old enough to be probed again.
 */
#include "venlox/engine/mls/commit_log_probe.hpp"

namespace venlox::engine::mls {

bool probe_due(const std::optional<core::ConfirmedHead>& entry, core::GroupPosition position,
               std::chrono::steady_clock::time_point now) {
  if (!entry) return true;
  if (core::GroupPosition{entry->generation, entry->epoch} < position) return true;
  // A confirmation stamped after `now` counts as fresh.
  if (entry->confirmed_at > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry->confirmed_at) >= kProbeRecheckAfter;
}

}  // namespace venlox::engine::mls
