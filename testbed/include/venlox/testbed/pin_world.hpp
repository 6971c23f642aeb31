#pragma once
// What the delivery service keeps of pinned messages per conversation: the pin keystate
// (the pin key wrapped by a member, never opened) with the device and user that wrote it,
// and the stored pins, each a sealed snapshot exactly as its pinner sent it.
#include <optional>
#include <string>
#include <type_traits>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/pin_calls.hpp"

namespace venlox::testbed {

struct DsPinKeystate {
  std::string conversation_id;
  core::StoredPinKeystate keystate;
  std::string device_id;
  std::string actor_id;
  friend bool operator==(const DsPinKeystate&, const DsPinKeystate&) = default;
};

const api::WireRecord<DsPinKeystate>& wire_record(std::type_identity<DsPinKeystate>);

// Whether the service takes a wrap over what it stores (none before the first mint): a
// mint only while nothing is stored, a re-wrap only at a newer (generation, epoch).
bool pin_keystate_write_taken(const std::optional<core::StoredPinKeystate>& stored, bool mint,
                              const core::StoredPinKeystate& incoming);

}  // namespace venlox::testbed
