#pragma once
// An admin adding a further host to a bot: the host's pairing request is found and checked
// as every pairing is, the keys the service served for the host are checked against the
// post-quantum commitment its ids carry, and the admin's device signs a short-lived approval
// naming this request, bot, group and the host's ephemeral key, which the service hands to
// the host. Nothing is kept here.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/engine/bots/directory.hpp"

namespace venlox::engine::bots {

using core::HostApproval;
using core::host_approval_json;
using core::kHostApprovalLabel;
using core::open_host_approval;
// The longest an approval lasts, and never beyond its request.
inline constexpr std::int64_t kHostApprovalLifetime = 600;

// The ids must agree on their commitment, a served ML-KEM key must decode (its base64 error
// is returned as it is), and the keys must match the commitment; any other refusal is
// "pairing_code_mismatch: the request was altered in transit (<detail>)".
core::CoreResult<void> check_host_request_keys(const core::BotPairingRequestWire& request,
                                               crypto::ByteView ephemeral_pub);

// The approval of the request made at `now`: it ends with the request or after the lifetime,
// whichever comes first.
HostApproval host_approval_for(const core::BotPairingRequestWire& request, std::string bot_user_id,
                               std::string group_id, std::string approver_user_id, std::string approver_device_id,
                               std::int64_t now);
// The signed-record text under the host-approval label.
std::string sign_host_approval(const HostApproval& approval, const crypto::mldsa::SigningKey& key);

// The new host as the bot page lists it.
boost::asio::awaitable<core::CoreResult<BotHostView>> add_bot_host(std::shared_ptr<core::AppState> state,
                                                                  std::string bot_user_id, std::string typed_code);

}  // namespace venlox::engine::bots
