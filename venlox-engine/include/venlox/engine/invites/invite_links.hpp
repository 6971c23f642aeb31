#pragma once
// Invite links: an admin makes a link whose secret is drawn here and never leaves this
// device except inside the token shown once; the service gets only a selector and the
// secret's hash. Anyone signed in may preview a token and redeem it, which makes them a
// member; the redeemer's device then joins the group's MLS group from outside.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::invites {

// The public web origin in front of "/invite/<token>" on the built-in deployment; a chosen
// server's links start with that server's own origin, where its members can join by them.
inline constexpr std::string_view kInviteLinkOrigin = "https://venlox.app";
inline constexpr std::size_t kInviteTokenLength = 60;
// The most hours a link may live: about 200 years, so that now plus the lifetime stays
// inside the range of the nanosecond date-time (which ends in the year 2262) and the
// expiry's arithmetic can never overflow.
inline constexpr std::int64_t kMaxInviteLinkHours = 24LL * 366 * 200;

// A new link's material: the token (selector "." secret) held in a wiping buffer, the
// selector and the lowercase hex SHA-256 of the secret's 43 characters.
struct MintedInviteLink {
  crypto::SecretBytes token;
  std::string selector;
  std::string secret_hash;
  std::string_view token_text() const {
    return {reinterpret_cast<const char*>(token.data()), token.size()};
  }
};
core::CoreResult<MintedInviteLink> mint_invite_link_token();

// The token inside pasted text: trimmed, after the last "/", before any "?" or "#"; when
// that is not selector "." secret of URL-safe base64 characters, the trimmed input.
std::string normalize_invite_token(std::string_view input);

// 429 "too many attempts — wait a few minutes and try again"; any other refused status
// "this invite link is not valid".
core::CoreError invite_link_status_error(unsigned status);

struct CreatedInviteLink {
  std::string id;
  crypto::SecretBytes token;
  std::optional<std::string> expires_at;
  std::optional<std::int64_t> max_uses;
  std::string origin = std::string(kInviteLinkOrigin);  // in front of "/invite/<token>"
};
// The origin of the server this run talks to, or the built-in one on the default deployment.
std::string invite_link_origin(core::AppState& state);
// {id, token, url, expires_at, max_uses}
nlohmann::ordered_json created_invite_link_json(const CreatedInviteLink& link);

struct InviteLinkPreview {
  std::optional<std::string> group_name;
};
struct RedeemedInviteLink {
  std::string group_id;
  std::optional<std::string> group_name;
};
nlohmann::ordered_json to_json(const InviteLinkPreview& preview);
nlohmann::ordered_json to_json(const RedeemedInviteLink& redeemed);

boost::asio::awaitable<core::CoreResult<CreatedInviteLink>> create_group_invite_link(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string creator_id,
    std::optional<std::int64_t> expires_in_hours, std::optional<std::int64_t> max_uses);
boost::asio::awaitable<core::CoreResult<std::vector<core::InviteLinkWire>>> list_group_invite_links(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id);
boost::asio::awaitable<core::CoreResult<void>> revoke_group_invite_link(std::shared_ptr<core::AppState> state,
                                                                        std::string link_id, std::string user_id);
boost::asio::awaitable<core::CoreResult<InviteLinkPreview>> preview_group_invite_link(
    std::shared_ptr<core::AppState> state, std::string token, std::string user_id);
boost::asio::awaitable<core::CoreResult<RedeemedInviteLink>> redeem_group_invite_link(
    std::shared_ptr<core::AppState> state, std::string token, std::string user_id);

}  // namespace venlox::engine::invites
