/*
 * Builds the JSON form of the join-link structs from field tables and holds two pieces of shared
 * state behind mutexes. A received link waits in a one-value slot until somebody takes it, which
 * empties the slot. Tray changes go through one update call that edits the state under the lock
 * and then hands a copy to the listener.
 */
#include "venlox/commands/managed_slots.hpp"

#include "venlox/api/wire_record.hpp"

namespace venlox::commands {

namespace {

constexpr api::WireField<JoinLinkInfo> kJoinLinkInfoFields[] = {api::field<&JoinLinkInfo::url>("url"),
                                                                api::field<&JoinLinkInfo::invite>("invite"),
                                                                api::field<&JoinLinkInfo::cert_pinned>("cert_pinned")};
constexpr api::WireRecord<JoinLinkInfo> kJoinLinkInfo{"struct JoinLinkInfo", kJoinLinkInfoFields};
constexpr api::WireField<ReceivedJoinLink> kReceivedJoinLinkFields[] = {api::field<&ReceivedJoinLink::link>("link"),
                                                                        api::field<&ReceivedJoinLink::info>("info")};
constexpr api::WireRecord<ReceivedJoinLink> kReceivedJoinLink{"struct ReceivedJoinLink", kReceivedJoinLinkFields};

}  // namespace

// Beside the records' own namespace, where argument-dependent lookup finds them.
static const api::WireRecord<JoinLinkInfo>& wire_record(std::type_identity<JoinLinkInfo>) { return kJoinLinkInfo; }
static const api::WireRecord<ReceivedJoinLink>& wire_record(std::type_identity<ReceivedJoinLink>) {
  return kReceivedJoinLink;
}

api::ordered_json to_json(const JoinLinkInfo& info) { return api::to_wire_json(info); }

api::ordered_json to_json(const ReceivedJoinLink& link) { return api::to_wire_json(link); }

void PendingJoinLink::store(ReceivedJoinLink link) {
  // A link stored before the previous one was taken replaces it, so the slot holds the latest link
  // and not a queue.
  std::lock_guard lock(lock_);
  link_ = std::move(link);
}

std::optional<ReceivedJoinLink> PendingJoinLink::take() {
  std::lock_guard lock(lock_);
  // Moving out of an optional leaves it engaged, so the exchange is what empties the slot. Reading
  // and clearing share one lock, so two callers cannot both get the same link.
  return std::exchange(link_, std::nullopt);
}

void TrayState::update(const std::function<void(TraySnapshot&)>& change) {
  // State and listener are copied under the lock and the listener runs after it is released, so a
  // slow listener, or one that asks for a snapshot, does not run inside the locked section.
  // `change` does run inside it and should stay short.
  TraySnapshot copy;
  Listener listener;
  {
    std::lock_guard lock(lock_);
    change(state_);
    copy = state_;
    listener = listener_;
  }
  if (listener) listener(copy);
}

TraySnapshot TrayState::snapshot() const {
  std::lock_guard lock(lock_);
  return state_;
}

void TrayState::set_listener(Listener listener) {
  std::lock_guard lock(lock_);
  listener_ = std::move(listener);
}

}  // namespace venlox::commands
