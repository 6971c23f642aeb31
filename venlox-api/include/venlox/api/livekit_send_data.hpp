#pragma once
// The delivery service's answer to a data relay post (POST /v1/livekit/send-data): whether it
// took the event and, when it says, whether the room server delivered it. The program reads
// it and the stand-in service writes it through this one record.
#include <optional>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {

// `ok` must be present; `delivered` none when not stated.
struct LivekitSendDataResponse {
  bool ok = false;
  std::optional<bool> delivered;
};

const WireRecord<LivekitSendDataResponse>& wire_record(std::type_identity<LivekitSendDataResponse>);

}  // namespace venlox::api
