#pragma once
// The catch-up call: one conversation's state around its envelopes (authorization, kind,
// MLS group id, roster, log head, ...) and, when asked, the envelopes themselves. The
// request and answer records are declared here and shared with the testbed; the answer's
// struct is the snapshot's (catch_up_snapshot.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/catch_up_snapshot.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kCatchUpPath = "/v1/conversations/catch-up";

// One owed read-cursor advance.
struct CursorAdvance {
  std::string conversation_id;
  std::string device_id;
  std::int64_t last_seq = 0;
  std::string last_fetched_at;
  friend bool operator==(const CursorAdvance&, const CursorAdvance&) = default;
};

struct CatchUpRequest {
  std::string conversation_id;
  bool want_envelopes = false;
  bool want_dm = false;
  bool want_roster = false;
  bool want_membership_version = false;
  std::optional<std::int64_t> pending_in_suite;  // written only when given
  bool want_blocked = false;
  std::vector<CursorAdvance> advance;  // written only when not empty
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  friend bool operator==(const CatchUpRequest&, const CatchUpRequest&) = default;
};

const api::WireRecord<CursorAdvance>& wire_record(std::type_identity<CursorAdvance>);
const api::WireRecord<CatchUpRequest>& wire_record(std::type_identity<CatchUpRequest>);
const api::WireRecord<CatchUpHead>& wire_record(std::type_identity<CatchUpHead>);
const api::WireRecord<DevicePending>& wire_record(std::type_identity<DevicePending>);
const api::WireRecord<SeqHead>& wire_record(std::type_identity<SeqHead>);
const api::WireRecord<CatchUpResponse>& wire_record(std::type_identity<CatchUpResponse>);

// A conversation's kind, "dm", "channel" or "group", as a record member: any other name is
// the reader's unknown-variant error.
void read_conversation_kind(const api::ValueReader& value, std::string& out);
api::ordered_json write_conversation_kind(const std::string& kind);

// The request as sent: compact, keys in declared order, without `pending_in_suite` when
// none is named and without `advance` when nothing is owed.
api::ordered_json catch_up_request_json(const CatchUpRequest& request);

// POST /v1/conversations/catch-up, never resent.
asio::awaitable<CoreResult<CatchUpResponse>> ds_catch_up(std::shared_ptr<AppState> state, CatchUpRequest request);

}  // namespace venlox::core
