#pragma once
// When the commit-log probe of a conversation is worth sending again: the delivery service
// is asked to confirm a group head it has not confirmed yet, and otherwise once a day.
#include <chrono>
#include <optional>

#include "venlox/core/ds_state.hpp"
#include "venlox/core/mls_slots.hpp"

namespace venlox::engine::mls {

inline constexpr std::chrono::seconds kProbeRecheckAfter{86'400};

// True without an entry, when the entry's head is behind `position`, or when a day or more
// has passed on the monotonic clock since the entry was confirmed (an entry confirmed
// after `now` is not due).
bool probe_due(const std::optional<core::ConfirmedHead>& entry, core::GroupPosition position,
               std::chrono::steady_clock::time_point now);

}  // namespace venlox::engine::mls
