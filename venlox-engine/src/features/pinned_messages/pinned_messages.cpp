/*
 * Creates, lists and removes pinned messages, whose contents reach the service as sealed
 * snapshots. Creating checks membership, copies the local message row into a snapshot, obtains the
 * conversation's pin key and seals the framed JSON before posting it. Listing reads the stored
 * pins, obtains the key without minting one, then opens and checks each snapshot and adds names,
 * preview and origin from the local database. The database lock is not held across a service call.
 */
#include "venlox/engine/pinned_messages/pinned_messages.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/db/message_row.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/pin_calls.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/pinned_messages/pin_key.hpp"
#include "venlox/engine/reading/message_origin.hpp"
#include "venlox/engine/reading/user_cache.hpp"
#include "venlox/engine/stores/message_store/listed_reads.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"

namespace venlox::engine::pinned_messages {

namespace {

// These names end up inside sealed pins, so pins stored earlier would no longer match a renamed
// field. Preview and origin are left out when unset, which leaves six fields for a plain text
// message.
constexpr api::WireField<PinSnapshot> kPinSnapshotFields[] = {
    api::field<&PinSnapshot::v>("v"),
    api::field<&PinSnapshot::message_id>("message_id"),
    api::field<&PinSnapshot::conversation_id>("conversation_id"),
    api::field<&PinSnapshot::sender_id>("sender_id"),
    api::field<&PinSnapshot::sent_at>("sent_at"),
    api::field<&PinSnapshot::content>("content"),
    api::field_left_out_when_default<&PinSnapshot::link_preview>("link_preview"),
    api::field_left_out_when_default<&PinSnapshot::origin>("origin")};
constexpr api::WireRecord<PinSnapshot> kPinSnapshot{"struct PinSnapshot", kPinSnapshotFields};

// This is the listing form and is not sealed. It adds the pin's own id, who pinned it and when,
// and the sender's names. The username is written even when no profile was found, while an unset
// display name is left out.
constexpr api::WireField<PinnedMessage> kPinnedMessageFields[] = {
    api::field<&PinnedMessage::id>("id"),
    api::field<&PinnedMessage::conversation_id>("conversation_id"),
    api::field<&PinnedMessage::message_id>("message_id"),
    api::field<&PinnedMessage::pinned_by>("pinned_by"),
    api::field<&PinnedMessage::pinned_at>("pinned_at"),
    api::field<&PinnedMessage::content>("content"),
    api::field<&PinnedMessage::sender_id>("sender_id"),
    api::field<&PinnedMessage::sender_username>("sender_username"),
    api::field_left_out_when_default<&PinnedMessage::sender_display_name>("sender_display_name"),
    api::field<&PinnedMessage::sent_at>("sent_at"),
    api::field_left_out_when_default<&PinnedMessage::link_preview>("link_preview"),
    api::field_left_out_when_default<&PinnedMessage::origin>("origin")};
constexpr api::WireRecord<PinnedMessage> kPinnedMessage{"struct PinnedMessage", kPinnedMessageFields};

core::CoreError pins_not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

// The message row a snapshot is made of; none when the message is not on this device, is
// deleted or has no content.
core::CoreResult<std::optional<PinSnapshot>> snapshot_of_row(core::db::Connection& db,
                                                             const std::string& conversation_id,
                                                             const std::string& message_id) {
  const auto lookup_error = [](const core::CoreError& e) {
    return core::CoreError::message(fmt::format("pin snapshot lookup: {}", e.display()));
  };
  auto live = message_store::read_live_message(db, message_id, conversation_id);
  if (!live) return std::unexpected(lookup_error(live.error()));
  if (!*live) return std::nullopt;
  // The snapshot carries its own copy of the content, sender and time, so a member whose device
  // does not hold the message can still be shown the pin.
  PinSnapshot snapshot{.v = 1, .message_id = message_id, .conversation_id = conversation_id};
  snapshot.content = std::move((*live)->content);
  snapshot.sender_id = std::move((*live)->sender_id);
  snapshot.sent_at = std::move((*live)->sent_at);
  snapshot.link_preview = std::move((*live)->link_preview);
  snapshot.origin = std::move((*live)->forward_origin);
  return snapshot;
}

// A column the local row read, while it is not deleted; none otherwise and on any database
// error.
std::optional<std::string> local_column(const core::CoreResult<std::optional<std::string>>& read) {
  if (!read) return std::nullopt;
  return *read;
}

// The preview sealed in the snapshot comes first and the local row is only a fallback. Failure at
// any step gives no preview, and the pin is still listed without one.
std::optional<nlohmann::ordered_json> listed_link_preview(core::db::Connection& db, const PinSnapshot& snapshot) {
  std::optional<std::string> stored = snapshot.link_preview;
  // The local row's current preview counts only while it still holds the pinned content.
  if (!stored) {
    stored = local_column(
        message_store::live_link_preview(db, snapshot.message_id, snapshot.conversation_id, snapshot.content));
  }
  if (!stored) return std::nullopt;
  auto preview = core::db::link_preview_for_message(*stored, snapshot.content);
  if (!preview) return std::nullopt;
  auto json = core::db::link_preview_to_json(*preview);
  if (!json) return std::nullopt;
  // The last argument turns parse exceptions off; malformed JSON comes back as a discarded value,
  // which the next check turns into no preview.
  auto parsed = nlohmann::ordered_json::parse(*json, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The order is the reverse of the link preview's: the local row wins and the snapshot is the
// fallback. If the row holds origin A and the snapshot origin B, A is decoded.
std::optional<nlohmann::ordered_json> listed_origin(core::db::Connection& db, const PinSnapshot& snapshot) {
  std::optional<std::string> stored =
      local_column(message_store::live_forward_origin(db, snapshot.message_id, snapshot.conversation_id));
  if (!stored) stored = snapshot.origin;
  if (!stored) return std::nullopt;
  return reading::decode_message_origin(*stored);
}

// The sender of the message this device holds under the snapshot's id, when it holds one.
std::optional<std::string> local_sender(core::db::Connection& db, const PinSnapshot& snapshot) {
  auto sender = message_store::sender_in_conversation(db, snapshot.message_id, snapshot.conversation_id);
  if (!sender) return std::nullopt;
  return std::move(*sender);
}

// One stored pin opened and checked; none (logged) when it is left out of the listing.
std::optional<PinnedMessage> listed_pin(core::db::Connection& db, crypto::ByteView kpin,
                                        const std::string& conversation_id, const core::StoredPin& stored,
                                        const crypto::Bytes& ciphertext, const crypto::Bytes& nonce) {
  auto opened = pin_open(kpin, nonce, ciphertext);
  if (!opened) {
    core::diag_logf("[pins] undecryptable pin {} skipped: {}", stored.id, opened.error().display());
    return std::nullopt;
  }
  // create_pin frames the JSON before sealing it, so the frame has to come off before the body can
  // be parsed.
  const messages::FramedMessage framed = messages::read_framed_plaintext(opened->view());
  auto snapshot = read_pin_snapshot(framed.body);
  if (!snapshot) {
    core::diag_logf("[pins] unparseable pin {} skipped: {}", stored.id, snapshot.error());
    return std::nullopt;
  }
  // The row comes from the service, the snapshot from whoever sealed it, and both must name the
  // same message. A ciphertext sealed for message A but returned in the row of message B opens
  // correctly with the shared key and is dropped here.
  if (snapshot->message_id != stored.message_id || snapshot->conversation_id != conversation_id) {
    core::diag_logf(
        "[pins] pin {} names a different message/conversation inside its ciphertext \u2014 skipped (possible row "
        "splice)",
        stored.id);
    return std::nullopt;
  }
  // Every member holds the key and could seal a snapshot in another member's name: the
  // message this device holds says who wrote it.
  if (auto sender = local_sender(db, *snapshot); sender && *sender != snapshot->sender_id) {
    core::diag_logf("[pins] pin {} names sender {} but message {} is {}'s \u2014 skipped (possible splice)", stored.id,
                    snapshot->sender_id, snapshot->message_id, *sender);
    return std::nullopt;
  }
  // The row's own conversation field is the service's to fill; the snapshot checked above
  // names the conversation asked for.
  PinnedMessage pin{.id = stored.id,
                    .conversation_id = conversation_id,
                    .message_id = stored.message_id,
                    .pinned_by = stored.pinned_by,
                    .pinned_at = stored.pinned_at,
                    .content = snapshot->content,
                    .sender_id = snapshot->sender_id,
                    .sent_at = snapshot->sent_at};
  const auto names = reading::read_user_profiles(db, {snapshot->sender_id});
  // A sender missing from the local profiles leaves both names at their defaults; the pin is
  // listed all the same.
  if (auto found = names.find(snapshot->sender_id); found != names.end()) {
    pin.sender_username = found->second.names.username;
    pin.sender_display_name = found->second.names.preferred_name;
  }
  pin.link_preview = listed_link_preview(db, *snapshot);
  pin.origin = listed_origin(db, *snapshot);
  return pin;
}

// The pin key under the name the membership check's group id gives: the plain conversation
// id, whatever generation the group has reached, so that a rebuild never mints a second key.
std::string pin_key_name(const std::string& group_id) { return mls::parse_mls_group_id(group_id).conversation_id; }

}  // namespace

// The tag argument picks the overload by type alone, so no PinSnapshot object is needed to ask for
// its layout.
const api::WireRecord<PinSnapshot>& wire_record(std::type_identity<PinSnapshot>) { return kPinSnapshot; }

core::CoreResult<std::string> write_pin_snapshot(const PinSnapshot& snapshot) {
  auto text = api::to_wire_text(snapshot);
  if (!text) {
    return std::unexpected(core::CoreError::message(fmt::format("serialize pin snapshot: {}", text.error().text())));
  }
  return std::move(*text);
}

// This is the counterpart of write_pin_snapshot over the same record. The error is plain text
// rather than a CoreError, which suits listed_pin: it logs the text and goes on to the next pin.
std::expected<PinSnapshot, std::string> read_pin_snapshot(std::string_view json) {
  auto read = api::read_wire_text<PinSnapshot>(json);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

const api::WireRecord<PinnedMessage>& wire_record(std::type_identity<PinnedMessage>) { return kPinnedMessage; }

nlohmann::ordered_json pinned_message_json(const PinnedMessage& pin) { return api::to_wire_json(pin); }

nlohmann::ordered_json pinned_messages_json(const std::vector<PinnedMessage>& pins) {
  // Starting from an explicit array matters for zero pins: a default JSON value is null, whereas
  // this gives [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& pin : pins) out.push_back(pinned_message_json(pin));
  return out;
}

// A group id already known on this device answers without a request. Otherwise the service is
// asked, and a user it does not authorize gets an error instead of an id.
asio::awaitable<core::CoreResult<std::string>> require_member_group_id(std::shared_ptr<core::AppState> state,
                                                                      std::string conversation_id) {
  if (std::optional<std::string> known = mls::conversation_group_id(*state, conversation_id)) co_return std::move(*known);
  auto reading = mls::fetch_catch_up(state, conversation_id, false, false, false);
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->authorized) co_return std::unexpected(core::CoreError::message("not a member of this conversation"));
  // An authorized answer may lack a group id; the conversation id then stands in, so that
  // pin_key_name still has something to parse.
  if (answer->mls_group_id.empty()) co_return conversation_id;
  co_return std::move(answer->mls_group_id);
}

// The order of steps matters. The snapshot is taken before the key is adopted, so pinning a
// message that is deleted or not on this device fails without minting a key, and nothing is posted
// until sealing has succeeded.
asio::awaitable<core::CoreResult<void>> create_pin(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string message_id, std::optional<std::string> pinner) {
  auto checking = require_member_group_id(state, conversation_id);
  auto group_id = co_await std::move(checking);
  if (!group_id) co_return std::unexpected(std::move(group_id.error()));

  std::optional<PinSnapshot> snapshot;
  {
    core::DatabaseSlot& slot = *state->db();
    // The lock covers only this block. The snapshot owns its strings, so it stays valid once the
    // lock is released for the key and service calls below.
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(pins_not_signed_in());
    auto found = snapshot_of_row(*slot.connection, conversation_id, message_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::PinUnavailable));
    snapshot = std::move(*found);
  }

  // A pin with no pinner (an imported one) fetches the key as the user who signs the requests.
  std::string acting;
  if (pinner) {
    acting = *pinner;
  } else {
    auto signing = core::active_user_for_signing(state);
    auto user = co_await std::move(signing);
    if (!user) co_return std::unexpected(std::move(user.error()));
    acting = std::move(*user);
  }
  // Passing true allows minting, so the first pin in a conversation can bring its key into being.
  auto adopting = adopt_pin_key(state, pin_key_name(*group_id), std::move(acting), true);
  auto kpin = co_await std::move(adopting);
  if (!kpin) co_return std::unexpected(std::move(kpin.error()));
  // Success with no key is possible even when minting is allowed. There is nothing to seal with
  // then, so the call ends before a request is built.
  if (!*kpin) {
    co_return std::unexpected(
        core::CoreError::message("pin key not yet available on this device \u2014 try again after the conversation syncs"));
  }
  auto json = write_pin_snapshot(*snapshot);
  if (!json) co_return std::unexpected(std::move(json.error()));
  const crypto::Bytes framed = messages::frame_body(crypto::as_bytes(*json));
  auto sealed = pin_seal((*kpin)->view(), framed);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto pin_id = api::new_ulid();
  if (!pin_id) {
    co_return std::unexpected(core::CoreError::crypto(fmt::format("pin id: {}", crypto::crypto_error_name(pin_id.error()))));
  }
  // pinned_by keeps the original pinner, which stays empty for an imported pin; the acting user
  // served only to obtain the key. The ids are moved out here, so later code must not read them.
  core::PinRequest request{.id = std::move(*pin_id),
                           .conversation_id = std::move(conversation_id),
                           .message_id = std::move(message_id),
                           .pinned_by = std::move(pinner),
                           .encrypted_content = api::base64_encode(sealed->ciphertext),
                           .nonce = api::base64_encode(sealed->nonce)};
  auto posting = core::ds_create_pin(state, std::move(request));
  co_return co_await std::move(posting);
}

asio::awaitable<core::CoreResult<std::vector<PinnedMessage>>> list_conversation_pins(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id) {
  auto reading = core::ds_read_pins(state, core::PinReadRequest{.conversation_id = conversation_id, .user_id = user_id});
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Returning here skips the membership and key steps, so a conversation with no pins does not
  // report a missing key.
  if (stored->empty()) co_return std::vector<PinnedMessage>{};

  auto checking = require_member_group_id(state, conversation_id);
  auto group_id = co_await std::move(checking);
  if (!group_id) co_return std::unexpected(std::move(group_id.error()));
  // Passing false keeps a read from minting: a newly made key could not open pins that were sealed
  // under another one.
  auto adopting = adopt_pin_key(state, pin_key_name(*group_id), user_id, false);
  auto kpin = co_await std::move(adopting);
  if (!kpin) co_return std::unexpected(std::move(kpin.error()));
  if (!*kpin) {
    co_return std::unexpected(core::CoreError::message(
        "pin key not yet available on this device \u2014 pins will appear after another member syncs"));
  }

  core::DatabaseSlot& slot = *state->db();
  // The lock is taken after the last await on the service and held to the end. The connection is
  // tested under it, because the slot may have changed while the calls above were suspended.
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(pins_not_signed_in());
  std::vector<PinnedMessage> out;
  out.reserve(stored->size());
  // Pins keep the order in which the service returned them. With three pins, a second one that
  // fails to decrypt leaves a list of two, but a second one whose nonce is not valid base64 fails
  // the whole call.
  for (const core::StoredPin& pin : *stored) {
    auto ciphertext = core::decode_ds_base64("pin content", pin.encrypted_content);
    if (!ciphertext) co_return std::unexpected(std::move(ciphertext.error()));
    auto nonce = core::decode_ds_base64("pin nonce", pin.nonce);
    if (!nonce) co_return std::unexpected(std::move(nonce.error()));
    if (auto listed = listed_pin(*slot.connection, (*kpin)->view(), conversation_id, pin, *ciphertext, *nonce)) {
      out.push_back(std::move(*listed));
    }
  }
  co_return out;
}

// Removal needs only the ids: no key is adopted and no local row is read. An absent actor is
// passed on as absent, and the service's answer is returned unchanged.
asio::awaitable<core::CoreResult<void>> remove_pin(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string message_id, std::optional<std::string> actor) {
  auto posting = core::ds_remove_pin(state, core::UnpinRequest{.conversation_id = std::move(conversation_id),
                                                               .message_id = std::move(message_id),
                                                               .actor_id = std::move(actor)});
  co_return co_await std::move(posting);
}

// Key and value are taken by value because the coroutine may wait for the lock before it uses
// them. With no open connection the call gives the same not-signed-in error as creating or listing
// pins, and nothing is written.
asio::awaitable<core::CoreResult<void>> store_import_kv(std::shared_ptr<core::AppState> state, std::string key,
                                                        std::string value) {
  core::DatabaseSlot& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(pins_not_signed_in());
  auto stored = core::db::kv_put(*slot.connection, key, value);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::pinned_messages
