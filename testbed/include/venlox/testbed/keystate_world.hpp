#pragma once
// What the delivery service keeps of a conversation's sealed keys: its file key ring and its
// pin key (the key the stored pins are sealed under), each exactly as a member sent it (never
// opened), with the device and user that wrote it. The stored pins themselves, each a sealed
// snapshot as its pinner sent it, are core::StoredPin.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/file_keystate_calls.hpp"
#include "venlox/core/ds/pin_calls.hpp"

namespace venlox::testbed {

template <class Stored>
struct DsKeystate {
  std::string conversation_id;
  Stored keystate;
  std::string device_id;
  std::string actor_id;
  friend bool operator==(const DsKeystate&, const DsKeystate&) = default;
};

using DsFileKeystate = DsKeystate<core::StoredFileKeystate>;
using DsPinKeystate = DsKeystate<core::StoredPinKeystate>;

const api::WireRecord<DsFileKeystate>& wire_record(std::type_identity<DsFileKeystate>);
const api::WireRecord<DsPinKeystate>& wire_record(std::type_identity<DsPinKeystate>);

// Whether the service takes a file key ring write `op` at `incoming` over what it stores (none
// before a mint): a mint only while nothing is stored; a rotation one key longer at a
// (generation, epoch) not older; a re-wrap of as many keys at a newer (generation, epoch).
bool file_keystate_write_taken(const std::optional<core::StoredFileKeystate>& stored, std::string_view op,
                               const core::StoredFileKeystate& incoming);

// Whether the service takes a pin key wrap over what it stores (none before the first mint):
// a mint only while nothing is stored, a re-wrap only at a newer (generation, epoch).
bool pin_keystate_write_taken(const std::optional<core::StoredPinKeystate>& stored, bool mint,
                              const core::StoredPinKeystate& incoming);

}  // namespace venlox::testbed
