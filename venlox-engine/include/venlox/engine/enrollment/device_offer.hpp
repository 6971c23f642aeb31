#pragma once
// The new device's way in without a code: it registers an offer whose id commits to its
// enrollment key pair, shows the offer code, and polls until a signed-in device of the
// account accepts it; the session it then receives signs it in, and the accepted offer's
// requester secret moves to `link_binding` so that the enrollment request reuses the keys
// the accepting device saw. The offer (with its poll secret) lives only in memory, in
// `pending_device_offer`.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/account/session_user.hpp"
#include "venlox/engine/enrollment/device_link.hpp"

namespace venlox::engine::enrollment {

struct OfferWaitPolicy {
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds max_pause{3000};
  std::chrono::seconds grace{5};  // polling goes on this long past the offer's expiry
};

// "signed_in" with the signed-in user, or "expired".
struct OfferOutcome {
  std::optional<SessionUser> signed_in;
};
api::ordered_json offer_outcome_json(const OfferOutcome& outcome);

// Registers a new offer and keeps it, replacing any earlier one; link_offer_limit for 429.
asio::awaitable<core::CoreResult<ShownCode>> create_device_offer(std::shared_ptr<core::AppState> state,
                                                                 std::optional<std::string> device_name);

// Polls the offer named `link_id` while it is the kept one. A session is taken only for
// that same offer; one that arrives after the offer was replaced or cancelled is left unused.
asio::awaitable<core::CoreResult<OfferOutcome>> await_device_offer(std::shared_ptr<core::AppState> state,
                                                                   std::string link_id, OfferWaitPolicy policy = {});

asio::awaitable<void> cancel_device_offer(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::enrollment
