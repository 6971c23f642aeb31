// Finishing a device that has just received the account identity: everything that lets it
// take part in conversations, each step tolerated on failure because later upkeep repeats it.
#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/account/device_cert.hpp"
#include "venlox/engine/enrollment/enrollment_flow.hpp"
#include "venlox/engine/mls/directory_conversations.hpp"
#include "venlox/engine/mls/external_join.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/key_packages.hpp"

namespace venlox::engine::enrollment {

namespace {

using core::CoreError;
using core::CoreResult;

asio::awaitable<void> drop_link_binding(core::AppState& state) {
  auto& slot = state.account().link_binding;
  auto guard = co_await slot.mutex.lock();
  slot.value.reset();  // its secret bytes wipe themselves
}

asio::awaitable<std::optional<std::string>> take_approver(core::AppState& state) {
  auto& slot = state.account().enrollment_approver_slot;
  auto guard = co_await slot.mutex.lock();
  std::optional<std::string> out = std::move(slot.value);
  slot.value.reset();
  co_return out;
}

asio::awaitable<void> record_approver(core::AppState& state, const std::string& approver) {
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  if (auto recorded = set_enrollment_approver(*slot.connection, approver); !recorded) {
    core::diag_logf("[enrollment] finalize: could not record the approver: {}", recorded.error().display());
  }
}

asio::awaitable<bool> database_open(core::AppState& state) {
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  co_return slot.connection.has_value();
}

asio::awaitable<bool> holds_local_group(core::AppState& state, const std::string& conversation_id) {
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  co_return slot.connection && mls::has_mls_group(*slot.connection, conversation_id);
}

}  // namespace

asio::awaitable<CoreResult<void>> finalize_device_enrollment(std::shared_ptr<core::AppState> state,
                                                             std::string user_id) {
  co_await drop_link_binding(*state);
  auto device_id = co_await state->ds().device_id.get();
  if (!device_id) co_return std::unexpected(CoreError::message("device_id not set during finalize"));

  auto cert_call = ensure_device_cert(state, user_id, *device_id, std::nullopt);
  if (auto cert = co_await std::move(cert_call); !cert) {
    core::diag_logf("[enrollment] finalize: ensure_device_cert failed: {}", cert.error().display());
  }
  auto packages_call = mls::replenish_key_packages(state, user_id, *device_id);
  if (auto packages = co_await std::move(packages_call); !packages) {
    core::diag_logf("[enrollment] finalize: ensure_mls_key_package failed: {}", packages.error().display());
  }
  if (auto approver = co_await take_approver(*state)) co_await record_approver(*state, *approver);

  // Without a database no local group can be seen or stored, so every join would fail;
  // the catch-up after the next unlock joins them instead.
  if (!co_await database_open(*state)) {
    core::diag_logf("[enrollment] finalize: no account database is open; conversations are joined after unlock");
    co_return CoreResult<void>{};
  }
  auto directory_call = mls::fetch_directory_conversations(
      state, core::DirectoryConversationsRequest{.user_id = user_id, .dm_with_user_id = std::nullopt});
  auto directory = co_await std::move(directory_call);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  for (const auto& ref : mls::conversation_refs(*directory)) {
    const std::string conversation_id(ref.conversation_id);
    if (co_await holds_local_group(*state, conversation_id)) continue;
    auto join_call = mls::external_join_group_locked(state, conversation_id, user_id);
    if (auto joined = co_await std::move(join_call); !joined) {
      core::diag_logf("[enrollment] finalize: external_join_group({}) failed: {}", conversation_id,
                      joined.error().display());
    }
  }
  co_return CoreResult<void>{};
}

}  // namespace venlox::engine::enrollment
