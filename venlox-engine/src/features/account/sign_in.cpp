/*
 * Signs an account in, either with a code sent by e-mail or with the session from a claimed link.
 * The code path chooses a device id before it asks the service to verify, since the id travels in
 * that request; the answer then decides between resuming a first-device bootstrap, joining an
 * existing account and starting a new one. Both paths check the returned user id before storing
 * anything under it, and both end in the shared completion step that records the account.
 */
#include "venlox/engine/account/sign_in.hpp"

#include <fmt/core.h>

#include "venlox/api/ulid.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/account/first_device.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;

// The configured delivery address in its debug form: Some("<address>") or None.
std::string delivery_url_debug(const core::AppConfig& config) {
  auto base = core::delivery_base_url(config);
  return base ? fmt::format("Some({:?})", *base) : std::string("None");
}

// The same address, ASCII capitals folded, other bytes equal.
bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The account whose stored login address is the entered one, if any.
asio::awaitable<std::optional<std::string>> known_user_for(std::shared_ptr<core::AppState> state,
                                                           std::string email) {
  // The migrating load is needed here, because it copies addresses still held in the accounts
  // index to the keystore, which is where the loop below looks.
  auto load_call = load_accounts_index_with_migration(state);
  auto index = co_await std::move(load_call);
  // An unreadable index counts as no match, so sign-in goes on with a fresh device id instead of
  // failing.
  if (!index) co_return std::nullopt;
  for (const auto& account : index->accounts) {
    auto read_call = read_login_email(state, account.user_id);
    auto stored = co_await std::move(read_call);
    // Accounts without a readable address are passed over, and the first match in index order
    // wins.
    if (stored && same_address(*stored, email)) co_return account.user_id;
  }
  co_return std::nullopt;
}

// A known account's stored device id is reused while this device does not hold its key;
// everything else gets a fresh ULID.
asio::awaitable<core::CoreResult<std::string>> choose_device_id(std::shared_ptr<core::AppState> state,
                                                                std::optional<std::string> known_user) {
  if (known_user) {
    auto has_key_call = has_account_id_key(state, *known_user);
    auto has_key = co_await std::move(has_key_call);
    // A failed key check is treated like a missing key, so the stored id is still tried. When the
    // key is held, a fresh id is proposed, but ensure_device_registered later prefers the id this
    // device already has.
    if (!has_key || !*has_key) {
      auto load_call = state->keystore().load_for_user(std::string(kDeviceIdEntry), *known_user);
      auto stored = co_await std::move(load_call);
      if (stored && *stored) {
        std::string text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
        // A failed load, an absent entry and text that is not valid UTF-8 all fall through to a
        // new ULID.
        if (text::is_valid_utf8(text)) co_return text;
      }
    }
  }
  auto ulid = api::new_ulid();
  if (!ulid) co_return std::unexpected(core::CoreError::crypto("no random bytes for a device id"));
  co_return std::move(*ulid);
}

// The existing-account road: the published key reconciled, this device bound and registered.
asio::awaitable<core::CoreResult<void>> join_existing_account(std::shared_ptr<core::AppState> state,
                                                              std::string user_id,
                                                              std::optional<std::string> account_id_pub,
                                                              core::SecretText session_token, std::string device_id) {
  // Nothing from this step is passed on to the caller; the registration after it decides whether
  // the join succeeds.
  auto reconcile_call = reconcile_published_account_key(state, user_id, std::move(account_id_pub));
  co_await std::move(reconcile_call);
  auto ensure_call = ensure_device_registered(state, std::move(user_id), std::move(device_id), std::move(session_token));
  co_return co_await std::move(ensure_call);
}

}  // namespace

asio::awaitable<core::CoreResult<void>> request_otp(std::shared_ptr<core::AppState> state, std::string email,
                                                    std::optional<std::string> lang) {
  // Logged before the address is moved into the request, and in masked form only.
  core::diag_logf("[auth] request_otp: email={} \u2192 delivery_url={}", mask_email(email),
                  delivery_url_debug(state->config()));
  core::RequestOtpRequest request{.email = std::move(email), .lang = std::move(lang)};
  auto request_call = core::ds_request_otp(state, std::move(request));
  co_return co_await std::move(request_call);
}

asio::awaitable<core::CoreResult<SessionUser>> verify_otp(std::shared_ptr<core::AppState> state, std::string email,
                                                          std::string code) {
  auto known_call = known_user_for(state, email);
  // No match is not an error here: an empty result simply leads to a fresh device id.
  auto known_user = co_await std::move(known_call);
  auto choose_call = choose_device_id(state, std::move(known_user));
  auto device_id = co_await std::move(choose_call);
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));

  core::diag_logf("[auth] verify_otp: email={} \u2192 delivery_url={}", mask_email(email),
                  delivery_url_debug(state->config()));
  // The address and the device id are copied because both are needed again after the service
  // answers.
  core::VerifyOtpRequest request{.email = email, .code = std::move(code), .device_id = *device_id, .account_id_pub = {}};
  auto verify_call = core::ds_verify_otp(state, std::move(request));
  auto answer = co_await std::move(verify_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The id comes from outside and will name keystore entries and an index record, so a malformed
  // one ends the sign-in before any of these is written.
  auto user_id = check_user_id(answer->user_id);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));

  SignInOutcome outcome{.user_id = *user_id,
                        .username = answer->username,
                        .email = std::move(email),
                        .has_identity = answer->has_identity,
                        .new_secret_key = std::nullopt};
  // An account with an identity may still have a bootstrap that was begun and not finished, so
  // resuming is tried before joining. An account without one goes straight to the first-device
  // bootstrap, which yields its Secret Key.
  if (answer->has_identity) {
    // The token is cloned because the join below still needs the original when there is nothing to
    // resume.
    auto resume_call =
        resume_first_device_bootstrap(state, *user_id, answer->account_id_pub, answer->session_token.clone());
    auto resumed = co_await std::move(resume_call);
    if (!resumed) co_return std::unexpected(std::move(resumed.error()));
    // A value means the bootstrap was resumed, and its Secret Key goes to the caller; an empty one
    // sends the sign-in down the join road.
    if (*resumed) {
      outcome.new_secret_key = std::move((*resumed)->secret_key);
    } else {
      auto join_call =
          join_existing_account(state, *user_id, answer->account_id_pub, std::move(answer->session_token), *device_id);
      if (auto joined = co_await std::move(join_call); !joined) co_return std::unexpected(std::move(joined.error()));
    }
  } else {
    auto bootstrap_call = first_device_bootstrap(state, *user_id, *device_id, std::move(answer->session_token));
    auto secret_key = co_await std::move(bootstrap_call);
    if (!secret_key) co_return std::unexpected(std::move(secret_key.error()));
    outcome.new_secret_key = std::move(*secret_key);
  }
  auto complete_call = complete_sign_in(state, std::move(outcome));
  auto signed_in = co_await std::move(complete_call);
  // Cleared only after success, so a sign-in that fails in the completion step leaves the link and
  // the offer in place.
  if (signed_in) {
    // A device link or offer that led here has served its purpose.
    co_await state->account().link_binding.set(std::nullopt);
    co_await state->account().pending_device_offer.set(std::nullopt);
  }
  co_return signed_in;
}

asio::awaitable<core::CoreResult<SessionUser>> complete_sign_in(std::shared_ptr<core::AppState> state,
                                                                core::ClaimLinkResponse session, std::string device_id) {
  auto user_id = check_user_id(session.user_id);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  // Must be read before account_id_pub is moved into the join call. A published key stands for an
  // existing identity here, because this session is not asked for a separate flag as in
  // verify_otp.
  const bool has_identity = session.account_id_pub.has_value();
  auto join_call = join_existing_account(state, *user_id, std::move(session.account_id_pub),
                                         std::move(session.session_token), std::move(device_id));
  if (auto joined = co_await std::move(join_call); !joined) co_return std::unexpected(std::move(joined.error()));
  // This calls the overload that takes a SignInOutcome. Joining through a link creates no Secret
  // Key, so none is passed on.
  auto complete_call = complete_sign_in(state, SignInOutcome{.user_id = *user_id,
                                                             .username = std::move(session.username),
                                                             .email = std::move(session.email),
                                                             .has_identity = has_identity,
                                                             .new_secret_key = std::nullopt});
  co_return co_await std::move(complete_call);
}

}  // namespace venlox::engine
