#pragma once
// New vault entries go through a durable queue, the vault's twin of the message outbox: the
// entry and its files are written to `vault_outbox` and outbox_attachment rows before any
// network work, and leave only once the delivery service holds the entry and the cache has
// it. The entry id is chosen once, so a repeat or a retry saves the same entry once. Every
// attempt runs under the entry's outbox lock (the in-process mutex and the cross-process
// lease), the database slot is taken only around database steps.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/outbox/attachment_staging.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"
#include "venlox/engine/vault/vault_entry.hpp"

namespace venlox::engine::vault {

// One attempt: the files uploaded (the row then holds the final content), the entry saved,
// then cached and unqueued in one transaction. An entry no longer queued but cached is
// returned as it is (another attempt saved it); neither: "vault entry <id> is not queued".
core::asio::awaitable<core::CoreResult<VaultEntry>> save_queued_vault_entry(std::shared_ptr<core::AppState> state,
                                                                            std::string user_id, std::string entry_id);

// Sets the queued row's send_state; a failure is logged and dropped.
core::asio::awaitable<void> mark_vault_send_state(std::shared_ptr<core::AppState> state, std::string entry_id,
                                                  std::string send_state);

// Under the entry's outbox lock: marked 'pending', then up to four attempts 2, 5 and 15 s
// apart while the error is transient and the machine has a default route; the last
// error marks 'rejected' when permanent, else 'failed'.
core::asio::awaitable<core::CoreResult<VaultEntry>> send_vault_entry_with_retries(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string entry_id,
    outbox::RetryOptions options = {});

struct SendVaultRequest {
  std::string user_id;
  std::string content;
  std::optional<std::string> message_id;
  std::vector<outbox::OutgoingAttachment> attachments;
};

// The send command's body: checks, the entry queued with its files, then sent with retries.
core::asio::awaitable<core::CoreResult<VaultEntry>> run_send_vault_message(std::shared_ptr<core::AppState> state,
                                                                           SendVaultRequest request,
                                                                           outbox::RetryOptions options = {});

core::asio::awaitable<core::CoreResult<VaultEntry>> retry_vault_message(std::shared_ptr<core::AppState> state,
                                                                        std::string entry_id, std::string user_id,
                                                                        outbox::RetryOptions options = {});

// Waits for a running attempt on the id, then removes the queued row and its files; whether
// one was queued.
core::asio::awaitable<core::CoreResult<bool>> discard_unsent_vault_message(std::shared_ptr<core::AppState> state,
                                                                           std::string entry_id);

}  // namespace venlox::engine::vault
