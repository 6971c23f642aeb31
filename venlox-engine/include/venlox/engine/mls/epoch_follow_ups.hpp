#pragma once
// What follows this device's own commit once it is merged: the voice key moves to the new
// epoch, and the pin key and the file-key ring are wrapped again under the new epoch's KEK
// by a device whose cached wrap position is behind the group (decided locally, so only
// devices that are actually behind post). An owed file-key rotation is carried out first.
// Nothing here fails its caller: every failure is logged and the step ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/mls/key_rewrap_services.hpp"

namespace venlox::engine::mls {

// The rewrap due test: the KEK candidate when the cached wrap position `wrapped` is behind
// both the group head and the candidate, none otherwise. `derive` runs only when the head
// is ahead of the wrap; a candidate that is not ahead is dropped (and wiped).
std::optional<KekCandidate> rewrap_due(std::optional<core::GroupPosition> head, core::GroupPosition wrapped,
                                       const std::function<std::optional<KekCandidate>()>& derive);

// The voice key, then the pin-key and file-key steps side by side.
core::asio::awaitable<void> post_epoch_follow_ups(std::shared_ptr<core::AppState> state, std::string conversation_id);

core::asio::awaitable<void> maybe_rewrap_pin_key(std::shared_ptr<core::AppState> state, std::string conversation_id);
core::asio::awaitable<void> file_key_upkeep(std::shared_ptr<core::AppState> state, std::string conversation_id);
core::asio::awaitable<void> maybe_rewrap_file_keys(std::shared_ptr<core::AppState> state, std::string conversation_id);

// Moves the pin key's wrap marker; the error text is "pin key cache marker update: <e>".
core::CoreResult<void> record_pin_key_wrap(core::db::Connection& db, std::string_view conversation_id,
                                           core::GroupPosition position);

// Records that the group of (conversation, generation) is to be rebuilt, keeping a marker
// already there; a failure is logged.
void record_rebuild_pending(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                            std::uint64_t value);

}  // namespace venlox::engine::mls
