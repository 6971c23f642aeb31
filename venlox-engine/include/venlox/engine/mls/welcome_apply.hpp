#pragma once
// Turning one Welcome into this device's group for a conversation, and asking the delivery
// service afterwards whether the join is plausible. The join (the key package it uses up, a
// replaced group's removal, the new group and its markers) lands whole or not at all.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "grovekit/stored_join_config.hpp"
#include "grovekit/welcome.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/group_id.hpp"

namespace venlox::engine::mls {

// The configuration every group this device joins or loads gets: GroupInfos carry the
// ratchet tree, and the standard sender-ratchet window.
grovekit::MlsGroupJoinConfig standard_join_config();

// The Welcome carried by an MLS message, or none for bytes that do not decode or hold
// another kind of message.
std::optional<grovekit::Welcome> decode_welcome_message(grovekit::ByteView bytes);

// Whether a Welcome at epoch `welcome_epoch` may replace the group already stored at
// `local_epoch`: with the unconfirmed-join marker or an inactive group when it is not
// older, otherwise only when it is newer.
bool welcome_may_replace(bool unconfirmed_join, bool group_inactive, std::uint64_t welcome_epoch,
                         std::uint64_t local_epoch);

// Joins the group of `welcome_bytes`, which the intake found to belong to
// `locked_conversation` (whose group lock the caller holds, with the database slot). One
// savepoint covers everything from using up the key package to the join's markers.
core::CoreResult<ParsedGroupId> apply_welcome(core::db::Connection& db, grovekit::ByteView welcome_bytes,
                                              std::string_view locked_conversation);

// Whether the delivery service's view corroborates a join at `joined_epoch` (none: the
// group was not found).
bool join_is_corroborated(const core::ConversationState& state, std::optional<std::uint64_t> joined_epoch);

// After a successful apply, outside the group lock: keeps the join (recording the
// entitlement) or discards the group it created. True when the join stands. Never fails.
boost::asio::awaitable<bool> corroborate_welcome_join(std::shared_ptr<core::AppState> state,
                                                      std::string conversation_id, std::int64_t generation);

}  // namespace venlox::engine::mls
