#pragma once
// What the pin key and the file-key ring need once their conversation's group has moved on:
// a device whose cached wrap position is behind the group wraps its key again under the new
// epoch's KEK (decided locally, so only devices that are actually behind post), and an owed
// file-key rotation is carried out first. Nothing here fails its caller: every failure is
// logged and the step ends, to be tried again the next time the group is caught up.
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
#include "venlox/engine/mls/conversation_keks.hpp"

namespace venlox::engine::conversation_keys {

using mls::KekCandidate;

// The rewrap due test: the KEK candidate when the cached wrap position `wrapped` is behind
// both the group head and the candidate, none otherwise. `derive` runs only when the head
// is ahead of the wrap; a candidate that is not ahead is dropped (and wiped).
std::optional<KekCandidate> rewrap_due(std::optional<core::GroupPosition> head, core::GroupPosition wrapped,
                                       const std::function<std::optional<KekCandidate>()>& derive);

core::asio::awaitable<void> maybe_rewrap_pin_key(std::shared_ptr<core::AppState> state, std::string conversation_id);
// An owed rotation first, then the re-wrap.
core::asio::awaitable<void> file_key_upkeep(std::shared_ptr<core::AppState> state, std::string conversation_id);
core::asio::awaitable<void> maybe_rewrap_file_keys(std::shared_ptr<core::AppState> state, std::string conversation_id);

// Moves the pin key's wrap marker; the error text is "pin key cache marker update: <e>".
core::CoreResult<void> record_pin_key_wrap(core::db::Connection& db, std::string_view conversation_id,
                                           core::GroupPosition position);

// Posts the cached key wrapped under `kek` as a re-wrap (not a mint), for the user who signs
// this device's requests; taken or not, a successful post is success.
core::asio::awaitable<core::CoreResult<void>> rewrap_pin_keystate(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id,
                                                                 const crypto::SecretBytes& kpin,
                                                                 const KekCandidate& kek);
// Accepted (true) or refused (false) by the service.
core::asio::awaitable<core::CoreResult<bool>> rewrap_file_keystate(std::shared_ptr<core::AppState> state,
                                                                  std::string conversation_id,
                                                                  const crypto::SecretBytes& keyring,
                                                                  const KekCandidate& kek);
// The service's ring, opened and cached when this device can (the refused re-wrap's step).
core::asio::awaitable<core::CoreResult<void>> adopt_file_keystate(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id);

}  // namespace venlox::engine::conversation_keys
