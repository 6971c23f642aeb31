// Secret Key recovery and identity reset.
#include "venlox/engine/enrollment/recovery.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/identity_records.hpp"
#include "venlox/core/ds/link_calls.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/secret_key.hpp"
#include "venlox/core/unicode_class.hpp"
#include "venlox/engine/account/device_cert.hpp"
#include "venlox/engine/account/first_device.hpp"
#include "venlox/engine/account/known_accounts.hpp"
#include "venlox/engine/pin/install_identity.hpp"
#include "venlox/engine/pin/pin_check.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::enrollment {

namespace {

using core::CoreError;
using core::CoreResult;

std::string folded_address(std::string_view address) {
  return core::to_lower_full(text::trim_unicode_white_space(address));
}

// A POST in the automatic style, its status checked: a 2xx answer, or the status error
// (DsRefused) of "ds_post", or the error of the request itself.
asio::awaitable<CoreResult<core::net::HttpResponse>> post_auto_checked(std::shared_ptr<core::AppState> state,
                                                                 std::string_view path, api::ordered_json body) {
  auto post_call = core::ds_post_auto(state, std::string(path), std::move(body));
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto check_call = core::ds_response_check_status(std::move(*response), std::string(path), "ds_post");
  co_return co_await std::move(check_call);
}

api::ordered_json parsed(const std::string& compact_json) { return api::ordered_json::parse(compact_json); }

// The rotation: a new identity accepted by the service, its keys put in place on this
// device. Keystore and certificate troubles are logged, never fatal.
asio::awaitable<CoreResult<core::PendingBootstrap>> rotate_account_identity(std::shared_ptr<core::AppState> state,
                                                                        const std::string& user_id) {
  auto material = make_identity_material();
  if (!material) co_return std::unexpected(std::move(material.error()));
  auto status_call = core::ds_read_account_status(state, user_id);
  auto status = co_await std::move(status_call);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->account) {
    co_return std::unexpected(CoreError::message(fmt::format("user {} not found during reset_identity", user_id)));
  }
  const core::IdentityKeyEnvelope sealed =
      core::identity_key_envelope(material->public_key, material->salt, material->nonce, material->wrapped_key);
  const core::RotateIdentityRequest request{.based_on_version = status->account->identity_version,
                                            .account_id_pub = sealed.account_id_pub,
                                            .salt = sealed.salt,
                                            .nonce = sealed.nonce,
                                            .wrapped_key = sealed.wrapped_key,
                                            .user_id = user_id};
  auto post_call =
      post_auto_checked(state, core::kRotateIdentityPath, parsed(core::rotate_identity_request_json(request)));
  auto response = co_await std::move(post_call);
  if (!response) {
    const auto* refused = response.error().downcast<core::DsRefused>();
    if (!refused) co_return std::unexpected(std::move(response.error()));
    if (refused->status == 409) {
      co_return std::unexpected(
          CoreError::message("identity rotation lost a concurrent race (account_key_log CAS); retry"));
    }
    co_return std::unexpected(CoreError::message(
        fmt::format("DS rotate-identity {}: {}", core::http_status_text(refused->status), refused->body)));
  }
  auto text_call = core::read_answer_text(std::move(*response), std::string(core::kRotateIdentityPath));
  auto text = co_await std::move(text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto version = core::read_rotate_identity_response(*text);
  if (!version) {
    co_return std::unexpected(CoreError::message(
        fmt::format("ds_post {} decode: {}", core::kRotateIdentityPath, version.error().text())));
  }

  core::PendingBootstrap rotated{.key = core::new_unlocked_keys(user_id, material->seed.view()),
                                 .secret_key = std::move(material->secret_key),
                                 .device_id = std::string()};
  auto unlock_call = state->unlocked_keys().set(rotated.key.clone());
  co_await std::move(unlock_call);
  auto pub_call = state->keystore().store_for_user(std::string(core::kAccountIdPubEntry), user_id,
                                                   crypto::SecretBytes(crypto::ByteView(material->public_key)));
  if (auto stored = co_await std::move(pub_call); !stored) {
    core::diag_logf("[reset] could not record the rotated account_id_pub: {}", stored.error().display());
  }
  auto marker_call = state->keystore().remove_for_user(std::string(core::kAccountIdentitySupersededEntry), user_id);
  if (auto removed = co_await std::move(marker_call); !removed) {
    core::diag_logf("[reset] could not clear the superseded marker: {}", removed.error().display());
  }
  bool database_open = false;
  {
    auto guard = co_await state->db()->mutex.lock();
    database_open = state->db()->connection.has_value();
  }
  if (!database_open) {
    core::diag_log("[reset] pre-enrollment rotation: no device certs to re-sign");
  } else {
    auto resign_call = resign_stale_device_certs(state, user_id, std::nullopt);
    if (auto resigned = co_await std::move(resign_call); !resigned) {
      core::diag_logf("[reset] resign_stale_device_certs failed (non-fatal): {}", resigned.error().display());
    }
  }
  core::diag_logf("[reset] identity rotated to version {} for {}", *version, user_id);
  co_return std::move(rotated);
}

// The rotation kept from an earlier attempt for this user, taken out of the slot, when the
// service still publishes its key (the new identity is the account's): the account reset
// resumes with it and the same Secret Key is shown.
asio::awaitable<std::optional<core::PendingBootstrap>> take_rotated_identity(core::AppState& state,
                                                                            const std::string& user_id,
                                                                            const std::optional<std::string>& published) {
  if (!published) co_return std::nullopt;
  auto published_bytes = api::base64_decode(*published);
  if (!published_bytes) co_return std::nullopt;
  auto& slot = state.account().pending_bootstrap;
  auto guard = co_await slot.mutex.lock();
  if (!slot.value || slot.value->key.user_id != user_id) co_return std::nullopt;
  auto kept_pub = core::account_id_pub_from_seed(slot.value->key.account_seed.view());
  if (!kept_pub || *kept_pub != *published_bytes) co_return std::nullopt;
  std::optional<core::PendingBootstrap> taken = std::move(slot.value);
  slot.value.reset();
  co_return taken;
}

}  // namespace

asio::awaitable<CoreResult<void>> recover_with_secret_key(std::shared_ptr<core::AppState> state, std::string user_id,
                                                          std::string secret_key) {
  auto read_call = core::ds_read_recovery_blob(state, user_id);
  auto blob = co_await std::move(read_call);
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  if (!*blob) co_return std::unexpected(CoreError::message(fmt::format("No recovery blob found for user {}", user_id)));
  auto salt = core::decode_ds_base64("recovery salt", (*blob)->salt);
  if (!salt) co_return std::unexpected(std::move(salt.error()));
  auto nonce = core::decode_ds_base64("recovery nonce", (*blob)->nonce);
  if (!nonce) co_return std::unexpected(std::move(nonce.error()));
  auto wrapped = core::decode_ds_base64("recovery wrapped_key", (*blob)->wrapped_key);
  if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
  auto seed = [&] {
    const core::SecretText typed(secret_key);
    std::fill(secret_key.begin(), secret_key.end(), '\0');
    return core::unwrap_recovery_blob(typed.view(), *salt, *nonce, *wrapped);
  }();
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  auto install_call = install_account_identity(state, user_id, std::move(*seed));
  co_return co_await std::move(install_call);
}

asio::awaitable<CoreResult<core::SecretText>> reset_identity_and_recover(std::shared_ptr<core::AppState> state,
                                                                         std::string user_id,
                                                                         std::string confirm_email) {
  auto status_call = core::ds_read_account_status(state, user_id);
  auto status = co_await std::move(status_call);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->account || !status->account->email) {
    co_return std::unexpected(CoreError::message(fmt::format("user {} not found", user_id)));
  }
  if (folded_address(*status->account->email) != folded_address(confirm_email)) {
    co_return std::unexpected(CoreError::message("email confirmation does not match"));
  }

  auto rotated = co_await take_rotated_identity(*state, user_id, status->account->account_id_pub);
  if (rotated) {
    core::diag_logf("[reset] resuming the reset of {} at identity version {}", user_id,
                    status->account->identity_version);
    auto unlock_call = state->unlocked_keys().set(rotated->key.clone());
    co_await std::move(unlock_call);
  } else {
    auto rotate_call = rotate_account_identity(state, user_id);
    auto fresh = co_await std::move(rotate_call);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    rotated = std::move(*fresh);
  }

  const std::optional<std::string> device_id = co_await state->ds().device_id.get();
  const core::ResetRecoverRequest reset{.current_device_id = device_id, .user_id = user_id};
  auto reset_call = post_auto_checked(state, core::kResetRecoverPath, parsed(core::reset_recover_request_json(reset)));
  if (auto reset_done = co_await std::move(reset_call); !reset_done) {
    // The service holds the new identity: keep it for the retry, which must show this same key.
    rotated->device_id = device_id.value_or(std::string());
    auto keep_call = state->account().pending_bootstrap.set(std::move(rotated));
    co_await std::move(keep_call);
    co_return std::unexpected(std::move(reset_done.error()));
  }

  auto purge_call =
      post_auto_checked(state, core::kWelcomesPurgePath, core::to_json(core::UserIdRequest{.user_id = user_id}));
  if (auto purged = co_await std::move(purge_call); !purged) {
    if (const auto* refused = purged.error().downcast<core::DsRefused>()) {
      core::diag_logf("[reset] DS welcomes purge {}: {}", core::http_status_text(refused->status), refused->body);
    } else {
      core::diag_logf("[reset] DS welcomes purge failed: {}", purged.error().display());
    }
  }

  auto close_call = close_local_database(state);
  co_await std::move(close_call);
  core::db::remove_local_database_files(state_data_dir(*state), user_id);
  core::diag_logf("[reset] cleaned up memberships, key packages, welcomes, devices, and local DB for {}", user_id);
  co_return std::move(rotated->secret_key);
}

}  // namespace venlox::engine::enrollment
