#pragma once
// The small managed values of the shell that commands receive: the pending join link,
// the tray's state, the update staged for installation and the revoke-on-exit switch.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "venlox/api/json.hpp"
#include "venlox/updater/verified_update.hpp"

namespace venlox::commands {

// The summary of a parsed join link.
struct JoinLinkInfo {
  std::string url;  // the server address the link names
  bool invite = false;
  bool cert_pinned = false;
};

struct ReceivedJoinLink {
  std::string link;  // as received, trimmed
  JoinLinkInfo info;
};

// {"url": .., "invite": .., "cert_pinned": ..}
api::ordered_json to_json(const JoinLinkInfo& info);

// {"link": .., "info": {"url": .., "invite": .., "cert_pinned": ..}}
api::ordered_json to_json(const ReceivedJoinLink& link);

// The join link that arrived last, until the interface takes it.
class PendingJoinLink {
 public:
  // Replaces any link not taken yet.
  void store(ReceivedJoinLink link);
  // Takes the link out, leaving the slot empty, in one locked step.
  std::optional<ReceivedJoinLink> take();

 private:
  std::mutex lock_;
  std::optional<ReceivedJoinLink> link_;
};

// What the tray shows. The tray commands change it; the window shell renders it.
struct TraySnapshot {
  bool close_to_tray = false;
  bool enabled = false;
  api::ordered_json labels;  // the interface's label record, as sent
  std::int64_t unread = 0;
  std::optional<std::string> tooltip;
  bool in_call = false;
  bool muted = false;
};

class TrayState {
 public:
  using Listener = std::function<void(const TraySnapshot&)>;
  // Applies a change and hands the new snapshot to the listener, outside the lock.
  void update(const std::function<void(TraySnapshot&)>& change);
  TraySnapshot snapshot() const;
  void set_listener(Listener listener);

 private:
  mutable std::mutex lock_;
  TraySnapshot state_;
  Listener listener_;
};

// The update offered by the last completed check, which the verified install takes.
struct PendingUpdate : updater::UpdateSlot {};

// Whether media permissions are to be revoked at exit; recorded only on this platform.
struct RevokeMediaOnExit {
  std::atomic<bool> enabled{false};
};

}  // namespace venlox::commands
