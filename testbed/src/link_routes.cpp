// Device links and device offers, as the service checks them. A signed-in device registers
// a link under the verifier of a claim; a new device that proves the claim receives a
// session bound to its device and the link, and the enrollment request it files under that
// session moves the link to "requested" with the request's link tag. A new device without
// a code registers an offer and polls it with its poll secret; a control accepts it for an
// account, as a scanning phone would. Links and offers expire by the service's own clock.
#include <algorithm>

#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/link_calls.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// A link made at 1000 expires at 1600. The expiry second itself still counts as open, because
// link_state tests with a strict greater-than: 1601 is the first second it is over.
constexpr std::int64_t kLinkLifetimeSecs = 600;
constexpr std::int64_t kOfferLifetimeSecs = 300;
constexpr std::int64_t kMaxClaimFailures = 5;
constexpr std::size_t kMaxOffersPerMinute = 5;
constexpr std::int64_t kSessionLifetimeSecs = 30 * 24 * 3600;

// Links, offers and session ends all take their time from the clock in the state, so moving that
// clock moves them together.
std::int64_t unix_now(const ServerState& state) {
  return std::chrono::duration_cast<std::chrono::seconds>(state.clock.now().time_since_epoch()).count();
}

// 32 random bytes written as 64 hex digits. Both callers draw the token before they change a link
// or an offer, so a failure here leaves the record as it was and the step can be tried again.
std::optional<std::string> new_token() {
  auto random = crypto::random_bytes(32);
  if (!random) return std::nullopt;
  return api::hex_encode(*random);
}

// SHA-256 of the base64 secret, in base64, against the stored verifier.
bool proves(std::string_view secret_b64, const std::string& verifier) {
  // A secret that is not base64 counts as a wrong one, so in claim_link it also uses up an
  // attempt.
  auto secret = api::base64_decode(secret_b64);
  if (!secret) return false;
  // Texts are compared, not bytes, so a verifier matches only in the spelling that base64_encode
  // gives.
  return api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, *secret)) == verifier;
}

// An open or claimed link past its expiry is over; a requested one has moved on to its
// enrollment request, which keeps its own time.
std::string link_state(const DsLink& link, std::int64_t now) {
  // Expiry is worked out at each reading and is not written back: the stored state of an expired
  // link stays "open" or "claimed".
  if (link.state != "requested" && now > link.expires_at_unix) return "expired";
  return link.state;
}

// The request-id form: 26 characters, "-PQ1-", 24 characters.
bool is_offer_id(std::string_view id) {
  // 26 + 5 + 24 = 55. The length is tested first because substr throws when its start lies past
  // the end. The other characters are not looked at.
  return id.size() == 55 && id.substr(26, 5) == "-PQ1-";
}

// Shared by claim_link and poll_offer, so both ways of linking answer in the same form. An id
// without an account still gets an answer, with the id as username, an empty email and no account
// key.
core::ClaimLinkResponse session_answer(const DsWorld& world, const std::string& user_id, const std::string& token,
                                       std::int64_t expires_at) {
  const auto account = world.accounts.find(user_id);
  core::ClaimLinkResponse answer{.user_id = user_id,
                                 .username = user_id,
                                 .email = std::string(),
                                 .account_id_pub = std::nullopt,
                                 .session_token = core::SecretText(token),
                                 .session_expires_at = expires_at};
  if (account != world.accounts.end()) {
    answer.username = account->second.username.value_or(user_id);
    answer.email = account->second.email.value_or(std::string());
    answer.account_id_pub = account->second.account_id_pub;
  }
  return answer;
}

// Stores an "open" link for the signed-in caller. Only the verifier is kept, so the claim itself
// has to reach the new device by another way.
Response create_device_link(const DsCaller& caller, const core::CreateLinkRequest& body, ServerState& state) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (body.link_id.empty() || body.link_id.size() > 64) return bad_request("link_id is 1 to 64 bytes");
  auto verifier = api::base64_decode(body.claim_verifier);
  // proves compares against a SHA-256 digest, which is 32 bytes, so a verifier of another length
  // could not be met by any claim.
  if (!verifier || verifier->size() != 32) return bad_request("claim_verifier is the base64 of 32 bytes");
  // Nothing in this file erases a link, so an expired or used one still holds its id.
  if (state.ds.links.contains(body.link_id)) return error_response(409, "conflict", "link id taken");
  DsLink link{.link_id = body.link_id,
              .user_id = caller.user_id,
              .claim_verifier = body.claim_verifier,
              .expires_at_unix = unix_now(state) + kLinkLifetimeSecs,
              .state = "open"};
  state.ds.links[body.link_id] = link;
  return record_response(core::CreateLinkResponse{.expires_at = link.expires_at_unix});
}

// Unsigned, since the new device has no session yet: knowing the claim is what admits it. A
// success fills in the device, stores the token on the link and enters the session in both session
// maps.
Response claim_link(const Request& request, ServerState& state) {
  auto body = read_request<core::ClaimLinkRequest>(request);
  if (!body) return std::move(body.error());
  auto found = state.ds.links.find(body->link_id);
  if (found == state.ds.links.end()) return error_response(401, "link_invalid", "no such link");
  DsLink& link = found->second;
  // Tested before the state, so a link with its attempts used up keeps answering 429 even after it
  // expires.
  if (link.failures >= kMaxClaimFailures) return error_response(429, "too_many_attempts", "too many wrong claims");
  // A link leaves "open" at its first good claim, so the same claim sent twice gets 401 the second
  // time.
  if (link_state(link, unix_now(state)) != "open") return error_response(401, "link_invalid", "the link is used or over");
  if (!proves(body->claim, link.claim_verifier)) {
    ++link.failures;
    // The count has just gone up, so wrong claims one to four answer 401 and the fifth already
    // answers 429.
    if (link.failures >= kMaxClaimFailures) return error_response(429, "too_many_attempts", "too many wrong claims");
    return error_response(401, "link_invalid", "the claim does not match");
  }
  auto token = new_token();
  if (!token) return error_response(500, "internal", "no random bytes");
  link.state = "claimed";
  link.device_id = body->device_id;
  link.device_name = body->device_name;
  // note_link_enrollment later finds the link by this token; without it the link would stay
  // "claimed".
  link.session_token = *token;
  // Two maps share the token as key, one giving the account and one the device. Both are needed
  // for a session bound to its device.
  state.ds.sessions[*token] = link.user_id;
  state.ds.session_devices[*token] = body->device_id;
  return record_response(session_answer(state.ds, link.user_id, *token, unix_now(state) + kSessionLifetimeSecs));
}

Response link_status(const DsCaller& caller, const core::LinkStatusRequest& body, ServerState& state) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  auto found = state.ds.links.find(body.link_id);
  // An unknown id reads as "expired" and not as an error, so a device asking repeatedly has one
  // end state to handle.
  if (found == state.ds.links.end()) return record_response(core::LinkStatusResponse{.state = "expired"});
  const DsLink& link = found->second;
  if (link.user_id != caller.user_id) return forbidden("the link is another account's");
  core::LinkStatusResponse answer{.state = link_state(link, unix_now(state))};
  // The device fields are set from "claimed" on. The request id and link tag are filled by
  // note_link_enrollment, so for a "claimed" link they are still as the record began.
  if (answer.state != "expired" && answer.state != "open") {
    answer.new_device_id = link.device_id;
    answer.device_name = link.device_name;
    answer.request_id = link.request_id;
    answer.link_tag = link.link_tag;
  }
  return record_response(answer);
}

Response offer_link(const Request& request, ServerState& state) {
  auto body = read_request<core::OfferLinkRequest>(request);
  if (!body) return std::move(body.error());
  if (!is_offer_id(body->link_id)) return bad_request("link_id is not in the request-id form with -PQ1-");
  auto verifier = api::base64_decode(body->poll_verifier);
  if (!verifier || verifier->size() != 32) return bad_request("poll_verifier is the base64 of 32 bytes");
  // Read once, so that the count, the creation time and the expiry of one offer rest on the same
  // second.
  const std::int64_t now = unix_now(state);
  // The limit is shared by all devices, since every stored offer is counted, accepted ones too. An
  // offer made at 1000 counts up to 1059 and no longer at 1060.
  const auto recent = std::count_if(state.ds.offers.begin(), state.ds.offers.end(),
                                    [&](const auto& entry) { return now - entry.second.created_at_unix < 60; });
  if (static_cast<std::size_t>(recent) >= kMaxOffersPerMinute) {
    return error_response(429, "too_many_offers", "too many offers this minute");
  }
  if (state.ds.offers.contains(body->link_id)) return error_response(409, "conflict", "link id taken");
  DsOffer offer{.link_id = body->link_id,
                .poll_verifier = body->poll_verifier,
                .device_id = body->device_id,
                .device_name = body->device_name,
                .created_at_unix = now,
                .expires_at_unix = now + kOfferLifetimeSecs};
  state.ds.offers[body->link_id] = offer;
  return record_response(core::OfferLinkResponse{.expires_at = offer.expires_at_unix});
}

Response poll_offer(const Request& request, ServerState& state) {
  auto body = read_request<core::PollOfferRequest>(request);
  if (!body) return std::move(body.error());
  auto found = state.ds.offers.find(body->link_id);
  // The order matters: the iterator may be read only after the test against end. The three causes
  // share one answer, so the caller cannot tell which of them applied.
  if (found == state.ds.offers.end() || unix_now(state) > found->second.expires_at_unix ||
      !proves(body->poll_secret, found->second.poll_verifier)) {
    return error_response(401, "offer_invalid", "no such offer, over, or not its poll secret");
  }
  const DsOffer& offer = found->second;
  core::PollOfferResponse answer;
  // Without an acceptance the answer is a success with no session, which means keep polling.
  // Polling does not use the session up: until the offer expires, each poll with the right secret
  // returns the same token.
  if (offer.accepted_by && offer.session_token) {
    answer.session = session_answer(state.ds, *offer.accepted_by, *offer.session_token, offer.session_expires_at);
  }
  return record_response(answer);
}

// {"link_id", "user_id"}: a signed-in device of the account accepted the offer; a session
// bound to the offer's device is made for the next poll. An offer that is over answers 401,
// one accepted already 409.
Response accept_offer(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const json& b = *body;
  if (!b.is_object() || !b.contains("link_id") || !b["link_id"].is_string() || !b.contains("user_id") ||
      !b["user_id"].is_string()) {
    return bad_request("needs the texts \"link_id\" and \"user_id\"");
  }
  auto found = state.ds.offers.find(b["link_id"].get<std::string>());
  if (found == state.ds.offers.end()) return error_response(404, "not_found", "no such offer");
  // An offer is accepted once, and only while it lasts, as the poll reads it.
  if (unix_now(state) > found->second.expires_at_unix) return error_response(401, "offer_invalid", "the offer is over");
  if (found->second.accepted_by) return error_response(409, "conflict", "the offer was accepted already");
  const std::string user = b["user_id"].get<std::string>();
  if (!state.ds.accounts.contains(user)) return error_response(404, "not_found", "no such account");
  // Drawn after the checks and before the first change, so a failure leaves the offer open to be
  // accepted later.
  auto token = new_token();
  if (!token) return error_response(500, "internal", "no random bytes");
  DsOffer& offer = found->second;
  offer.accepted_by = user;
  offer.session_token = *token;
  // Kept on the offer so that repeated polls report the same end, not one counted from the time of
  // the poll.
  offer.session_expires_at = unix_now(state) + kSessionLifetimeSecs;
  state.ds.sessions[*token] = user;
  // The device comes from the stored offer; the accepting request names only the link and the
  // account.
  state.ds.session_devices[*token] = offer.device_id;
  return json_response(200, {{"ok", true}});
}

// {"link_id", "link_tag": text or null}: the stored link tag altered, as a path in between
// might alter it.
Response edit_link(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const json& b = *body;
  if (!b.is_object() || !b.contains("link_id") || !b["link_id"].is_string() || !b.contains("link_tag") ||
      !(b["link_tag"].is_string() || b["link_tag"].is_null())) {
    return bad_request("needs a text \"link_id\" and a text or null \"link_tag\"");
  }
  auto found = state.ds.links.find(b["link_id"].get<std::string>());
  if (found == state.ds.links.end()) return error_response(404, "not_found", "no such link");
  // Null clears the tag. The state and request id stay as they are, so link_status goes on
  // answering as before but with the altered tag.
  found->second.link_tag =
      b["link_tag"].is_null() ? std::nullopt : std::optional<std::string>(b["link_tag"].get<std::string>());
  return json_response(200, {{"ok", true}});
}

}  // namespace

// Called with the session under which an enrollment request was filed. Returns the id of the link
// it moved, or nothing when the session does not come from a claimed link.
std::optional<std::string> note_link_enrollment(DsWorld& world, const std::string& session_token,
                                                const std::string& request_id,
                                                const std::optional<std::string>& link_tag) {
  std::optional<std::string> moved;
  // Links are keyed by id and not by token, so the whole map is walked.
  for (auto& [id, link] : world.links) {
    // The stored state is tested, not link_state. Once moved, a link no longer matches, so a
    // second request under the same session changes nothing and returns nothing.
    if (link.session_token == session_token && link.state == "claimed") {
      link.state = "requested";
      link.request_id = request_id;
      link.link_tag = link_tag;
      moved = id;
    }
  }
  return moved;
}

// Handlers that take a DsCaller go through signed_route, which supplies it. The others get the raw
// request and parse the body themselves; the two "/_test" paths are the controls.
void register_link_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kLinkCreatePath), signed_route(create_device_link));
  routes.add("POST", std::string(core::kLinkClaimPath), claim_link);
  routes.add("POST", std::string(core::kLinkStatusPath), signed_route(link_status));
  routes.add("POST", std::string(core::kLinkOfferPath), offer_link);
  routes.add("POST", std::string(core::kLinkPollOfferPath), poll_offer);
  routes.add("POST", "/_test/ds/offer-accept", accept_offer);
  routes.add("POST", "/_test/ds/link-edit", edit_link);
}

}  // namespace venlox::testbed
