#pragma once
// What the delivery service hears for the push notifications it sends the user's other
// devices: which conversations were read here (so it withdraws their notifications) and
// whether the user is active in this program.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kPushDismissPath = "/v1/push/dismiss";
inline constexpr std::string_view kPushActivityPath = "/v1/push/activity";

// The message a conversation was read through: its `sent_at` as the message table keeps
// it, and its id.
struct ReadThrough {
  std::string sent_at;
  std::string message_id;
  friend bool operator==(const ReadThrough&, const ReadThrough&) = default;
};

// "through" is left out of the written object when there is none.
struct DismissConversation {
  std::string conversation_id;
  std::uint32_t read_secs_ago = 0;
  std::optional<ReadThrough> through;
  friend bool operator==(const DismissConversation&, const DismissConversation&) = default;
};

struct DismissPushRequest {
  std::string user_id;
  std::vector<DismissConversation> conversations;  // at most 64, most recently read first
};

// How many notifications the service withdrew; 0 when it does not say.
struct DismissPushResponse {
  std::uint32_t dismissed = 0;
};

struct PushActivityRequest {
  std::string user_id;
  bool active = false;
};

const api::WireRecord<ReadThrough>& wire_record(std::type_identity<ReadThrough>);
// Readers of the service's side; a dismissal is written by dismiss_request_json.
const api::WireRecord<DismissConversation>& wire_record(std::type_identity<DismissConversation>);
const api::WireRecord<DismissPushRequest>& wire_record(std::type_identity<DismissPushRequest>);
const api::WireRecord<DismissPushResponse>& wire_record(std::type_identity<DismissPushResponse>);
const api::WireRecord<PushActivityRequest>& wire_record(std::type_identity<PushActivityRequest>);

// The compact body of a dismissal, "through" only where one is known.
api::ordered_json dismiss_request_json(const DismissPushRequest& request);

// The reply of a dismissal: an object with an optional unsigned 32-bit "dismissed" (given
// once), or the array form; "ds_post /v1/push/dismiss decode: ..." otherwise.
CoreResult<DismissPushResponse> decode_dismiss_response(std::string_view body);

// POST /v1/push/dismiss, class Write.
asio::awaitable<CoreResult<DismissPushResponse>> ds_push_dismiss(std::shared_ptr<AppState> state,
                                                                 DismissPushRequest request);
// POST /v1/push/activity, class Write; the reply must be {"status":"ok"}.
asio::awaitable<CoreResult<void>> ds_push_activity(std::shared_ptr<AppState> state, PushActivityRequest request);

}  // namespace venlox::core
