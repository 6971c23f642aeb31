/*
 * Lets an admin add another host to an existing bot by signing an approval for the host's pairing
 * request. add_bot_host finds the bot's group, looks the typed code up there, checks the request's
 * keys and target, and only then loads the signing key, signs and posts. The helpers above it do
 * no I/O: one checks the keys, one fills in the approval and one signs its JSON text.
 */
#include "venlox/engine/bots/host_approval.hpp"

#include <utility>

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/app_manifest/approval.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/bots/approve.hpp"
#include "venlox/engine/bots/pairing.hpp"
#include "venlox/engine/enrollment/enrollment_crypto.hpp"

namespace venlox::engine::bots {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

}  // namespace

// Shows that the ids and keys of the request belong together. Both ids must parse to the same
// commitment, and that commitment must fit the ephemeral key and, if one was sent, the KEM key.
// Passing only device_id to the last check is enough because the two ids were found equal first.
CoreResult<void> check_host_request_keys(const core::BotPairingRequestWire& request, crypto::ByteView ephemeral_pub) {
  auto device_commitment = enrollment::parse_pq_request_id(request.device_id);
  if (!device_commitment) return std::unexpected(request_altered_error_from(device_commitment.error()));
  auto request_commitment = enrollment::parse_pq_request_id(request.request_id);
  if (!request_commitment) return std::unexpected(request_altered_error_from(request_commitment.error()));
  if (*device_commitment != *request_commitment) return std::unexpected(request_altered_error("its ids disagree"));
  std::optional<crypto::Bytes> kem;
  if (request.kem_pub) {
    auto decoded = core::decode_ds_base64("kem_pub", *request.kem_pub);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    kem = std::move(*decoded);
  }
  // kem_view only points into kem, so kem has to stay alive and unchanged until the commitment
  // check returns. Without a kem_pub the view stays unset, and the check is told so.
  std::optional<crypto::ByteView> kem_view;
  if (kem) kem_view = crypto::ByteView(*kem);
  auto checked = enrollment::check_pq_commitment(request.device_id, ephemeral_pub, kem_view);
  if (!checked) return std::unexpected(request_altered_error_from(checked.error()));
  return {};
}

HostApproval host_approval_for(const core::BotPairingRequestWire& request, std::string bot_user_id,
                               std::string group_id, std::string approver_user_id, std::string approver_device_id,
                               std::int64_t now) {
  // The approval never outlives the request. With now at 1000, a lifetime of 300 and a request
  // ending at 1060, expires_at is min(1060, 1300) = 1060. The ephemeral key is copied as the
  // request's own text, not encoded again from the decoded bytes.
  return HostApproval{.approver_device_id = std::move(approver_device_id),
                      .approver_user_id = std::move(approver_user_id),
                      .bot_user_id = std::move(bot_user_id),
                      .expires_at = std::min(request.expires_at, now + kHostApprovalLifetime),
                      .group_id = std::move(group_id),
                      .issued_at = now,
                      .new_host_ephemeral_pub = request.ephemeral_pub,
                      .request_id = request.request_id,
                      .v = 1};
}

std::string sign_host_approval(const HostApproval& approval, const crypto::mldsa::SigningKey& key) {
  // The signature covers exactly these JSON bytes, so a change to host_approval_json changes what
  // is signed. The view below points into payload, which must live until the record is written.
  const std::string payload = host_approval_json(approval);
  return manifest::write_signed_record(
      kHostApprovalLabel, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), key);
}

asio::awaitable<CoreResult<BotHostView>> add_bot_host(std::shared_ptr<core::AppState> state, std::string bot_user_id,
                                                     std::string typed_code) {
  auto find_call = find_bot_in_my_groups(state, bot_user_id);
  auto found = co_await std::move(find_call);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto lookup_call = lookup_pairing_request(state, found->group_id, std::move(typed_code));
  auto lookup = co_await std::move(lookup_call);
  if (!lookup) co_return std::unexpected(std::move(lookup.error()));
  // The keys and the target are both checked before a signer is loaded, so a request that fails
  // either is never signed. The target check ties the code to this very bot.
  if (auto keys = check_host_request_keys(lookup->request, lookup->ephemeral_pub); !keys) {
    co_return std::unexpected(std::move(keys.error()));
  }
  if (auto refused = check_host_target(lookup->request, bot_user_id)) co_return std::unexpected(std::move(*refused));
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto device_call = state->ds().device_id.get();
  const std::optional<std::string> device_id = co_await std::move(device_call);
  if (!device_id) co_return std::unexpected(CoreError::message("device_id not set"));
  const HostApproval approval =
      host_approval_for(lookup->request, bot_user_id, found->group_id, *user_id, *device_id, unix_now());
  // Declared outside the block so that the signed text outlives the signer, which is gone before
  // the post is awaited.
  std::string signed_text;
  {
    auto signer_call = load_admin_signer(state, *user_id, *device_id);
    auto signer = co_await std::move(signer_call);
    if (!signer) co_return std::unexpected(std::move(signer.error()));
    signed_text = sign_host_approval(approval, *signer);
  }  // the expanded key wipes itself here
  const core::ApproveBotHostRequest request{.bot_user_id = bot_user_id,
                                            .request_id = lookup->request.request_id,
                                            .host_approval = std::move(signed_text)};
  auto post_call = core::ds_post_only(state, std::string(core::kBotHostsApprovePath), core::RequestClass::Write,
                                      api::to_wire_json(request));
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));
  // The view is built from the request, not read back from the service. Platform and last-seen
  // time are not known here, and created_at is this device's clock, so a later listing may show
  // other values.
  co_return BotHostView{.device_id = lookup->request.device_id,
                        .name = lookup->request.device_name.value_or("host"),
                        .platform = std::nullopt,
                        .last_seen_at = std::nullopt,
                        .created_at = api::now_rfc3339()};
}

}  // namespace venlox::engine::bots
