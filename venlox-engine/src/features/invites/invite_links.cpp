/*
 * Creates, lists, revokes, previews and redeems shareable group invite links. A link's token is a
 * selector and a secret joined by a dot; creation sends the service the selector and a hash of the
 * secret, and the full token goes only to the creator. Preview and redeem take whatever the user
 * pasted, reduce it to a token and send it through a shared post helper that maps refused statuses
 * to messages. Redeeming then joins the MLS group if this device does not hold it yet, and
 * announces the change.
 */
#include "venlox/engine/invites/invite_links.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/invite_calls.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/groups/authz.hpp"
#include "venlox/engine/mls/external_join.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "invite_support.hpp"

namespace venlox::engine::invites {

namespace {

namespace asio = boost::asio;

// 12 bytes encode to exactly 16 base64url characters and 32 bytes to 43 without padding, so a
// token is 16 + 1 + 43 = 60 characters long.
constexpr std::size_t kSelectorBytes = 12;
constexpr std::size_t kSecretBytes = 32;

// An encoded text that held secret material, wiped before its memory is given back.
struct WipedText {
  // Set it once and do not let it grow: a reallocation would free the old buffer unwiped, and the
  // destructor reaches only the current one.
  std::string text;
  ~WipedText() { crypto::secure_wipe(text.data(), text.size()); }
};

// The base64url alphabet. The dot is not part of it, which is why it can separate the two halves
// of a token without escaping.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An empty part fails, so "ab." and ".cd" are not tokens. A second dot fails too, because it ends
// up inside the second part: "a.b.c" is tested as "a" and "b.c".
bool all_token_chars(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), is_token_char);
}

std::string now_text() { return api::now_rfc3339(); }

// The RFC 3339 text `hours` from now; the caller has bounded `hours`.
std::string hours_from_now(std::int64_t hours) {
  // Wall clock time is needed because the result is a calendar time that others compare against; a
  // steady clock has no fixed relation to dates.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return api::format_rfc3339_utc_offset(api::UtcNanos(now.time_since_epoch()) + std::chrono::hours(hours));
}

// Sends a preview or redeem; a refused status never has its body read. None: a 404 that
// the caller takes as an answer.
asio::awaitable<core::CoreResult<std::optional<std::string>>> post_token(std::shared_ptr<core::AppState> state,
                                                                         std::string path, crypto::Bytes body,
                                                                         bool not_found_is_answer) {
  // path is copied into the call, since reading the answer below needs it again.
  auto post_call = core::ds_post(std::move(body), state, path, core::RequestClass::Write);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Has to come before the range check, which would turn the 404 into an error. With
  // not_found_is_answer false, a successful result holds a text, and redeem relies on that when it
  // dereferences twice.
  if (not_found_is_answer && response->status == 404) co_return std::nullopt;
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(invite_link_status_error(response->status));
  }
  auto read_call = core::read_answer_text(std::move(*response), path);
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return std::optional<std::string>(std::move(*text));
}

// The mutex is held across both the connection test and the lookup, so the connection cannot be
// swapped between them by another holder of the lock. It is released when this returns, before any
// join begins. With no open database the answer is false, and the caller goes on to try a join.
// Both parameters are references, so await it while they live.
asio::awaitable<bool> holds_local_group(core::AppState& state, const std::string& conversation_id) {
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  co_return slot.connection && mls::has_mls_group(*slot.connection, conversation_id);
}

}  // namespace

// Makes the three parts of a new link: the selector and the secret's hash, which the service is
// given, and the whole token for the creator. Nothing is returned unless both random draws
// succeeded.
core::CoreResult<MintedInviteLink> mint_invite_link_token() {
  auto selector_bytes = crypto::random_bytes(kSelectorBytes);
  auto secret_bytes = crypto::random_secret(kSecretBytes);
  if (!selector_bytes || !secret_bytes) {
    return std::unexpected(core::CoreError::crypto("no random bytes for an invite link"));
  }
  MintedInviteLink out;
  out.selector = api::base64url_encode_unpadded(*selector_bytes);
  const WipedText secret{api::base64url_encode_unpadded(secret_bytes->view())};
  // The hash covers the 43 encoded characters, not the 32 raw bytes. Whoever checks a token has to
  // hash the part after the dot exactly as written, without decoding it; changing this would stop
  // existing links from matching.
  out.secret_hash = api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(secret.text)));
  // Sized once to the exact length, 16 + 1 + 43 = 60, and filled in place. The copies below do no
  // bounds check, so this sum has to follow any change to the layout. Joining ordinary strings
  // instead would leave the token in memory that is not wiped.
  out.token = crypto::SecretBytes(out.selector.size() + 1 + secret.text.size());
  auto* cursor = out.token.data();
  cursor = std::copy(out.selector.begin(), out.selector.end(), cursor);
  *cursor++ = '.';
  std::copy(secret.text.begin(), secret.text.end(), cursor);
  return out;
}

// Accepts a bare token or a whole pasted link. " x/invite/ab.cd?y " is trimmed, cut after its last
// slash to "ab.cd?y", cut at the question mark to "ab.cd", and returned since both halves hold
// token characters.
std::string normalize_invite_token(std::string_view input) {
  const std::string_view trimmed = text::trim_unicode_white_space(input);
  std::string_view candidate = trimmed;
  if (auto slash = candidate.rfind('/'); slash != std::string_view::npos) candidate.remove_prefix(slash + 1);
  if (auto cut = candidate.find_first_of("?#"); cut != std::string_view::npos) candidate = candidate.substr(0, cut);
  // Trimmed a second time because cutting at a slash, "?" or "#" can expose new white space at the
  // ends.
  candidate = text::trim_unicode_white_space(candidate);
  if (auto dot = candidate.find('.'); dot != std::string_view::npos) {
    if (all_token_chars(candidate.substr(0, dot)) && all_token_chars(candidate.substr(dot + 1))) {
      return std::string(candidate);
    }
  }
  // Input that does not look like a token comes back trimmed but otherwise unchanged. No error is
  // raised here; the request is still sent, and the service gives the verdict.
  return std::string(trimmed);
}

// Only 429 gets its own wording, as waiting helps there. Other refused statuses share one message,
// so a 403 and a 404 look the same to the user.
core::CoreError invite_link_status_error(unsigned status) {
  if (status == 429) return core::CoreError::message("too many attempts \u2014 wait a few minutes and try again");
  return core::CoreError::message("this invite link is not valid");
}

// The link has to point at the server the group lives on, so the active server's origin wins; the
// built-in origin applies only when none is chosen.
std::string invite_link_origin(core::AppState& state) {
  auto chosen = core::active_server(state.process().server());
  return chosen ? std::move(chosen->origin) : std::string(kInviteLinkOrigin);
}

nlohmann::ordered_json created_invite_link_json(const CreatedInviteLink& link) {
  // A view into link.token, valid only while link lives. The token is plain ASCII from the
  // base64url alphabet plus a dot, so it can go into the JSON and the URL without escaping. The
  // result holds the live token twice, under "token" and "url", so keep it out of logs.
  const std::string_view token(reinterpret_cast<const char*>(link.token.data()), link.token.size());
  nlohmann::ordered_json out;
  out["id"] = link.id;
  out["token"] = token;
  out["url"] = fmt::format("{}/invite/{}", link.origin, token);
  out["expires_at"] = api::text_or_null(link.expires_at);
  // The explicit null keeps the key present when no limit was set, the same shape as expires_at.
  out["max_uses"] = link.max_uses ? nlohmann::ordered_json(*link.max_uses) : nlohmann::ordered_json(nullptr);
  return out;
}

namespace {
constexpr api::WireField<InviteLinkPreview> kInviteLinkPreviewFields[] = {
    api::field<&InviteLinkPreview::group_name>("group_name")};
constexpr api::WireRecord<InviteLinkPreview> kInviteLinkPreview{"struct InviteLinkPreview", kInviteLinkPreviewFields,
                                                                api::WireForms::object};
constexpr api::WireField<RedeemedInviteLink> kRedeemedInviteLinkFields[] = {
    api::field<&RedeemedInviteLink::group_id>("group_id"), api::field<&RedeemedInviteLink::group_name>("group_name")};
constexpr api::WireRecord<RedeemedInviteLink> kRedeemedInviteLink{"struct RedeemedInviteLink",
                                                                  kRedeemedInviteLinkFields};
}  // namespace

// The type_identity argument carries no data; it lets overload resolution pick the table for a
// type without needing an object of it. The returned reference stays valid because the table has
// static storage.
const api::WireRecord<InviteLinkPreview>& wire_record(std::type_identity<InviteLinkPreview>) {
  return kInviteLinkPreview;
}

nlohmann::ordered_json to_json(const InviteLinkPreview& preview) { return api::to_wire_json(preview); }

const api::WireRecord<RedeemedInviteLink>& wire_record(std::type_identity<RedeemedInviteLink>) {
  return kRedeemedInviteLink;
}

nlohmann::ordered_json to_json(const RedeemedInviteLink& redeemed) { return api::to_wire_json(redeemed); }

// Admin rights are settled first, then the limits, and only then is a token made. An absent limit
// skips its checks, while a given one has to be at least 1, so 0 uses or 0 hours is an error and
// does not mean "unlimited".
asio::awaitable<core::CoreResult<CreatedInviteLink>> create_group_invite_link(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string creator_id,
    std::optional<std::int64_t> expires_in_hours, std::optional<std::int64_t> max_uses) {
  auto admin_call = groups::require_group_admin(state, group_id, creator_id, "create invite links");
  if (auto admin = co_await std::move(admin_call); !admin) co_return std::unexpected(std::move(admin.error()));
  if (max_uses && *max_uses < 1) {
    co_return std::unexpected(core::CoreError::message("an invite link must allow at least one use"));
  }
  if (expires_in_hours && *expires_in_hours < 1) {
    co_return std::unexpected(core::CoreError::message("an expiry must be in the future"));
  }
  // Checked before any arithmetic: hours times 3600 seconds past the date range would
  // otherwise wrap into a time in the past.
  if (expires_in_hours && *expires_in_hours > kMaxInviteLinkHours) {
    co_return std::unexpected(
        core::CoreError::message(fmt::format("an expiry can be at most {} hours away", kMaxInviteLinkHours)));
  }
  auto minted = mint_invite_link_token();
  if (!minted) co_return std::unexpected(std::move(minted.error()));
  auto id = fresh_ulid();
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::optional<std::string> expires_at;
  if (expires_in_hours) expires_at = hours_from_now(*expires_in_hours);
  // Carries the selector and the hash but not the token, so the secret cannot be shown again later
  // from what is sent here. group_id and creator_id are moved out and must not be used below this
  // point.
  const core::CreateInviteLinkRequest request{.id = *id,
                                              .group_id = std::move(group_id),
                                              .created_by = std::move(creator_id),
                                              .selector = minted->selector,
                                              .secret_hash = minted->secret_hash,
                                              .expires_at = expires_at,
                                              .max_uses = max_uses};
  auto post_call = core::ds_post_only(state, std::string(core::kInviteLinkCreatePath), core::RequestClass::Write,
                                      api::to_wire_json(request));
  // On failure the minted token is dropped with this frame, so the creator is not handed a link
  // the service did not confirm.
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));
  // The token leaves only through this value. expires_at is the same text that was sent, so what
  // the creator sees matches the request to the nanosecond.
  co_return CreatedInviteLink{.id = std::move(*id),
                               .token = std::move(minted->token),
                               .expires_at = std::move(expires_at),
                               .max_uses = max_uses,
                               .origin = invite_link_origin(*state)};
}

asio::awaitable<core::CoreResult<std::vector<core::InviteLinkWire>>> list_group_invite_links(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id) {
  core::DirectoryGroupRequest request{.group_id = std::move(group_id), .user_id = std::move(user_id)};
  auto read_call = core::ds_read_directory_group(std::move(state), std::move(request));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->authorized) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotGroupMember));
  // Membership is checked first, so an outsider gets NotGroupMember and a plain member gets the
  // admin message. The links are returned only after both tests.
  if (groups::role_from_text(answer->role) != groups::GroupRole::admin) {
    co_return std::unexpected(groups::group_admin_only("view invite links"));
  }
  co_return std::move(answer->invite_links);
}

asio::awaitable<core::CoreResult<void>> revoke_group_invite_link(std::shared_ptr<core::AppState> state,
                                                                 std::string link_id, std::string user_id) {
  // revoked_at is read from this device's clock at the time of the call.
  const core::RevokeInviteLinkRequest request{
      .link_id = std::move(link_id), .actor_id = std::move(user_id), .revoked_at = now_text()};
  auto post_call = core::ds_post_only(std::move(state), std::string(core::kInviteLinkRevokePath),
                                      core::RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

asio::awaitable<core::CoreResult<InviteLinkPreview>> preview_group_invite_link(std::shared_ptr<core::AppState> state,
                                                                               std::string token,
                                                                               std::string user_id) {
  // Every call makes a new attempt id, so two previews of the same link are sent as separate
  // attempts.
  auto attempt = fresh_ulid();
  if (!attempt) co_return std::unexpected(std::move(attempt.error()));
  const core::PreviewInviteLinkRequest request{
      .token = normalize_invite_token(token), .user_id = std::move(user_id), .attempt_id = std::move(*attempt)};
  auto body = core::write_request_body(api::to_wire_json(request), "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The final true makes a 404 an answer instead of an error, which the empty optional below
  // stands for.
  auto post_call = post_token(state, std::string(core::kInviteLinkPreviewPath), std::move(*body), true);
  auto text = co_await std::move(post_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return InviteLinkPreview{};  // 404: a link that is not there shows no group
  auto answer = core::read_preview_invite_link(**text);
  if (!answer) co_return std::unexpected(core::ds_decode_error(core::kInviteLinkPreviewPath, core::kBodyDecodingError));
  co_return InviteLinkPreview{.group_name = std::move(answer->group_name)};
}

asio::awaitable<core::CoreResult<RedeemedInviteLink>> redeem_group_invite_link(std::shared_ptr<core::AppState> state,
                                                                               std::string token,
                                                                               std::string user_id) {
  auto attempt = fresh_ulid();
  if (!attempt) co_return std::unexpected(std::move(attempt.error()));
  // user_id is copied because the external join below needs it again. The token is normalized just
  // as for a preview, so the same pasted text works for both.
  const core::RedeemInviteLinkRequest request{.token = normalize_invite_token(token),
                                              .user_id = user_id,
                                              .attempt_id = std::move(*attempt),
                                              .now = now_text()};
  auto body = core::write_request_body(api::to_wire_json(request), "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto post_call = post_token(state, std::string(core::kInviteLinkRedeemPath), std::move(*body), false);
  auto text = co_await std::move(post_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = core::read_redeem_invite_link(**text);
  if (!answer) co_return std::unexpected(core::ds_decode_error(core::kInviteLinkRedeemPath, core::kBodyDecodingError));
  // Kept as a separate copy since the join, the log line, the event and the result all use it.
  const std::string group_id = answer->group_id;
  // A device that already holds the group skips the join, so redeeming again does not start a
  // second one.
  if (!co_await holds_local_group(*state, group_id)) {
    auto join_call = mls::external_join_group_locked(state, group_id, user_id);
    if (auto joined = co_await std::move(join_call); !joined) {
      // The service has already accepted the redemption, so a failed join is logged and the
      // command still succeeds. The event and the result follow either way.
      core::diag_logf("[mls] redeem_group_invite_link: external_join {}: {}", group_id, joined.error().display());
    }
  }
  realtime::spawn_send_data_task(state, group_id, realtime::membership_changed_event(group_id));
  co_return RedeemedInviteLink{.group_id = group_id, .group_name = std::move(answer->group_name)};
}

}  // namespace venlox::engine::invites
