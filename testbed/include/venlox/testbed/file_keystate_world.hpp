#pragma once
// The file keystate the delivery service keeps per conversation: the sealed ring exactly as
// the client sent it (never opened), with the device and user that wrote it.
#include <optional>
#include <string>
#include <type_traits>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/file_keystate_calls.hpp"

namespace venlox::testbed {

struct DsFileKeystate {
  std::string conversation_id;
  core::StoredFileKeystate keystate;
  std::string device_id;
  std::string actor_id;
  friend bool operator==(const DsFileKeystate&, const DsFileKeystate&) = default;
};

const api::WireRecord<DsFileKeystate>& wire_record(std::type_identity<DsFileKeystate>);

// Whether the service takes a write `op` at `incoming` over what it stores (none before a
// mint): a mint only while nothing is stored; a rotation one key longer at a (generation,
// epoch) not older; a re-wrap of as many keys at a newer (generation, epoch).
bool file_keystate_write_taken(const std::optional<core::StoredFileKeystate>& stored, std::string_view op,
                               const core::StoredFileKeystate& incoming);

}  // namespace venlox::testbed
