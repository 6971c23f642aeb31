#pragma once
// What the delivery service keeps of a history copy between two devices of one account: the
// signed request and acceptance as they were posted (never opened), the state, the sealed
// chunks the receiver has not acknowledged yet, and when the transfer expires on the
// service's clock.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"

namespace venlox::testbed {

struct DsHeldChunk {
  std::uint32_t idx = 0;
  std::string sealed;  // standard base64, as put
  friend bool operator==(const DsHeldChunk&, const DsHeldChunk&) = default;
};

struct DsHistoryTransfer {
  std::string transfer_id;
  std::string user_id;
  std::string src_device_id;
  std::string dst_device_id;
  std::string via;
  std::string state;  // "requested", "accepted", "completed", "declined", "cancelled"
  std::string req;
  std::string req_sig;
  std::optional<std::string> acc;
  std::optional<std::string> acc_sig;
  std::int64_t acked_through = -1;
  std::int64_t stored_through = -1;
  std::vector<DsHeldChunk> chunks;  // by index, acknowledged ones dropped
  std::int64_t created_at = 0;      // Unix seconds of the service's clock
  std::int64_t expires_at = 0;
  friend bool operator==(const DsHistoryTransfer&, const DsHistoryTransfer&) = default;
};

const api::WireRecord<DsHeldChunk>& wire_record(std::type_identity<DsHeldChunk>);
const api::WireRecord<DsHistoryTransfer>& wire_record(std::type_identity<DsHistoryTransfer>);

}  // namespace venlox::testbed
