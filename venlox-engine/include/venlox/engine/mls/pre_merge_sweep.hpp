#pragma once
// Before a won commit is merged, the messages still sealed at the epoch it closes must be
// opened: once merged, that epoch's secrets are gone. One sweep attempt reads the
// conversation's envelopes, picks those sealed at exactly the group's current position and
// stores them through the ingest's per-envelope store.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

// Whether an envelope is a message or an edit whose ciphertext "mls:<hex>" (an even number
// of digits) decodes to an MLS message sealed at exactly `closing`.
bool sealed_at(const nlohmann::json& envelope, core::GroupPosition closing);

// The envelopes of the answer sealed at `closing`, in answer order.
std::vector<nlohmann::json> select_sealed_at(const std::vector<nlohmann::json>& envelopes,
                                             core::GroupPosition closing);

// Opens and stores the selected envelopes, each under its own savepoint; true when every
// one was stored. The ingest's store is not part of this build yet, so any selected
// envelope answers false and the commit waits for the catch-up that drains its epoch.
bool store_selected_envelopes(core::db::Connection& db, std::string_view conversation_id,
                              const std::vector<nlohmann::json>& selected);

// One attempt: the conversations it stored messages for (empty when there was nothing to
// sweep), or why it failed. `label` prefixes nothing here; the caller logs the failure.
core::asio::awaitable<core::CoreResult<std::vector<std::string>>> pre_merge_sweep_attempt(
    std::shared_ptr<core::AppState> state, std::string conversation_id);

}  // namespace venlox::engine::mls
