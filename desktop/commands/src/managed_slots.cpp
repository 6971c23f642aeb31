#include "venlox/commands/managed_slots.hpp"

namespace venlox::commands {

api::ordered_json to_json(const JoinLinkInfo& info) {
  api::ordered_json out = api::ordered_json::object();
  out["url"] = info.url;
  out["invite"] = info.invite;
  out["cert_pinned"] = info.cert_pinned;
  return out;
}

api::ordered_json to_json(const ReceivedJoinLink& link) {
  api::ordered_json out = api::ordered_json::object();
  out["link"] = link.link;
  out["info"] = to_json(link.info);
  return out;
}

void PendingJoinLink::store(ReceivedJoinLink link) {
  std::lock_guard lock(lock_);
  link_ = std::move(link);
}

std::optional<ReceivedJoinLink> PendingJoinLink::take() {
  std::lock_guard lock(lock_);
  return std::exchange(link_, std::nullopt);
}

void TrayState::update(const std::function<void(TraySnapshot&)>& change) {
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
