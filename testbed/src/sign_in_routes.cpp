// Sign-in before the device has a key: the one-time code mailed and checked (which makes
// the user on first use and opens a session), the account probe, and the creation of the
// account's identity under that session. And the mail spool, for tests and newcomers.

#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/link_calls.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/text/form_encoding.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// 720 hours, that is 30 days, counted from the testbed's clock when the code is accepted.
constexpr std::chrono::hours kSessionLifetime{24 * 30};

// Two hex digits per byte: 8 bytes make the 16 digits of a user id, 32 bytes the 64 digits of a
// session token. Empty when no random bytes can be had.
std::optional<std::string> random_hex(std::size_t bytes) {
  auto random = crypto::random_bytes(bytes);
  if (!random) return std::nullopt;
  std::string out;
  for (auto b : *random) out += fmt::format("{:02x}", b);
  return out;
}

// Goes through every account, skipping those without an address, and compares regardless of ASCII
// case. The result points into the world, so use or copy it before the accounts change.
const core::AccountStatus* account_by_email(const DsWorld& world, std::string_view email) {
  const std::string wanted = otp_address_key(email);
  for (const auto& [id, account] : world.accounts) {
    if (account.email && otp_address_key(*account.email) == wanted) return &account;
  }
  return nullptr;
}

// The handle a new account starts with: the name before the "@" made to follow the handle
// rule (lower case, any other character "_", at most 32, at least 3 with "_" added).
std::string first_handle(std::string_view email) {
  std::string handle;
  for (char c : email.substr(0, email.find('@')).substr(0, 32)) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '.' || lower == '-';
    handle.push_back(kept ? lower : '_');
  }
  while (handle.size() < 3) handle.push_back('_');
  return handle;
}

// The user of an address on its first sign-in: an id of letters and digits, a handle from
// the name before the "@".
std::optional<core::AccountStatus> make_account(DsWorld& world, std::string_view email) {
  // The random part is drawn first, so a failure returns before the world is touched.
  auto suffix = random_hex(8);
  if (!suffix) return std::nullopt;
  core::AccountStatus account;
  account.user_id = "u" + *suffix;
  account.email = std::string(email);
  account.username = first_handle(email);
  // The account and the user record are two entries under the same id; both are added here, so an
  // account made at sign-in also has its user record.
  world.accounts[account.user_id] = account;
  world.users[account.user_id] = core::UserWire{.id = account.user_id, .username = *account.username};
  return account;
}

// Works the same whether or not the address has an account, so the answer does not tell which; the
// account is made only in verify_otp. The only check on the address is that it holds an "@". The
// code itself goes to the spool, not into the answer.
Response request_otp(const Request& request, ServerState& state) {
  auto body = read_request<core::RequestOtpRequest>(request);
  if (!body) return std::move(body.error());
  if (body->email.find('@') == std::string::npos) return bad_request("email is not an address");
  auto issued = issue_otp(state.sign_in, body->email, state.clock.now());
  if (!issued) return error_response(500, "internal", issued.error());
  return json_response(200, {{"ok", true}});
}

Response verify_otp(const Request& request, ServerState& state) {
  auto body = read_request<core::VerifyOtpRequest>(request);
  if (!body) return std::move(body.error());
  // The code is checked before anything about accounts is looked up, so a failed try neither
  // creates a user nor shows whether the address is known. An accepted code is spent at this
  // point.
  switch (check_otp(state.sign_in, body->email, body->code, state.clock.now())) {
    case OtpCheck::wrong:
      return error_response(401, "otp_invalid", "invalid code");
    case OtpCheck::too_many_attempts:
      return error_response(429, "otp_too_many_attempts", "too many attempts");
    case OtpCheck::accepted:
      break;
  }
  bool is_new = false;
  std::optional<core::AccountStatus> account;
  if (const auto* known = account_by_email(state.ds, body->email)) {
    // Copied rather than pointed to, so both branches leave the same kind of value for the answer
    // below.
    account = *known;
  } else {
    account = make_account(state.ds, body->email);
    is_new = true;
  }
  auto token = random_hex(32);
  // Covers both random draws: an account that could not be made, and a token that could not be
  // drawn.
  if (!account || !token) return error_response(500, "internal", "no random bytes");
  // The session token leads straight to the user id. establish_identity relies on this session,
  // since the device has no key to sign with yet.
  state.ds.sessions[*token] = account->user_id;
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
      (state.clock.now() + kSessionLifetime).time_since_epoch());
  // The user id stands in for a missing handle. has_identity and account_id_pub come from the same
  // field, so the program can tell whether it still has to establish an identity.
  core::VerifyOtpResponse answer{.user_id = account->user_id,
                                 .username = account->username.value_or(account->user_id),
                                 .is_new_account = is_new,
                                 .has_identity = account->account_id_pub.has_value(),
                                 .session_token = core::SecretText(*token),
                                 .session_expires_at = expires.count(),
                                 .account_id_pub = account->account_id_pub};
  return record_response(answer);
}

// Asks for no sign-in. An unknown id, or none at all, is not an error: a missing user_id is looked
// up as an empty text, and the answer then keeps its defaults.
Response account_probe(const Request& request, ServerState& state) {
  auto body = read_request<core::UserIdRequest>(request);
  if (!body) return std::move(body.error());
  core::AccountProbeResponse answer;
  if (auto found = state.ds.accounts.find(body->user_id.value_or("")); found != state.ds.accounts.end()) {
    answer.exists = true;
    answer.has_identity = found->second.account_id_pub.has_value();
    // The version is filled in only when there is an identity for it to describe.
    if (answer.has_identity) answer.identity_version = static_cast<std::uint64_t>(found->second.identity_version);
  }
  return record_response(answer);
}

// {"account_id_pub", "salt", "nonce", "wrapped_key"}: standard base64 of 1312, 32, 12 and
// 48 bytes (the 32-byte seed sealed with its 16-byte tag).
std::optional<std::string> envelope_problem(const json& envelope) {
  // Returns the first problem found, in the order of the table below, or nothing when the envelope
  // has the right form. Only types, encoding and sizes are checked; whether the sealed key opens
  // is not something this can tell.
  if (!envelope.is_object()) return "the envelope is an object";
  const std::pair<const char*, std::size_t> members[] = {
      {"account_id_pub", 1312}, {"salt", 32}, {"nonce", 12}, {"wrapped_key", 48}};
  for (const auto& [key, size] : members) {
    // The presence test must come first, because reading a missing key from a const JSON object is
    // undefined in nlohmann.
    if (!envelope.contains(key) || !envelope[key].is_string()) return fmt::format("\"{}\" is a text", key);
    auto bytes = api::base64_decode(envelope[key].get<std::string>());
    if (!bytes) return fmt::format("\"{}\" is not standard base64", key);
    // Sizes are compared after decoding: a salt of 44 base64 characters with one "=" decodes to 32
    // bytes and passes, while one that decodes to 31 is named in the error with both numbers.
    if (bytes->size() != size) return fmt::format("\"{}\" holds {} bytes, not {}", key, bytes->size(), size);
  }
  return std::nullopt;
}

// Works under the session from verify_otp rather than a device key. All checks come before the
// first change, so a refused request leaves the account as it was.
Response establish_identity(const Request& request, ServerState& state) {
  auto user = authenticate_session(request, state.ds);
  if (!user) return std::move(user.error());
  auto envelope = parse_json_body(request);
  if (!envelope) return std::move(envelope.error());
  if (auto problem = envelope_problem(*envelope)) return bad_request(*problem);
  auto found = state.ds.accounts.find(*user);
  if (found == state.ds.accounts.end()) return error_response(404, "not_found", "no such account");
  // An identity can be set only once here; a second request gets a conflict and the first key and
  // envelope stay.
  if (found->second.account_id_pub) return error_response(409, "conflict", "the account already has an identity");
  found->second.account_id_pub = (*envelope)["account_id_pub"].get<std::string>();
  found->second.identity_version = 1;
  // The public key went onto the account above; only the salt, nonce and wrapped key are stored
  // here, under the user id.
  state.ds.sealed_identities[*user] =
      api::to_wire_json(core::RecoveryBlob{.salt = (*envelope)["salt"].get<std::string>(),
                                           .nonce = (*envelope)["nonce"].get<std::string>(),
                                           .wrapped_key = (*envelope)["wrapped_key"].get<std::string>()});
  // Comes last, when the account already holds the new key and version.
  log_account_identity(state, *user);
  return json_response(200, {{"identity_version", 1}});
}

// The signed-in account asks to move to another address: codes go to the new address and
// to the current one, and the address asked for is remembered until verified.
Response request_email_change(const Request& request, ServerState& state) {
  // Unlike the sign-in steps, moving an address asks for a device's authentication, not just a
  // session token.
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  const auto body = api::read_wire_text<core::EmailChangeRequest>(request.body);
  if (!body || body->new_email.find('@') == std::string::npos) return bad_request("new_email is not an address");
  const std::string& new_email = body->new_email;
  auto account = state.ds.accounts.find(caller->user_id);
  if (account == state.ds.accounts.end() || !account->second.email) return forbidden("the account has no address");
  // An address held by the caller's own account is let through, so a change of upper and lower
  // case alone is possible.
  if (const auto* owner = account_by_email(state.ds, new_email); owner && owner->user_id != caller->user_id) {
    return error_response(409, "email_taken", "the address belongs to another account");
  }
  // Two codes are issued so that the move needs access to both mailboxes. They go through the same
  // desk as sign-in codes, so each replaces any code pending for its address.
  for (const std::string& address : {new_email, *account->second.email}) {
    auto issued = issue_otp(state.sign_in, address, state.clock.now());
    if (!issued) return error_response(500, "internal", issued.error());
  }
  // Recorded only after both codes were issued. There is one entry per user, so a later request
  // for another address replaces the earlier one.
  state.ds.email_changes[caller->user_id] = new_email;
  return json_response(200, {{"ok", true}});
}

// Both codes move the account; the current address's code is checked first, so a wrong
// one spends neither.
Response verify_email_change(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  const auto body = api::read_wire_text<core::EmailChangeVerification>(request.body);
  if (!body) return bad_request("new_email, code and current_code are texts");
  const std::string& new_email = body->new_email;
  const std::string& code = body->code;
  const std::string& current_code = body->current_code;
  auto pending = state.ds.email_changes.find(caller->user_id);
  auto account = state.ds.accounts.find(caller->user_id);
  // The two end tests must stay ahead of the reads through the iterators. The address has to match
  // the one asked for, apart from ASCII case, so codes for one address cannot confirm another.
  if (pending == state.ds.email_changes.end() || account == state.ds.accounts.end() || !account->second.email ||
      otp_address_key(pending->second) != otp_address_key(new_email)) {
    return error_response(403, "email_change_not_requested", "no change to this address was requested");
  }
  // Checked again because another account may have taken the address since the request.
  if (const auto* owner = account_by_email(state.ds, new_email); owner && owner->user_id != caller->user_id) {
    return error_response(409, "email_taken", "the address belongs to another account");
  }
  // Pairs each address with the code given for it. The strings are copies, so they do not depend
  // on the account's field, which is overwritten further down.
  const std::pair<std::string, std::string> checks[] = {{*account->second.email, current_code},
                                                        {new_email, code}};
  for (const auto& [address, given] : checks) {
    switch (check_otp(state.sign_in, address, given, state.clock.now())) {
      case OtpCheck::wrong:
        // The error code tells the program which of its two fields to ask for again.
        return address == new_email ? error_response(401, "otp_invalid", "invalid code")
                                     : error_response(401, "invalid_current_code", "the current-address code is wrong");
      case OtpCheck::too_many_attempts:
        return error_response(429, "otp_too_many_attempts", "too many attempts");
      case OtpCheck::accepted:
        break;
    }
  }
  // Reached only when both codes were accepted. The address is stored as spelled in this request,
  // and from now on account_by_email finds the account by it.
  account->second.email = new_email;
  // Dropping the request means a further move has to begin with request_email_change again.
  state.ds.email_changes.erase(pending);
  return json_response(200, api::to_wire_json(core::EmailChangedAnswer{.status = "ok", .username = account->second.username}));
}

Response mail_for(const Request& request, ServerState& state) {
  auto to = request.query_param("to");
  if (!to || to->empty()) return bad_request("\"to\" names the address");
  return json_response(200, mails_to(state.sign_in, text::form_decode(*to)));
}

}  // namespace

// Paths taken from core constants are shared with the code that calls them; the others are spelled
// out here, so a change to one has to be made wherever it is requested.
void register_sign_in_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kRequestOtpPath), request_otp);
  routes.add("POST", std::string(core::kVerifyOtpPath), verify_otp);
  routes.add("POST", std::string(core::kAccountProbePath), account_probe);
  routes.add("POST", std::string(core::kEstablishIdentityPath), establish_identity);
  routes.add("POST", "/v1/auth/request-email-change-otp", request_email_change);
  routes.add("POST", "/v1/auth/verify-email-change", verify_email_change);
  routes.add("GET", "/_test/mail", mail_for);
}

}  // namespace venlox::testbed
